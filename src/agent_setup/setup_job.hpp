#pragma once

#include "agent_setup/agent_catalogue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace orvane {

class AgentManager;

// One run of the setup for one agent. It is never cancelled: once a newer operation has raised the manager's
// generation past this job's, the job finishes the stage it is in and then ends, and nothing it writes
// reaches the status.
struct SetupJob {
  std::shared_ptr<AgentManager> manager;
  std::uint64_t generation = 0;
  AgentKind kind = AgentKind::codex;
  // Started by the user (connect), as opposed to a resumed choice at launch, which must neither install a
  // tool nor open a sign-in the user did not ask for.
  bool interactive = true;
};

// Runs the stages in order: data directory, Node.js, search path, the tool (installed when an interactive job
// misses it), sign-in (interactive jobs only), the saved choice, the bridge. A failure is written to standard
// error as "orvane agent: {message}" and becomes the status's error while the job is current.
boost::asio::awaitable<void> run_setup_job(SetupJob job);

}  // namespace orvane
