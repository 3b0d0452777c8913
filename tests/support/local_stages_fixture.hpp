#pragma once

#include "agent_setup/agent_manager.hpp"
#include "agent_setup/local_stages.hpp"
#include "base/embedded_bundle.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"
#include "support/scripted_stages.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

namespace orvane::testing {

// The real setup stages over a scratch directory: a data directory, a home directory, an environment the test
// chooses (HOME, PATH, ...) and shell scripts standing in for npm, the agent tools and the bridge. A job of the
// manager's current generation is at hand for stages that take one.
struct LocalStagesFixture {
  BundleImage image = *BundleImage::compress(std::vector<BundleImage::File>{});
  TempDir temp;
  std::filesystem::path data = temp.path() / "data";
  std::filesystem::path home = temp.path() / "home";
  std::map<std::string, std::string> environment{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  // Declared after the directory: the runtime, and with it every coroutine still running, ends first.
  FakeApp app{image.bundle()};
  std::shared_ptr<LocalStages> stages;
  std::shared_ptr<AgentManager> manager;

  explicit LocalStagesFixture(LocalStagesOptions options = {},
                              std::chrono::milliseconds exit_grace = std::chrono::seconds(3)) {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(home);
    // The bridge script lives in the scratch directory, "resources" with a space, as an installed tree may.
    if (!options.bridge_script) options.bridge_script = temp.path() / "my resources" / "orvane-bridge.js";
    options.environment = [this](const char* name) -> std::optional<std::string> {
      auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    stages = std::make_shared<LocalStages>(app, std::move(options));
    manager = AgentManager::create(app, "http://127.0.0.1:9",
                                   {.stages = stages,
                                    .data_directory = [this] { return std::optional{data}; },
                                    .exit_grace = exit_grace});
    for (auto kind : kAgentKinds) {
      jobs_.push_back(SetupJob{.manager = manager, .generation = 0, .kind = kind, .interactive = true});
    }
  }

  // A job of the first generation; it lives as long as the fixture, as a running job outlives its stages.
  const SetupJob& job(AgentKind kind = AgentKind::codex) const { return jobs_.at(static_cast<std::size_t>(kind)); }

  // Writes an executable shell script.
  std::filesystem::path script(std::string_view relative, std::string_view body) const {
    auto path = temp.write(relative, "#!/bin/sh\n" + std::string(body));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  template <typename Awaitable>
  auto run(Awaitable awaitable) {
    return boost::asio::co_spawn(app.runtime().executor(), std::move(awaitable), boost::asio::use_future).get();
  }

  template <typename Awaitable>
  auto start(Awaitable awaitable) {
    return boost::asio::co_spawn(app.runtime().executor(), std::move(awaitable), boost::asio::use_future);
  }

  std::vector<SetupJob> jobs_;

  std::string read(const std::filesystem::path& path) const {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }
};

// Whether a process with this id still exists (and is not a zombie waiting to be reaped).
inline bool process_alive(pid_t pid) {
  auto stat = read_process_stat(pid);
  return stat && stat->state != 'Z';
}

}  // namespace orvane::testing
