#pragma once

// The two small documents of the update feed: the UI manifest (ui.json) and the application's release document
// (latest.json). Both come from the network, so every field is checked before anything uses it.

#include "platform/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// The package key of the portable tree in a release document's "platforms".
inline constexpr std::string_view kPortableTarget = "linux-x86_64";

struct UiManifest {
  std::uint64_t build = 0;
  std::string url;
  std::string signature;
  std::string min_app_version;

  bool operator==(const UiManifest&) const = default;
};

// {"build": unsigned 64-bit, "url", "signature", "minAppVersion": strings}; other fields are ignored.
[[nodiscard]] Result<UiManifest> parse_ui_manifest(std::string_view text);

struct AppRelease {
  std::string version;
  std::string url;
  std::string signature;

  bool operator==(const AppRelease&) const = default;
};

// "version" (or "name") and the package's "url" and "signature", from "platforms"."linux-x86_64" or, failing that,
// from the top level.
[[nodiscard]] Result<AppRelease> parse_release_document(std::string_view text);

}  // namespace orvane
