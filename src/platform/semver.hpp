#pragma once

#include "platform/error.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// A semantic version, MAJOR.MINOR.PATCH with optional pre-release and build parts ("1.2.3-rc.1+linux").
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  // Strict: no leading "v", no leading zeros in numbers, no empty identifiers. The error names what is wrong.
  [[nodiscard]] static Result<SemanticVersion> parse(std::string_view text);

  // Major, minor, patch; then pre-release (a pre-release sorts below its release, identifiers compared one by
  // one, numbers numerically and below words); then build metadata the same way, none sorting lowest.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

}  // namespace orvane
