#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace http = boost::beast::http;

using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

enum class BodyError {
  too_large,  // the body exceeds the handler's limit
  malformed,  // the connection broke or the framing was invalid
};

// One request on a connection of the local server, as a handler sees it: the parsed header, the router's path
// parameters, the body when the handler asks for it, and the way to answer.
//
// The body is not read before the handler runs, so that each handler applies its own limit. A handler that
// leaves the body unread gets the connection closed after its answer.
class Exchange {
 public:
  Exchange(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
           http::request_parser<http::string_body>& parser);

  const RequestHeader& request() const { return parser_.get().base(); }
  http::verb method() const { return request().method(); }
  std::string_view target() const { return request().target(); }
  // The target up to the query, exactly as it arrived (not percent-decoded).
  std::string_view path() const;
  // The text after the first "?", without it; empty when there is none.
  std::string_view query() const;

  // Percent-decoded path parameters in the order of the route pattern, filled in by the router.
  const std::vector<std::string>& params() const { return params_; }
  void set_params(std::vector<std::string> params) { params_ = std::move(params); }

  // Reads the whole request body, refusing bodies larger than `limit` bytes.
  boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit);

  // Sends a complete answer. For HEAD the headers go out unchanged and the body is left off.
  boost::asio::awaitable<void> respond(Response response);
  // Sends a bare status with an empty body.
  boost::asio::awaitable<void> respond(http::status status);

  // Answers whose body follows in pieces as it arrives: the header first (sent chunked, or for HTTP/1.0 until
  // the connection closes), then the pieces, then the end. Without a body only the header is sent.
  // Each returns false once the peer is gone; the handler then stops.
  boost::asio::awaitable<bool> begin_stream(http::response_header<> header, bool with_body);
  boost::asio::awaitable<bool> send_chunk(std::string_view data);
  boost::asio::awaitable<bool> end_stream();

  // Completes when the peer closes its side of the connection while the handler waits for something else.
  // Completes without that too, when the peer sends more bytes (a pipelined request): then nothing can be
  // told, and the caller stops watching.
  boost::asio::awaitable<bool> peer_closed();

  boost::beast::tcp_stream& stream() { return stream_; }

  // Whether the connection can carry another request after this answer.
  bool keep_alive() const;
  void close_after() { close_after_ = true; }
  bool responded() const { return responded_; }
  bool failed() const { return failed_; }

 private:
  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::string_body>& parser_;
  std::vector<std::string> params_;
  bool body_read_ = false;
  bool close_after_ = false;
  bool responded_ = false;
  bool failed_ = false;
  enum class Framing { none, chunked, until_close } framing_ = Framing::none;
};

}  // namespace orvane
