#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::testing {

struct ProbeResponse {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  // True when the server closed the connection after this answer.
  bool closed = false;
};

struct ProbeOptions {
  // The answer is read without a body, as for a HEAD request.
  bool head = false;
  // Ends the sending side after the bytes, so the server sees the end of the request stream at once.
  bool half_close = false;
  std::chrono::milliseconds limit = std::chrono::seconds(5);
};

// Sends bytes exactly as given to 127.0.0.1:port and reads one answer. A status of 0 means no answer arrived
// before the connection closed or the time limit passed.
ProbeResponse send_raw(std::uint16_t port, std::string_view bytes, ProbeOptions options = {});

// A well-formed request with the given Host (none when empty) and extra header lines ("Name: value\r\n").
std::string request_text(std::string_view method, std::string_view target, std::string_view host,
                         std::string_view extra_headers = {});

}  // namespace orvane::testing
