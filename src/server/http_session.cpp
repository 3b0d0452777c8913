#include "server/http_session.hpp"

#include "server/client_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <optional>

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

enum class HeaderBlock { complete, too_large, bare_line_feed, closed, timed_out, failed };

struct HeaderRead {
  HeaderBlock outcome;
  std::size_t size = 0;
};

// Reads until the buffer holds a whole header block. The wait for its first byte is the idle wait between
// requests; from that byte on, the whole block must arrive within the header limit. A line ending in a bare
// LF is refused as soon as it arrives: the parser would never accept it, so waiting for more only holds the
// connection open.
asio::awaitable<HeaderRead> read_header_block(ClientStream& stream, beast::flat_buffer& buffer,
                                              const SessionLimits& limits) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  std::size_t scanned = 0;
  stream.expires_after(buffer.size() == 0 ? limits.idle_timeout : limits.header_timeout);
  bool started = buffer.size() > 0;
  for (;;) {
    auto text = buffered(buffer);
    for (; (scanned = text.find('\n', scanned)) != std::string_view::npos; ++scanned) {
      if (scanned == 0 || text[scanned - 1] != '\r') co_return HeaderRead{HeaderBlock::bare_line_feed};
      if (scanned >= 3 && text.substr(scanned - 3, kEnd.size()) == kEnd) {
        co_return HeaderRead{HeaderBlock::complete, scanned + 1};
      }
    }
    scanned = text.size();
    if (buffer.size() >= buffer.max_size()) co_return HeaderRead{HeaderBlock::too_large};
    auto space = buffer.prepare(std::min<std::size_t>(buffer.max_size() - buffer.size(), 16 * 1024));
    auto [error, bytes] = co_await stream.async_read_some(space, use_tuple);
    buffer.commit(bytes);
    if (stream.timed_out()) co_return HeaderRead{HeaderBlock::timed_out};
    if (error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::shut_down) {
      co_return HeaderRead{HeaderBlock::closed};
    }
    if (error) co_return HeaderRead{HeaderBlock::failed};
    if (!started && bytes > 0) {
      started = true;
      stream.expires_after(limits.header_timeout);
    }
  }
}

// The answer to a request the parser refused. The connection closes after it, because the parser cannot tell
// where the next request would begin.
asio::awaitable<void> refuse(ClientStream& stream, http::status status, const SessionLimits& limits) {
  http::response<http::empty_body> response{status, 11};
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(limits.write_timeout);
  co_await http::async_write(stream, response, use_tuple);
}

}  // namespace

asio::awaitable<void> do_session(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                 SessionLimits limits, ConnectionTable::Entry table_entry) {
  ClientStream stream{std::move(socket)};
  // Declared after the stream, so the record goes before the descriptor is closed.
  auto entry = std::move(table_entry);
  // The buffer never grows past the header limit: a header block must fit in it whole, and bodies pass
  // through it in pieces.
  beast::flat_buffer buffer{kHeaderLimit};
  // Writes are tried at once and wait only for what the socket does not take (see Exchange).
  beast::error_code mode_error;
  stream.socket().non_blocking(true, mode_error);
  if (mode_error) co_return;

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // Each handler sets its own body limit when it reads the body.
    parser.body_limit(boost::none);

    auto block = co_await read_header_block(stream, buffer, limits);
    if (block.outcome == HeaderBlock::too_large) {
      co_await refuse(stream, http::status::request_header_fields_too_large, limits);
      break;
    }
    if (block.outcome == HeaderBlock::bare_line_feed) {
      co_await refuse(stream, http::status::bad_request, limits);
      break;
    }
    if (block.outcome != HeaderBlock::complete) {
      // A request cut off by the end of the stream is malformed; one cut off by a deadline or an error is not
      // worth an answer.
      bool cut_off = block.outcome == HeaderBlock::closed || block.outcome == HeaderBlock::failed;
      if (cut_off && buffer.size() > 0) {
        co_await refuse(stream, http::status::bad_request, limits);
      }
      break;
    }
    if (has_folded_header(buffered(buffer).substr(0, block.size))) {
      co_await refuse(stream, http::status::bad_request, limits);
      break;
    }

    // The whole block is buffered, so it is parsed in place: no read, no wait on the peer.
    beast::error_code error;
    auto used = parser.put(asio::buffer(buffer.data().data(), block.size), error);
    if (!error && !parser.is_header_done()) error = http::error::partial_message;
    if (error == http::error::header_limit) {
      co_await refuse(stream, http::status::request_header_fields_too_large, limits);
      break;
    }
    if (error) {
      // A request the parser could not make sense of: bad syntax, invalid or conflicting framing headers. None
      // of it reaches a handler.
      co_await refuse(stream, http::status::bad_request, limits);
      break;
    }
    buffer.consume(used);

    if (has_unsupported_transfer_coding(parser.get().base())) {
      co_await refuse(stream, http::status::bad_request, limits);
      break;
    }

    entry.busy();
    // No deadline while the handler works: each of its reads and writes sets its own.
    stream.expires_never();
    Exchange exchange{stream, buffer, parser, limits};
    co_await router->dispatch(exchange);
    if (!exchange.responded()) {
      co_await exchange.respond(http::status::internal_server_error);
    }
    if (!exchange.keep_alive()) break;
    entry.idle();
  }

  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace orvane
