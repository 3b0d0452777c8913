#pragma once

#include "agent_setup/agent_status.hpp"
#include "updates/update_status.hpp"

#include <string>

namespace orvane {

// The two documents the web client polls: compact JSON, keys in a fixed order, standard escaping. Bytes that
// are not UTF-8 are written as U+FFFD rather than making the whole document unavailable.

// {"checking":…,"ui":…,"app":…}
std::string update_status_json(const UpdateSnapshot& snapshot);

// {"available":…,"agents":[…],"step":…,"agent":…,"code":…,"login_url":…,"accepts_code":…,"detail":…,
//  "error":…,"device_id":…}
std::string agent_status_json(const AgentStatus& status);

}  // namespace orvane
