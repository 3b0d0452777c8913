#pragma once

#include "agent_setup/agent_catalogue.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

enum class AgentStep { idle, preparing, installing, signing_in, pairing, connecting, running, failed };

// The serialised form: "idle", "signing_in" and so on.
std::string_view step_name(AgentStep step);

// What the web client polls to follow an agent's setup. Every text is shown to the user as it stands.
struct AgentStatus {
  bool available = true;
  std::vector<AgentKind> agents{kAgentKinds.begin(), kAgentKinds.end()};
  AgentStep step = AgentStep::idle;
  std::optional<AgentKind> agent;
  std::optional<std::string> code;       // the pairing code to confirm on the service
  std::optional<std::string> login_url;  // the sign-in page the agent tool printed
  bool accepts_code = false;             // the running sign-in reads a code pasted by the user
  std::optional<std::string> detail;     // one line of progress
  std::optional<std::string> error;      // why the setup failed
  std::optional<std::string> device_id;

  bool operator==(const AgentStatus&) const = default;
};

}  // namespace orvane
