// Query strings: decoding any bytes gives valid UTF-8 pairs, and encoding those pairs and decoding them again
// gives the same pairs.

#include "base/url_text.hpp"
#include "fuzz_check.hpp"
#include "platform/form_encoding.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using orvane::fuzz::check;

// Checks that decoded pairs are valid UTF-8, that encoding uses a fixed character set and
// round-trips, that one component decodes back to its text, and that first_characters cuts at
// character boundaries.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto pairs = orvane::form_decode(input);
  for (const auto& [name, value] : pairs) {
    check(orvane::is_valid_utf8(name) && orvane::is_valid_utf8(value), "decoded pairs are valid UTF-8");
  }
  auto encoded = orvane::form_encode(pairs);
  for (char c : encoded) {
    // Besides letters and digits, only "*-._", '+', the '%' of escapes and the '=' and '&'
    // separators may appear.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("*-._+%=&").find(c) != std::string_view::npos;
    check(plain, "encoded text holds only unreserved characters, '+', escapes and separators");
  }
  check(orvane::form_decode(encoded) == pairs, "encode then decode gives the same pairs");

  auto component = orvane::form_encode_component(input);
  // The "x=" prefix makes the component a value, so exactly one pair must come back. That value is
  // compared with utf8_lossy(input) because the input bytes need not be valid UTF-8.
  auto round_trip = orvane::form_decode("x=" + component);
  check(round_trip.size() == 1 && round_trip[0].second == orvane::utf8_lossy(input),
        "a component comes back as its text after decoding");

  if (orvane::is_valid_utf8(input)) {
    // Counts 0, 1, 7 and the byte size. The byte size is at least the number of characters, so it
    // also tests a cut at the very end.
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, size}) {
      auto prefix = orvane::first_characters(input, count);
      check(input.starts_with(prefix) && orvane::is_valid_utf8(prefix), "first_characters cuts between characters");
    }
  }
  return 0;
}
