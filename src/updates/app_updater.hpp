#pragma once

#include "platform/error.hpp"
#include "updates/feed_documents.hpp"
#include "updates/ui_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace orvane {

// The release document and every other small request of the updater.
inline constexpr auto kAppRequestTimeout = std::chrono::seconds(60);
// The package itself may take far longer than a minute on a slow link. It has no limit on its whole length; it
// is given up when it cannot connect in time or moves fewer than kAppPackageLowSpeedBytes a second for
// kAppPackageLowSpeedTime.
inline constexpr auto kAppPackageConnectTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kAppPackageLowSpeedBytes = 1024;
inline constexpr auto kAppPackageLowSpeedTime = std::chrono::seconds(60);
inline constexpr std::size_t kMaxAppPackageBytes = 512 * 1024 * 1024;
// The file that marks an unpacked portable tree, which the application may replace by itself.
inline constexpr std::string_view kPortableMarker = ".orvane-portable";

// What one process remembers between update cycles: a version it may not install (a system package, or a portable
// tree this user can't change), so that it is neither downloaded nor reported again.
struct AppUpdateMemory {
  std::mutex mutex;
  std::optional<std::string> refused_version;  // guarded by mutex
};

struct AppUpdateOptions {
  // The Base64 of the updater's minisign public-key file; empty means the compiled-in key.
  std::string public_key_base64;
  // The running application's version; empty means the compiled-in one.
  std::string app_version;
  std::chrono::milliseconds request_timeout = kAppRequestTimeout;
  std::chrono::milliseconds package_connect_timeout = kAppPackageConnectTimeout;
  std::size_t package_low_speed_bytes = kAppPackageLowSpeedBytes;
  std::chrono::seconds package_low_speed_time = kAppPackageLowSpeedTime;
  std::size_t max_package_bytes = kMaxAppPackageBytes;
  // The running installation's executable; empty means this process's own.
  std::filesystem::path executable;
  // Plain http to 127.0.0.1, for tests against a local feed; the application itself accepts https only.
  bool allow_loopback_http = false;
  std::shared_ptr<AppUpdateMemory> memory = std::make_shared<AppUpdateMemory>();
};

// Replaces the portable tree whose executable is `executable` with the tree in the package (a gzip-compressed
// tar with one top-level directory). The new tree is unpacked beside the old one and the two are exchanged in one
// rename, so that at every moment, a kill included, the installation's directory holds one whole tree. Blocking.
[[nodiscard]] Result<void> install_portable_tree(const std::filesystem::path& executable,
                                                 std::span<const unsigned char> package);

// Fetches the release document beside the UI manifest; when it names a strictly greater version, downloads the
// package for this installation, verifies it with the updater key and installs it, then records the version as
// waiting for a restart. An installation it may not replace gets a text saying how to update it instead, before
// anything is downloaded. A failure carries the text for "orvane: app update check failed: {}".
[[nodiscard]] boost::asio::awaitable<Result<void>> check_app_update(std::string feed_base_url, std::shared_ptr<UiState> state,
                                                      AppUpdateOptions options = {});

}  // namespace orvane
