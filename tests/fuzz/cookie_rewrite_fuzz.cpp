// Cookie and Set-Cookie values between the service and the web view: what the rewriting produces from a header
// value the parser accepted is still a header value (no line break can be smuggled in), and cookie names go back
// to the service exactly as they came from it.

#include "fuzz_check.hpp"
#include "server/cookie_rewrite.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using orvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool plain_input = orvane::is_plain_header_value(input);

  auto toward_web_view = orvane::set_cookie_toward_web_view(input);
  auto toward_service = orvane::cookie_toward_service(input);
  if (plain_input) {
    check(orvane::is_plain_header_value(toward_web_view), "Set-Cookie rewriting keeps a plain header value");
    check(orvane::is_plain_header_value(toward_service), "Cookie rewriting keeps a plain header value");
  }
  if (input.find_first_of("\r\n") == std::string_view::npos) {
    for (std::string_view result : {std::string_view(toward_web_view), std::string_view(toward_service)}) {
      check(result.find_first_of("\r\n") == std::string_view::npos, "no line break appears from nowhere");
    }
  }

  // A cookie the service set comes back to it under its own name.
  if (plain_input && input.find('=') != std::string_view::npos && input.find(';') == std::string_view::npos) {
    auto name = input.substr(0, input.find('='));
    bool service_name = name.starts_with("__Host-") || name.starts_with("__Secure-");
    auto renamed = orvane::set_cookie_toward_web_view(input);
    auto back = orvane::cookie_toward_service(renamed.substr(0, renamed.find(';')));
    if (service_name && name.find_first_of(" \t,") == std::string_view::npos) {
      check(back.starts_with(std::string(name) + "="), "a renamed cookie returns to the service under its name");
    }
  }
  return 0;
}
