#pragma once

#include "agent_setup/agent_manager.hpp"
#include "base/embedded_bundle.hpp"
#include "support/fake_app.hpp"
#include "support/scripted_stages.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <memory>

namespace orvane::testing {

// An agent manager over scripted stages and a data directory of its own.
struct AgentFixture {
  BundleImage image = *BundleImage::compress(std::vector<BundleImage::File>{});
  TempDir temp;
  std::filesystem::path data = temp.path() / "io.orvane.desktop";
  // Declared after the directory: the runtime, and with it every job still running, ends first.
  FakeApp app{image.bundle()};
  std::shared_ptr<ScriptedStages> stages = std::make_shared<ScriptedStages>();
  std::shared_ptr<AgentManager> manager = AgentManager::create(
      app, "https://api.example",
      {.stages = stages, .data_directory = [path = data] { return std::optional{path}; }});

  AgentFixture() { stages->observe(manager); }

  AgentStatus status() const { return manager->snapshot(); }

  // Waits until the status satisfies the condition; returns the last status seen either way.
  AgentStatus settle(const std::function<bool(const AgentStatus&)>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    wait_until([&] { return condition(manager->snapshot()); }, limit);
    return manager->snapshot();
  }

  // Every running job holds the manager; once only the test's own holders are left, every job has ended.
  // `running` counts the jobs that are expected to keep going.
  bool wait_for_jobs(long running = 0) const {
    return wait_until([&] { return manager.use_count() == holders + running; });
  }
  long holders = 1;  // the references outside jobs: this fixture's, and any the test adds

  AgentActionResult submit(std::string code) {
    return boost::asio::co_spawn(app.runtime().executor(), manager->submit_code(std::move(code)),
                                 boost::asio::use_future)
        .get();
  }
};

inline bool step_is(const AgentStatus& status, AgentStep step) { return status.step == step; }

}  // namespace orvane::testing
