#include "updates/update_status.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvane {

// None of these functions holds two of the locks at once: the update task takes them in its own order, and
// nesting any two here could deadlock against it.

UpdateSnapshot update_snapshot(const UiState& state) {
  const auto& status = state.update_status();
  UpdateSnapshot snapshot;
  {
    std::shared_lock lock(status.ui_mutex);
    if (status.ui) snapshot.ui = status.ui->build;
  }
  {
    std::shared_lock lock(status.app_mutex);
    snapshot.app = status.app;
  }
  snapshot.checking = status.checking.load();
  return snapshot;
}

std::uint64_t newest_known_build(const UiState& state) {
  auto newest = state.embedded_build();
  if (auto active = state.active_build(); active && active->build >= newest) newest = active->build;
  const auto& status = state.update_status();
  std::shared_lock lock(status.ui_mutex);
  if (status.ui && status.ui->build > newest) newest = status.ui->build;
  return newest;
}

bool apply_ui_build(UiState& state) {
  std::optional<UiBuild> waiting;
  {
    auto& status = state.update_status();
    std::unique_lock lock(status.ui_mutex);
    waiting = std::exchange(status.ui, std::nullopt);
  }
  if (!waiting) return false;
  state.set_active_build(std::move(waiting));
  return true;
}

}  // namespace orvane
