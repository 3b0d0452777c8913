#pragma once

#include "updates/ui_state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane {

class EmbeddedBundle;

// The build number the embedded web client states in its ui-version.json; 0 when it cannot be read.
std::uint64_t embedded_build_number(const EmbeddedBundle& bundle);

// The build number a ui-version.json document states, when it is a JSON object whose "build" is an unsigned
// 64-bit integer.
std::optional<std::uint64_t> parse_ui_version_build(std::string_view json);

// A UI directory entry's name read as a build number: decimal digits, one leading "+" tolerated, within 64 bits.
std::optional<std::uint64_t> parse_build_directory_name(std::string_view name);

// The downloaded build to show: the highest-numbered entry of the UI directory above the embedded build whose
// index.html is a regular file. Nothing when there is none or the directory cannot be listed.
std::optional<UiBuild> choose_ui_build(const std::filesystem::path& ui_directory, std::uint64_t embedded_build);

}  // namespace orvane
