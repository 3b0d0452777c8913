#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvane {

// The coding agents this application can set up, in the order they are offered.
enum class AgentKind { codex, claude, gemini };

inline constexpr std::array<AgentKind, 3> kAgentKinds = {AgentKind::codex, AgentKind::claude, AgentKind::gemini};

struct AgentInfo {
  std::string_view id;              // the serialised form: status JSON, agent.json, the "agent" query parameter
  std::string_view command;         // the executable looked up on the search path
  std::string_view display_name;    // in texts about the tool
  std::string_view provider_label;  // in texts about the user's account with the tool's provider
  std::string_view npm_package;
};

const AgentInfo& agent_info(AgentKind kind);

inline std::string_view agent_id(AgentKind kind) { return agent_info(kind).id; }

// Exact and case-sensitive: only an id as agent_id writes it is a kind.
std::optional<AgentKind> parse_agent_kind(std::string_view id);

}  // namespace orvane
