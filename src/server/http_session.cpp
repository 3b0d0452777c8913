#include "server/http_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace orvane {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A header line continued on the next line (obsolete folding). Parsers disagree on how to join it, which is
// what request smuggling feeds on, so such a request is refused rather than interpreted.
bool has_folded_header(std::string_view header_block) {
  return header_block.find("\r\n ") != std::string_view::npos ||
         header_block.find("\r\n\t") != std::string_view::npos;
}

// The only transfer coding a request may use is chunked, alone. Anything else ("gzip, chunked", two
// Transfer-Encoding headers) would reach a handler as a body whose coding nobody remembers.
bool has_unsupported_transfer_coding(const http::request_header<>& request) {
  if (request.count(http::field::transfer_encoding) == 0) return false;
  if (request.count(http::field::transfer_encoding) > 1) return true;
  return !beast::iequals(request[http::field::transfer_encoding], "chunked");
}

std::string_view buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Reads until the buffer holds a whole header block and returns its size. Fails with not_found when the block
// does not fit in the buffer.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_header_block(beast::tcp_stream& stream,
                                                                                     beast::flat_buffer& buffer) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  for (;;) {
    if (auto end = buffered(buffer).find(kEnd); end != std::string_view::npos) {
      co_return std::pair{boost::system::error_code{}, end + kEnd.size()};
    }
    if (buffer.size() >= buffer.max_size()) co_return std::pair{asio::error::make_error_code(asio::error::not_found), 0};
    auto space = buffer.prepare(std::min<std::size_t>(buffer.max_size() - buffer.size(), 16 * 1024));
    auto [error, bytes] = co_await stream.async_read_some(space, use_tuple);
    buffer.commit(bytes);
    if (error) co_return std::pair{error, 0};
  }
}

// The answer to a request the parser refused. The connection closes after it, because the parser cannot tell
// where the next request would begin.
asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status) {
  http::response<http::empty_body> response{status, 11};
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(std::chrono::seconds(5));
  co_await http::async_write(stream, response, use_tuple);
}

}  // namespace

asio::awaitable<void> do_session(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router) {
  beast::tcp_stream stream{std::move(socket)};
  // The buffer never grows past the header limit: a header block must fit in it whole, and bodies pass
  // through it in pieces.
  beast::flat_buffer buffer{kHeaderLimit};

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // Each handler sets its own body limit when it reads the body.
    parser.body_limit(boost::none);

    stream.expires_after(kHeaderTimeout);
    auto [read_error, header_size] = co_await read_header_block(stream, buffer);
    if (read_error == asio::error::not_found) {
      co_await refuse(stream, http::status::request_header_fields_too_large);
      break;
    }
    if (read_error) {
      if (buffer.size() > 0 && read_error != beast::error::timeout) {
        co_await refuse(stream, http::status::bad_request);
      }
      break;
    }
    if (has_folded_header(buffered(buffer).substr(0, header_size))) {
      co_await refuse(stream, http::status::bad_request);
      break;
    }

    auto [error, bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (error == http::error::header_limit) {
      co_await refuse(stream, http::status::request_header_fields_too_large);
      break;
    }
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == asio::error::eof ||
        error == asio::error::connection_reset || error == asio::error::operation_aborted) {
      break;
    }
    if (error) {
      // Anything else is a request the parser could not make sense of: bad syntax, invalid or conflicting
      // framing headers, a bad chunk size. None of it reaches a handler.
      if (bytes > 0 || buffer.size() > 0) co_await refuse(stream, http::status::bad_request);
      break;
    }

    if (has_unsupported_transfer_coding(parser.get().base())) {
      co_await refuse(stream, http::status::bad_request);
      break;
    }

    stream.expires_after(kWriteTimeout);
    Exchange exchange{stream, buffer, parser};
    co_await router->dispatch(exchange);
    if (!exchange.responded()) {
      co_await exchange.respond(http::status::internal_server_error);
    }
    if (!exchange.keep_alive()) break;
  }

  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace orvane
