#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvane {

// The application's compiled-in settings. None of them can change at run time.

inline constexpr std::string_view kProductName = "Orvane";
inline constexpr std::string_view kAppIdentifier = "io.orvane.desktop";

// The version this executable runs as, which updates are compared against. It is not part of the core library:
// each executable links the one generated from cmake/app_version.cpp.in, so a second version of the application
// costs one small file and a link.
extern const std::string_view kAppVersion;

// The main window's icon: icons/32x32.png as raw RGBA bytes, row by row.
inline constexpr int kWindowIconSize = 32;
extern const std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> kWindowIconRgba;

// The self-updater's minisign public key: the Base64 text of the whole public-key file (comment and key line).
// Development builds carry the key whose secret half lives in tests/fixtures; release builds are configured
// with ORVANE_UPDATER_PUBLIC_KEY_FILE.
extern const std::string_view kUpdaterPublicKey;

}  // namespace orvane
