#pragma once

#include "platform/app_handle.hpp"
#include "base/embedded_bundle.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::testing {

// An application handle without a display: a bundle of the test's own, a runtime, and a record of what the
// core asked the shell to do.
class FakeApp final : public AppHandle {
 public:
  explicit FakeApp(const EmbeddedBundle& bundle) : bundle_(bundle) {}

  const EmbeddedBundle& bundle() const override { return bundle_; }
  Runtime& runtime() override { return runtime_; }
  void show_in_main_window(std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    restart_times_.push_back(std::chrono::steady_clock::now());
  }
  std::filesystem::path resource_directory() const override { return "/nonexistent/resources"; }

  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(restart_times_.size());
  }
  std::vector<std::chrono::steady_clock::time_point> restart_times() const {
    std::lock_guard lock(mutex_);
    return restart_times_;
  }

 private:
  const EmbeddedBundle& bundle_;
  Runtime runtime_{2};
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;  // guarded by mutex_
  std::vector<std::chrono::steady_clock::time_point> restart_times_;  // guarded by mutex_
};

}  // namespace orvane::testing
