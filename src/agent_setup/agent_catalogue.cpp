/*
 * Holds the fixed table of agents and maps between AgentKind values and their ids.
 * parse_agent_kind scans the kinds in order and compares each kind's id.
 */
#include "agent_setup/agent_catalogue.hpp"

namespace orvane {

namespace {

constexpr std::array<AgentInfo, 3> kCatalogue = {{
    {"codex", "codex", "Codex", "ChatGPT", "@openai/codex"},
    {"claude", "claude", "Claude Code", "Claude", "@anthropic-ai/claude-code"},
    {"gemini", "gemini", "Gemini CLI", "Google", "@google/gemini-cli"},
}};

}  // namespace

// The table is indexed by the enum's value, so its rows must stay in AgentKind order.
const AgentInfo& agent_info(AgentKind kind) { return kCatalogue[static_cast<std::size_t>(kind)]; }

std::optional<AgentKind> parse_agent_kind(std::string_view id) {
  for (auto kind : kAgentKinds) {
    if (agent_id(kind) == id) return kind;
  }
  return std::nullopt;
}

}  // namespace orvane
