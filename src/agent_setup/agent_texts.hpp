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
