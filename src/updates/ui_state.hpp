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

// Progress of the update checks, shared by the update task and the local server.
// Each field has its own guard and no code holds two of them at once.
struct UpdateStatus {
  // True until the first update cycle after launch has finished or was abandoned.
  std::atomic<bool> checking{true};

  mutable std::shared_mutex ui_mutex;
  std::optional<UiBuild> ui;  // guarded by ui_mutex: a downloaded build waiting to be applied

  mutable std::shared_mutex app_mutex;
  std::optional<std::string> app;  // guarded by app_mutex: an installed application version awaiting restart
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
