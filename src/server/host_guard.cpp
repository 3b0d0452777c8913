#include "server/host_guard.hpp"

#include <algorithm>
#include <optional>

namespace orvane {

bool check_host(const RequestHeader& request, std::string_view expected_host) {
  // One pass over the fields, matching the parser's known-name code rather than comparing names as text.
  std::optional<std::string_view> host;
  for (const auto& field : request) {
    if (field.name() != http::field::host) continue;
    // Two Host headers are ambiguous about where the request was meant to go.
    if (host) return false;
    host = field.value();
  }
  if (!host) return false;
  bool printable = std::ranges::all_of(*host, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
  });
  return printable && *host == expected_host;
}

}  // namespace orvane
