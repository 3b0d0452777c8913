// The local server on its own, without a window or a web view, for profiling the serving and relay paths
// (perf, callgrind) on a process that does nothing else.
//
//   [BENCH_RUNTIME_THREADS=N] bench_server_alone BACKEND_ORIGIN [UI_BUILD_DIRECTORY]
//
// Serves the embedded web client (or the given build directory, taken as the active downloaded build) and relays
// "/api" to BACKEND_ORIGIN. Prints the port on stdout once it listens, then serves until it is killed.
#include "agent_setup/agent_manager.hpp"
#include "lib/embedded_ui_bundle.hpp"
#include "platform/app_handle.hpp"
#include "platform/runtime.hpp"
#include "server/local_server.hpp"
#include "updates/ui_state.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class HeadlessApp final : public orvane::AppHandle {
 public:
  const orvane::EmbeddedBundle& bundle() const override { return orvane::embedded_ui_bundle(); }
  orvane::Runtime& runtime() override { return runtime_; }
  void show_in_main_window(std::string) override {}
  void restart() override {}
  std::filesystem::path resource_directory() const override { return "/nonexistent"; }

 private:
  // BENCH_RUNTIME_THREADS overrides the runtime's thread count, to compare the serving paths on one thread and more.
  orvane::Runtime runtime_{std::getenv("BENCH_RUNTIME_THREADS")
                               ? static_cast<unsigned>(std::atoi(std::getenv("BENCH_RUNTIME_THREADS")))
                               : orvane::Runtime::default_thread_count()};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_server_alone BACKEND_ORIGIN [UI_BUILD_DIRECTORY]\n");
    return 2;
  }
  HeadlessApp app;
  std::optional<orvane::UiBuild> build;
  if (argc > 2) build = orvane::UiBuild{.directory = argv[2], .build = 1};
  auto ui_state = std::make_shared<orvane::UiState>(app, std::nullopt, 0, build);
  auto started = orvane::start_local_server_blocking(
      app.runtime(), app, ui_state, orvane::AgentManager::create(app, argv[1]),
      orvane::LocalServerOptions{.preferred_port = 0, .backend_origin = argv[1]});
  if (!started) {
    std::fprintf(stderr, "bench_server_alone: %s\n", started.error().message.c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(started->port));
  std::fflush(stdout);
  for (;;) ::pause();
}
