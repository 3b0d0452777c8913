#include "agent_setup/setup_job.hpp"

#include "agent_setup/agent_manager.hpp"
#include "agent_setup/agent_texts.hpp"
#include "agent_setup/setup_stages.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

namespace orvane {

namespace asio = boost::asio;

namespace {

// Returns the reason the job failed, or nothing when it ended without failing (the bridge stage returns only
// once the job has been superseded, or with a failure).
//
// A superseded job finishes the stage it is in but starts no further one. Two quick clicks on "Connect" must
// not open two sign-ins in the browser, nor run two npm installations into the same directory; the newer job
// does all that is still needed.
asio::awaitable<std::optional<Error>> run_stages(const SetupJob& job) {
  auto& manager = *job.manager;
  auto& stages = manager.stages();
  const auto generation = job.generation;
  const auto kind = job.kind;
  const auto superseded = [&] { return !manager.is_current(generation); };

  auto data_directory = manager.data_directory();
  if (!data_directory) co_return Error{std::string(agent_texts::kNoDataDirectory)};
  std::error_code created;
  std::filesystem::create_directories(*data_directory, created);
  if (created) co_return Error::from(created);

  manager.set_progress(generation, AgentStep::preparing, std::string(agent_texts::kGettingReady));

  // A resumed job provides Node.js too: a runtime removed since the last launch is not the user's doing to fix.
  if (superseded()) co_return std::nullopt;
  auto node_bin = co_await stages.ensure_node_runtime(job, *data_directory);
  if (!node_bin) co_return node_bin.error();

  const auto search_path = stages.compose_search_path(*node_bin, *data_directory);
  const auto command = agent_info(kind).command;

  auto tool = stages.find_tool(command, search_path);
  if (!tool) {
    if (!job.interactive) co_return Error{agent_texts::not_installed_anymore(kind)};
    if (superseded()) co_return std::nullopt;
    manager.set_progress(generation, AgentStep::installing, agent_texts::installing(kind));
    auto installed = co_await stages.install_tool(kind, *node_bin, *data_directory, search_path);
    if (!installed) co_return installed.error();
    tool = stages.find_tool(command, search_path);
    if (!tool) co_return Error{std::string(agent_texts::kDidNotInstall)};
  }

  if (!co_await stages.is_signed_in(kind, *tool, search_path)) {
    if (!job.interactive) co_return Error{agent_texts::sign_in_again(kind)};
    if (superseded()) co_return std::nullopt;
    manager.set_progress(generation, AgentStep::signing_in, agent_texts::sign_in_in_browser(kind));
    auto signed_in = co_await stages.run_sign_in(job, kind, *tool, search_path);
    if (!signed_in) co_return signed_in.error();
    if (!co_await stages.is_signed_in(kind, *tool, search_path)) {
      co_return Error{agent_texts::not_signed_in_yet(kind)};
    }
  }

  if (superseded()) co_return std::nullopt;
  manager.save_choice(generation, kind, *data_directory);

  co_return co_await stages.run_bridge(job, kind, *node_bin, search_path, *data_directory);
}

}  // namespace

asio::awaitable<void> run_setup_job(SetupJob job) {
  std::optional<Error> failure;
  try {
    failure = co_await run_stages(job);
  } catch (const std::exception& error) {
    // A stage that throws must still leave the user a status to act on, not a setup that seems to run forever.
    failure = Error{error.what()};
  }
  if (!failure) co_return;
  // Written even for a superseded job: the log is for whoever investigates, not for the status.
  auto line = "orvane agent: " + failure->message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  job.manager->set_failed(job.generation, failure->message);
}

}  // namespace orvane
