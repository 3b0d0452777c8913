#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace orvane {

class AppHandle;

// One installed downloaded UI build: its directory and its build number (larger is newer).
struct UiBuild {
  std::filesystem::path directory;
  std::uint64_t build = 0;

  bool operator==(const UiBuild&) const = default;
};

// The three fields of UpdateStatus as the status document reports them. Each was read under its own lock, one
// after the other, so each is current but they were not taken at one instant.
struct UpdateSnapshot {
  bool checking = true;
  std::optional<std::uint64_t> ui;  // number of the build waiting to be applied
  std::optional<std::string> app;   // version of the installed application update waiting for a restart

  bool operator==(const UpdateSnapshot&) const = default;
};

// Progress of the update checks, shared by the update task (the only writer of `checking`, `app` and new
// waiting builds) and the local server (reads, and the apply action).
//
// Each field has its own guard and no operation holds two of them at once, so no order of calls can deadlock.
class UpdateStatus {
 public:
  UpdateStatus() = default;
  UpdateStatus(const UpdateStatus&) = delete;
  UpdateStatus& operator=(const UpdateStatus&) = delete;

  UpdateSnapshot snapshot() const;

  // True until the first update cycle after launch has finished or was abandoned; then false for good.
  bool checking() const { return checking_.load(); }
  void finish_launch_check() { checking_.store(false); }

  // The build waiting to be applied, including one an apply has claimed but not yet finished with: for
  // deciding what is newest and which directories are still in use.
  std::optional<UiBuild> waiting_build() const;

  // Makes `build` the waiting one. Returns the build it replaced when no apply holds that one, so that its
  // directory can be removed: nothing can reach it any more. A build an apply has claimed is never returned.
  std::optional<UiBuild> offer_ui_build(UiBuild build);

  // Takes the waiting build for an apply. Only one apply can claim a build; a second one finds nothing. The
  // build stays visible to waiting_build() until finish_apply, so that at every instant it is either waiting or
  // already active.
  std::optional<UiBuild> claim_waiting_build();
  // Forgets the claimed build once it is active, unless a newer build has been offered meanwhile.
  void finish_apply(const UiBuild& applied);

  std::optional<std::string> app_version() const;
  void set_app_version(std::string version);

 private:
  std::atomic<bool> checking_{true};

  mutable std::shared_mutex ui_mutex_;
  std::optional<UiBuild> ui_;  // guarded by ui_mutex_: a downloaded build waiting to be applied
  bool ui_claimed_ = false;    // guarded by ui_mutex_: an apply is moving ui_ into the active build

  mutable std::shared_mutex app_mutex_;
  std::optional<std::string> app_;  // guarded by app_mutex_: an installed application version awaiting restart
};

// Which web client the window is shown, and the update status. Created once at startup and shared for the life
// of the process.
class UiState {
 public:
  UiState(AppHandle& app, std::optional<std::filesystem::path> ui_directory, std::uint64_t embedded_build,
          std::optional<UiBuild> active_build)
      : app_(app), ui_directory_(std::move(ui_directory)), embedded_build_(embedded_build),
        active_build_(std::move(active_build)) {}

  AppHandle& app() const { return app_; }
  const std::optional<std::filesystem::path>& ui_directory() const { return ui_directory_; }
  std::uint64_t embedded_build() const { return embedded_build_; }

  // A copy of the active build; absent means the embedded bundle is in use.
  std::optional<UiBuild> active_build() const {
    std::shared_lock lock(active_mutex_);
    return active_build_;
  }

  void set_active_build(std::optional<UiBuild> build) {
    std::unique_lock lock(active_mutex_);
    active_build_.swap(build);
  }

  UpdateStatus& update_status() { return update_status_; }
  const UpdateStatus& update_status() const { return update_status_; }

 private:
  AppHandle& app_;
  const std::optional<std::filesystem::path> ui_directory_;
  const std::uint64_t embedded_build_;

  mutable std::shared_mutex active_mutex_;
  std::optional<UiBuild> active_build_;  // guarded by active_mutex_

  UpdateStatus update_status_;
};

}  // namespace orvane
