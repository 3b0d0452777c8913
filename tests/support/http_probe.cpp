/*
 * Test helper that speaks raw HTTP to a local port. `send_raw` writes the given bytes unchanged,
 * reads one response with Beast, then watches briefly to see whether the server closes the
 * connection. Each phase runs a private io_context to completion and restarts it so the next phase
 * can run, and any early failure returns a default result. `request_text` builds a request head
 * for it.
 */
#include "support/http_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>


namespace orvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

ProbeResponse send_raw(std::uint16_t port, std::string_view bytes, ProbeOptions options) {
  const auto limit = options.limit;
  asio::io_context io;
  beast::tcp_stream stream{io};
  ProbeResponse result;
  beast::error_code error;
  // The same limit is applied separately to the connect-and-write phase and to the read phase.
  stream.expires_after(limit);
  stream.socket().connect({asio::ip::address_v4::loopback(), port}, error);
  if (error) return result;
  bool sent = false;
  stream.async_write_some(asio::buffer(bytes.data(), bytes.size()), [&](beast::error_code e, std::size_t) {
    sent = !e;
  });
  io.run();
  io.restart();
  if (!sent) return result;
  // A half-close shuts only the send side, so the server sees end of input after the request while
  // the answer can still be read.
  if (options.half_close) stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, error);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // No limit on body size; `skip` tells the parser that the response has no body, as for a HEAD
  // request.
  parser.body_limit(boost::none);
  parser.skip(options.head);
  stream.expires_after(limit);
  http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { error = e; });
  io.run();
  io.restart();
  // Only a failure before the header is complete counts as closed; an error later still reports
  // whatever was parsed.
  if (error && !parser.is_header_done()) {
    result.closed = true;
    return result;
  }
  auto& message = parser.get();
  result.status = message.result_int();
  for (const auto& field : message) result.headers.insert(field.name_string(), field.value());
  result.body = message.body();

  // Does the server keep the connection? Look for a close within a short moment.
  char byte;
  stream.expires_after(std::chrono::milliseconds(200));
  stream.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code e, std::size_t) {
    // More bytes (a pipelined answer) or silence both mean the connection is still open.
    result.closed = e && e != beast::error::timeout;
  });
  io.run();
  return result;
}

std::string request_text(std::string_view method, std::string_view target, std::string_view host,
                         std::string_view extra_headers) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // An empty host leaves the Host header out, so tests can send requests without one.
  if (!host.empty()) text.append("Host: ").append(host).append("\r\n");
  // Each extra header line must already end with CRLF; the final CRLF closes the head.
  text += extra_headers;
  text += "\r\n";
  return text;
}

}  // namespace orvane::testing
