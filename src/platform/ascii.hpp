#pragma once

// ASCII text rules shared by the HTTP code: case folding, trimming, and what may stand in a header.
// Nothing here knows about Unicode; text outside ASCII passes through unchanged.

#include <algorithm>
#include <string>
#include <string_view>

namespace orvane {

constexpr char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower_ascii(std::string_view text) {
  std::string lowered{text};
  std::ranges::transform(lowered, lowered.begin(), to_lower_ascii);
  return lowered;
}

constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return to_lower_ascii(x) == to_lower_ascii(y); });
}

constexpr bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Removes ASCII whitespace (space, tab, CR, LF, FF, VT) from both ends.
constexpr std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

// A header name: one or more token characters.
constexpr bool is_header_name(std::string_view name) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && kSeparators.find(c) == std::string_view::npos;
  });
}

// A header value may carry visible ASCII, space, tab and bytes above 0x7F, never other control bytes.
constexpr bool is_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

}  // namespace orvane
