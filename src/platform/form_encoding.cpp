/*
 * Decodes and encodes application/x-www-form-urlencoded text and cuts UTF-8 text after a number of
 * characters. form_decode splits on "&", then on the first "=", turning "+" into a space before
 * percent decoding; form_encode joins pairs with "&" and "=", passing each side through
 * form_encode_component.
 */
#include "platform/form_encoding.hpp"

#include "base/url_text.hpp"

namespace orvane {

FormPairs form_decode(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    auto end = text.find('&');
    auto piece = text.substr(0, end);
    // With no "&" left, the whole rest is this piece and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (piece.empty()) continue;
    // Only the first "=" splits, so "a=b=c" gives name "a" and value "b=c".
    auto equals = piece.find('=');
    auto decode = [](std::string_view raw) {
      std::string spaced{raw};
      for (char& c : spaced) {
        // Plus signs are replaced before percent decoding, so "%2B" still decodes to a literal
        // "+".
        if (c == '+') c = ' ';
      }
      return percent_decode_lossy(spaced);
    };
    if (equals == std::string_view::npos) {
      pairs.emplace_back(decode(piece), std::string{});
    } else {
      pairs.emplace_back(decode(piece.substr(0, equals)), decode(piece.substr(equals + 1)));
    }
  }
  return pairs;
}

std::string form_encode_component(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                byte == '*' || byte == '-' || byte == '.' || byte == '_';
    if (kept) {
      encoded.push_back(c);
    } else if (byte == ' ') {
      encoded.push_back('+');
    } else {
      encoded.push_back('%');
      // Each byte becomes two hex digits, high nibble first; "/" (0x2F) gives "%2F".
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0xF]);
    }
  }
  return encoded;
}

std::string form_encode(const FormPairs& pairs) {
  std::string encoded;
  for (const auto& [name, value] : pairs) {
    if (!encoded.empty()) encoded.push_back('&');
    encoded += form_encode_component(name);
    encoded.push_back('=');
    encoded += form_encode_component(value);
  }
  return encoded;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // A count of zero returns an empty view.
  for (std::size_t characters = 0; at < text.size() && characters < count; ++characters) {
    ++at;
    // Continuation bytes (10xxxxxx) belong to the character just started.
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

}  // namespace orvane
