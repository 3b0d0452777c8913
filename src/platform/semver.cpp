/*
 * Parses strict semantic versions and orders them. parse strips the build part at the first "+",
 * then the pre-release at the first "-" of what remains, and splits the rest at two dots into
 * three numbers. parse_number and parse_identifiers check each piece, and every error quotes the
 * whole input. Ordering compares the numbers, then the identifier lists through
 * compare_identifiers.
 */
#include "platform/semver.hpp"

#include <algorithm>
#include <charconv>

namespace orvane {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

Error invalid(std::string_view text, std::string_view problem) {
  return Error{"invalid semantic version \"" + std::string(text) + "\": " + std::string(problem)};
}

Result<std::uint64_t> parse_number(std::string_view whole, std::string_view part, std::string_view name) {
  if (part.empty()) return std::unexpected(invalid(whole, "empty " + std::string(name) + " version number"));
  if (!is_digits(part)) {
    return std::unexpected(invalid(whole, "the " + std::string(name) + " version number is not a number"));
  }
  // Only a lone "0" may start with zero: "0" passes, "01" fails.
  if (part.size() > 1 && part[0] == '0') {
    return std::unexpected(invalid(whole, "the " + std::string(name) + " version number has a leading zero"));
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars reports a value above the uint64 maximum as an error, shown as too large, for
  // example "99999999999999999999".
  if (error != std::errc() || end != part.data() + part.size()) {
    return std::unexpected(invalid(whole, "the " + std::string(name) + " version number is too large"));
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view whole, std::string_view part,
                                                   std::string_view name, bool numbers_strict) {
  std::vector<std::string> identifiers;
  std::size_t start = 0;
  while (true) {
    auto end = part.find('.', start);
    // Splitting at each dot gives "rc..1" or a trailing "." an empty identifier, which
    // is_identifier rejects.
    auto identifier = part.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!is_identifier(identifier)) {
      return std::unexpected(invalid(whole, "empty or invalid " + std::string(name) + " identifier"));
    }
    // Build identifiers pass false here, so "+001" is accepted while "-001" is not.
    if (numbers_strict && is_digits(identifier) && identifier.size() > 1 && identifier[0] == '0') {
      return std::unexpected(invalid(whole, "a numeric " + std::string(name) + " identifier has a leading zero"));
    }
    identifiers.emplace_back(identifier);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return identifiers;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_number = is_digits(a), b_number = is_digits(b);
  if (a_number && b_number) {
    // Digit strings are compared without conversion, so any length works: the shorter one is
    // smaller ("9" before "10"), and equal lengths compare character by character.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto order = compare_identifier(a[i], b[i]); order != 0) return order;
  }
  // When one list is a prefix of the other, the shorter sorts first: ["rc"] before ["rc", "1"].
  return a.size() <=> b.size();
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion version;
  auto core = text;
  // "+" is split off before "-", so a hyphen in build metadata stays there: "1.2.3+a-b" has build
  // ["a-b"] and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text, core.substr(plus + 1), "build", false);
    if (!build) return std::unexpected(build.error());
    version.build = std::move(*build);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(text, core.substr(dash + 1), "pre-release", true);
    if (!pre) return std::unexpected(pre.error());
    version.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  auto first = core.find('.');
  if (first == std::string_view::npos) return std::unexpected(invalid(text, "expected MAJOR.MINOR.PATCH"));
  auto second = core.find('.', first + 1);
  if (second == std::string_view::npos) return std::unexpected(invalid(text, "expected MAJOR.MINOR.PATCH"));
  auto major = parse_number(text, core.substr(0, first), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(text, core.substr(first + 1, second - first - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(text, core.substr(second + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto order = major <=> other.major; order != 0) return order;
  if (auto order = minor <=> other.minor; order != 0) return order;
  if (auto order = patch <=> other.patch; order != 0) return order;
  if (pre_release.empty() != other.pre_release.empty()) {
    // A pre-release sorts below its release: 1.0.0-rc.1 < 1.0.0.
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto order = compare_identifiers(pre_release, other.pre_release); order != 0) return order;
  // Build metadata is compared last, so 1.0.0 < 1.0.0+linux, and versions that differ only in
  // build are not equal.
  return compare_identifiers(build, other.build);
}

}  // namespace orvane
