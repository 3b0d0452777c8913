#pragma once

#include "platform/error.hpp"
#include "updates/ui_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

inline constexpr std::size_t kMaxUiBundleBytes = 209715200;
inline constexpr auto kUiConnectTimeout = std::chrono::seconds(8);
inline constexpr auto kUiRequestTimeout = std::chrono::seconds(300);

struct UiUpdateOptions {
  // The Base64 of the updater's minisign public-key file; empty means the compiled-in key.
  std::string public_key_base64;
  // The running application's version; empty means the compiled-in one.
  std::string app_version;
  std::chrono::milliseconds connect_timeout = kUiConnectTimeout;
  std::chrono::milliseconds request_timeout = kUiRequestTimeout;
  std::size_t max_bundle_bytes = kMaxUiBundleBytes;
};

// Verifies the archive against the manifest's signature (the Base64 of a whole minisign signature file) with the
// updater key (the Base64 of a whole minisign public-key file).
[[nodiscard]] Result<void> verify_bundle_signature(std::string_view public_key_base64,
                                                   std::span<const unsigned char> archive,
                                                   std::string_view signature);

// Unpacks a verified bundle archive as build `build` of the UI directory and removes the builds nothing needs
// any more. `builds_in_use` is asked at cleanup time, so that a build an apply made active while this ran keeps
// its directory. Returns the installed build's directory. Blocking.
[[nodiscard]] Result<std::filesystem::path> install_ui_build(
    const std::filesystem::path& ui_directory, std::span<const unsigned char> archive, std::uint64_t build,
    const std::function<std::vector<std::uint64_t>()>& builds_in_use);

// One UI build check against the feed: fetch the manifest, and when it offers something newer that this
// application may use, download, verify, install and offer it as the waiting build. Returns quietly when there
// is nothing to do; a failure carries the text for "orvane: UI update check failed: {}".
[[nodiscard]] boost::asio::awaitable<Result<void>> check_ui_update(std::string feed_base_url, std::shared_ptr<UiState> state,
                                                     UiUpdateOptions options = {});

}  // namespace orvane
