#include "server/host_guard.hpp"

#include <algorithm>

namespace orvane {

bool check_host(const RequestHeader& request, std::string_view expected_host) {
  // Two Host headers are ambiguous about where the request was meant to go.
  if (request.count(http::field::host) != 1) return false;
  auto found = request.find(http::field::host);
  std::string_view value = found->value();
  bool printable = std::ranges::all_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
  });
  return printable && value == expected_host;
}

}  // namespace orvane
