/*
 * Converts request-path text into bytes, and checks or repairs its UTF-8. percent_decode_bytes
 * turns escapes into raw bytes. sequence_length judges one UTF-8 sequence at a time. utf8_lossy
 * and is_valid_utf8 both walk the input with it: the first replaces each ill-formed part, and the
 * second stops at the first one. percent_decode_lossy and percent_decode_utf8 chain decoding with
 * one of those two.
 */
#include "base/url_text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace orvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The length of the well-formed sequence starting at `at`, or 0 if it is ill-formed; `valid_prefix` is then the
// number of bytes that one U+FFFD stands for. The second byte's range depends on the lead byte: that is what rules
// out overlong forms, surrogates and code points above U+10FFFF.
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t& valid_prefix) {
  // Lead bytes C0, C1 and F5..FF, and any continuation byte 80..BF, reach the final else as a
  // one-byte ill-formed part. E0 followed by 80 fails the second-byte range A0..BF, so
  // valid_prefix is 1 and the 80 is judged again on its own, giving two replacements. E2 82 at the
  // end of input runs out at i = 2 and gives one replacement for both bytes.
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    valid_prefix = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    if (at + i >= bytes.size()) {
      valid_prefix = i;
      return 0;
    }
    const auto byte = static_cast<std::uint8_t>(bytes[at + i]);
    if (byte < low || byte > high) {
      valid_prefix = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t valid_prefix = 0;
    if (const std::size_t length = sequence_length(bytes, at, valid_prefix); length != 0) {
      text.append(bytes.substr(at, length));
      at += length;
    } else {
      text.append(kReplacement);
      at += valid_prefix;
    }
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Most text that passes here is plain ASCII: skip it eight bytes at a time.
    while (at + 8 <= bytes.size()) {
      // memcpy reads the eight bytes without an unaligned or type-punned load. Any byte with its
      // top bit set stops the fast path, and the byte loop below finds which one it is.
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      at += 8;
    }
    if (at == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t valid_prefix = 0;
    const std::size_t length = sequence_length(bytes, at, valid_prefix);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string percent_decode_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Two bytes must follow "%", so "%4" at the end is copied as written. A decoded byte is never
    // examined again, so "%2541" gives "%41".
    if (text[at] == '%' && at + 2 < text.size()) {
      const auto high = hex_value(text[at + 1]);
      const auto low = hex_value(text[at + 2]);
      if (high && low) {
        bytes.push_back(static_cast<char>(*high << 4 | *low));
        at += 2;
        continue;
      }
    }
    bytes.push_back(text[at]);
  }
  return bytes;
}

std::string percent_decode_lossy(std::string_view text) { return utf8_lossy(percent_decode_bytes(text)); }

std::optional<std::string> percent_decode_utf8(std::string_view text) {
  auto bytes = percent_decode_bytes(text);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace orvane
