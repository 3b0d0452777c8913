// The query of the pages that end outside flows decides where the main window goes. Whatever the query, the
// window only ever goes to a path of the web client: one "/" at the start (never "//", which a browser reads as
// another host), printable ASCII, no quote or backslash that could end the script string it is put in.

#include "fuzz_check.hpp"
#include "server/return_pages.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using orvane::fuzz::check;

namespace {

void check_web_client_path(std::string_view path) {
  check(path.starts_with('/') && !path.starts_with("//"), "the path starts with exactly one /");
  check(path.find("/\\") == std::string_view::npos && !path.starts_with("/\\"), "no backslash after a slash");
  for (char c : path) {
    check(c > 0x20 && c < 0x7f && c != '"' && c != '\'' && c != '\\' && c != '<' && c != '>',
          "the path is plain printable ASCII");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the {target} segment, the rest the query.
  auto newline = input.find('\n');
  auto target = newline == std::string_view::npos ? std::string_view{} : input.substr(0, newline);
  auto query = newline == std::string_view::npos ? input : input.substr(newline + 1);

  check_web_client_path(orvane::sign_in_path(query));
  if (auto path = orvane::return_path(target, query)) check_web_client_path(*path);
  return 0;
}
