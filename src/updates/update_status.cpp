#include "updates/update_status.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvane {

UpdateSnapshot UpdateStatus::snapshot() const {
  UpdateSnapshot snapshot;
  {
    std::shared_lock lock(ui_mutex_);
    // A claimed build is being applied: the user has taken it, so it is no longer offered.
    if (ui_ && !ui_claimed_) snapshot.ui = ui_->build;
  }
  snapshot.app = app_version();
  snapshot.checking = checking();
  return snapshot;
}

std::optional<UiBuild> UpdateStatus::waiting_build() const {
  std::shared_lock lock(ui_mutex_);
  return ui_;
}

std::optional<UiBuild> UpdateStatus::offer_ui_build(UiBuild build) {
  std::unique_lock lock(ui_mutex_);
  auto replaced = std::exchange(ui_, std::move(build));
  bool was_claimed = std::exchange(ui_claimed_, false);
  if (was_claimed) return std::nullopt;
  return replaced;
}

std::optional<UiBuild> UpdateStatus::claim_waiting_build() {
  std::unique_lock lock(ui_mutex_);
  if (!ui_ || ui_claimed_) return std::nullopt;
  ui_claimed_ = true;
  return ui_;
}

void UpdateStatus::finish_apply(const UiBuild& applied) {
  std::unique_lock lock(ui_mutex_);
  if (ui_claimed_ && ui_ == applied) {
    ui_.reset();
    ui_claimed_ = false;
  }
}

std::optional<std::string> UpdateStatus::app_version() const {
  std::shared_lock lock(app_mutex_);
  return app_;
}

void UpdateStatus::set_app_version(std::string version) {
  std::unique_lock lock(app_mutex_);
  app_ = std::move(version);
}

UpdateSnapshot update_snapshot(const UiState& state) { return state.update_status().snapshot(); }

// The waiting build is read before the active one. An apply makes a build active before it stops being the
// waiting one, so a build missing from the first read is already visible in the second.

std::uint64_t newest_known_build(const UiState& state) {
  auto newest = state.embedded_build();
  if (auto waiting = state.update_status().waiting_build(); waiting && waiting->build > newest) {
    newest = waiting->build;
  }
  if (auto active = state.active_build(); active && active->build > newest) newest = active->build;
  return newest;
}

std::vector<std::uint64_t> builds_in_use(const UiState& state) {
  std::vector<std::uint64_t> builds;
  if (auto waiting = state.update_status().waiting_build()) builds.push_back(waiting->build);
  if (auto active = state.active_build()) builds.push_back(active->build);
  return builds;
}

bool apply_ui_build(UiState& state) {
  auto& status = state.update_status();
  auto claimed = status.claim_waiting_build();
  if (!claimed) return false;
  state.set_active_build(*claimed);
  status.finish_apply(*claimed);
  return true;
}

}  // namespace orvane
