// Request paths as the server and the embedded bundle decode them: whatever the bytes, the text that comes out
// is valid UTF-8, and the strict decoder never lets through what the lossy one had to repair.

#include "base/url_text.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using orvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto lossy = orvane::utf8_lossy(input);
  check(orvane::is_valid_utf8(lossy), "utf8_lossy gives valid UTF-8");
  check(!orvane::is_valid_utf8(input) || lossy == input, "utf8_lossy leaves valid UTF-8 unchanged");

  auto bytes = orvane::percent_decode_bytes(input);
  check(bytes.size() <= input.size(), "percent decoding never grows the text");
  auto decoded = orvane::percent_decode_lossy(input);
  check(orvane::is_valid_utf8(decoded), "percent_decode_lossy gives valid UTF-8");
  check(decoded == orvane::utf8_lossy(bytes), "percent_decode_lossy is utf8_lossy of the decoded bytes");

  auto strict = orvane::percent_decode_utf8(input);
  check(strict.has_value() == orvane::is_valid_utf8(bytes), "percent_decode_utf8 refuses exactly invalid UTF-8");
  check(!strict || *strict == bytes, "percent_decode_utf8 gives the decoded bytes when it accepts them");
  return 0;
}
