/*
 * Reads the lines the agent tools and the bridge print: text is split on Unicode white space by
 * decoding UTF-8 by hand, the pieces are searched for a sign-in URL or a pairing code, and failure
 * output is cut down to a short text to quote. No function here keeps state between calls.
 */
#include "agent_setup/output_text.hpp"

#include "platform/unicode_whitespace.hpp"
#include "base/url_text.hpp"

#include <algorithm>
#include <cctype>

namespace orvane {

namespace {

// Decodes the UTF-8 sequence at `at` (the text is valid) and returns its code point and length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
  // four; e.g. 0xE2 starts a three-byte sequence.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // Clamped so a sequence cut off at the end of the text never reads past it.
  length = std::min(length, text.size() - at);
  char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {value, length};
}

constexpr std::string_view kPairingPhrase = "confirm the code";
constexpr std::string_view kLogPrefix = "[orvane]";

bool is_code_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, at = 0;
  while (at < text.size()) {
    auto [character, length] = decode_at(text, at);
    // start moves past the whole white space sequence, so a multibyte space such as U+3000 leaves
    // none of its bytes in either neighbouring piece.
    if (is_unicode_whitespace(character)) {
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::optional<std::string> find_login_url(std::string_view line) {
  for (auto piece : split_unicode_whitespace(line)) {
    if (piece.size() >= 8 && piece.starts_with("https://")) return std::string(piece);
  }
  return std::nullopt;
}

std::optional<std::string> find_pairing_code(std::string_view line) {
  auto phrase = line.find(kPairingPhrase);
  if (phrase == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(phrase + kPairingPhrase.size());
  // A second phrase ends the search, so a line that repeats the phrase cannot take a word from the
  // later sentence.
  rest = rest.substr(0, rest.find(kPairingPhrase));
  auto pieces = split_unicode_whitespace(rest);
  if (pieces.empty()) return std::nullopt;
  auto code = pieces.front();
  // Exactly nine bytes with the hyphen at index 4, e.g. "AB12-CD34"; every other byte must be a
  // letter or digit.
  if (code.size() != 9 || code[4] != '-') return std::nullopt;
  for (std::size_t i = 0; i < 9; ++i) {
    if (i != 4 && !is_code_character(code[i])) return std::nullopt;
  }
  return std::string(code);
}

std::string bridge_output_tail(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  auto valid = utf8_lossy(joined);
  auto tail = trim_unicode_whitespace(valid);
  while (tail.starts_with(kLogPrefix)) tail.remove_prefix(kLogPrefix.size());
  return std::string(trim_unicode_whitespace(tail));
}

std::string last_error_lines(std::string_view error_output) {
  auto text = utf8_lossy(error_output);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // A trailing line feed adds no empty last line: "a\nb\n" gives the two lines "a" and "b".
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    // A carriage return is dropped only in front of a line feed, so CRLF output yields the same
    // lines as LF output.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string joined;
  const std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += ' ';
    joined += lines[i];
  }
  return joined;
}

}  // namespace orvane
