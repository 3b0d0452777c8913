/*
 * Maps each setup step to the name the status carries.
 */
#include "agent_setup/agent_status.hpp"

namespace orvane {

std::string_view step_name(AgentStep step) {
  switch (step) {
    case AgentStep::idle: return "idle";
    case AgentStep::preparing: return "preparing";
    case AgentStep::installing: return "installing";
    case AgentStep::signing_in: return "signing_in";
    case AgentStep::pairing: return "pairing";
    case AgentStep::connecting: return "connecting";
    case AgentStep::running: return "running";
    case AgentStep::failed: return "failed";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer,
  // which then reads as failed.
  return "failed";
}

}  // namespace orvane
