/*
 * Fixed messages are constants, and the builders below put an agent's display name or provider
 * label, looked up through agent_info, into a sentence, so one kind always gets the same wording.
 */
#pragma once

// What the agent setup tells the user, word for word.

#include "agent_setup/agent_catalogue.hpp"

#include <string>
#include <string_view>

namespace orvane::agent_texts {

inline constexpr std::string_view kNoDataDirectory = "No app data folder";
inline constexpr std::string_view kGettingReady = "Getting things ready…";
inline constexpr std::string_view kDidNotInstall = "The agent didn't install correctly";
inline constexpr std::string_view kSetupUnavailable = "Agent setup isn't available in this version yet.";

// Returned by ensure_node_runtime when the SHA-256 of the downloaded archive differs from the
// release's value; the archive is then never unpacked.
inline constexpr std::string_view kChecksumMismatch = "The Node.js download didn't match its checksum; refusing it.";
// Used both when unpacking throws and when the unpacked runtime has no node binary where the bin
// path expects it.
inline constexpr std::string_view kNodeDidNotUnpack = "Node.js didn't unpack correctly";
inline constexpr std::string_view kSignInTookTooLong = "The sign-in took too long. Try again.";
inline constexpr std::string_view kGeminiDidNotStart = "Gemini CLI didn't start";
inline constexpr std::string_view kGeminiStoppedEarly = "Gemini CLI stopped before the sign-in finished.";
inline constexpr std::string_view kConfirmingComputer = "Confirming this computer…";
inline constexpr std::string_view kReconnecting = "Reconnecting…";
inline constexpr std::string_view kConnectionLost = "Connection lost, reconnecting…";
// run_bridge puts this in place of the quoted bridge output when that output mentions 429 or Too
// Many Requests.
inline constexpr std::string_view kTooManyAttempts =
    "Too many connection attempts from this computer. Wait a minute, then try again.";

// The reason is appended unchanged after the colon.
inline std::string google_sign_in_failed(std::string_view reason) {
  return "Google sign-in didn't work: " + std::string(reason);
}
inline std::string connecting(AgentKind kind) {
  return "Connecting " + std::string(agent_info(kind).display_name) + "…";
}
// Uses the display name and the provider label of the same kind.
inline std::string connected(AgentKind kind) {
  return std::string(agent_info(kind).display_name) + " is connected with your " +
         std::string(agent_info(kind).provider_label) + " account";
}
// An empty tail ends the message after its first sentence; otherwise the tail follows on its own
// line, e.g. tail "timeout" gives the name, " couldn't connect.", a line feed, then "timeout".
inline std::string could_not_connect(AgentKind kind, std::string_view tail) {
  return std::string(agent_info(kind).display_name) + " couldn't connect." +
         (tail.empty() ? std::string() : "\n" + std::string(tail));
}

inline std::string installing(AgentKind kind) {
  return "Installing " + std::string(agent_info(kind).display_name) + "…";
}
inline std::string not_installed_anymore(AgentKind kind) {
  return std::string(agent_info(kind).display_name) + " isn't installed on this computer anymore. Connect again.";
}
inline std::string sign_in_again(AgentKind kind) {
  return "Sign in to " + std::string(agent_info(kind).provider_label) + " again to keep using it.";
}
inline std::string sign_in_in_browser(AgentKind kind) {
  return "Sign in with your " + std::string(agent_info(kind).provider_label) + " account in your browser…";
}
inline std::string not_signed_in_yet(AgentKind kind) {
  return "You're not signed in to " + std::string(agent_info(kind).provider_label) + " yet. Try again.";
}

}  // namespace orvane::agent_texts
