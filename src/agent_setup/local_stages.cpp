#include "agent_setup/local_stages.hpp"

#include "platform/app_handle.hpp"
#include "platform/async_gate.hpp"
#include "platform/runtime.hpp"

#include <cstdlib>

namespace orvane {

NodeRelease node_release_from_environment() {
  NodeRelease release;
  if (const char* mirror = std::getenv("NODEJS_ORG_MIRROR"); mirror && *mirror) {
    std::string dist = mirror;
    while (dist.ends_with('/')) dist.pop_back();
    release.dist = dist;
    // A mirror made for development from another Node.js build (scripts/node_mirror) names its own checksum.
    // Only together with a mirror: the real download site is always held to the pinned value.
    if (const char* sum = std::getenv("ORVANE_NODE_SHA256"); sum && std::string_view(sum).size() == 64) {
      release.sha256 = sum;
    }
  }
  return release;
}

LocalStages::LocalStages(AppHandle& app, LocalStagesOptions options)
    : app_(app),
      options_(std::move(options)),
      unpack_gate_(std::make_unique<AsyncGate>(app.runtime().executor())),
      install_gate_(std::make_unique<AsyncGate>(app.runtime().executor())) {}

LocalStages::~LocalStages() = default;

std::optional<std::string> LocalStages::environment(const char* name) const {
  if (options_.environment) return options_.environment(name);
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

std::filesystem::path LocalStages::home_directory() const {
  if (auto home = environment("HOME")) return *home;
  if (auto profile = environment("USERPROFILE")) return *profile;
  return {};
}

void LocalStages::abandon_children() { children_->kill_all(); }

std::vector<pid_t> LocalStages::close_children() { return children_->close(); }

}  // namespace orvane
