#include "server/exchange.hpp"

#include "server/http_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

namespace orvane {

namespace asio = boost::asio;
namespace beast = boost::beast;

using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
}  // namespace

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   http::request_parser<http::string_body>& parser, const SessionLimits& limits)
    : stream_(stream), buffer_(buffer), parser_(parser), limits_(limits) {
  std::string_view raw = request().target();
  origin_target_ = raw;
  // Absolute form: "scheme://authority" followed by the path, or by nothing (then the path is "/").
  auto scheme_end = raw.find("://");
  if (raw.empty() || raw.front() == '/' || scheme_end == std::string_view::npos || scheme_end == 0) return;
  auto is_scheme_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; };
  if (!std::ranges::all_of(raw.substr(0, scheme_end), is_scheme_char)) return;
  auto rest = raw.substr(scheme_end + 3);
  auto path_start = std::min(rest.find_first_of("/?#"), rest.size());
  authority_ = rest.substr(0, path_start);
  origin_target_ = rest.substr(path_start);
  if (origin_target_.empty() || origin_target_.front() != '/') {
    // "http://host" and "http://host?q" have the root path.
    rebuilt_target_ = "/" + std::string(origin_target_);
    origin_target_ = rebuilt_target_;
  }
}

std::string_view Exchange::path() const {
  auto whole = target();
  return whole.substr(0, whole.find('?'));
}

std::string_view Exchange::query() const {
  auto whole = target();
  auto mark = whole.find('?');
  return mark == std::string_view::npos ? std::string_view{} : whole.substr(mark + 1);
}

bool Exchange::keep_alive() const {
  if (close_after_ || failed_) return false;
  // An unread body still sits on the connection; rather than guess where the next request starts, close it.
  if (!body_read_ && !parser_.is_done()) return false;
  return parser_.get().keep_alive();
}

// Runs one write to the client under the write deadline; the time before and after it is nobody's business.
template <typename Operation>
asio::awaitable<bool> Exchange::write(Operation operation) {
  if (failed_) co_return false;
  stream_.expires_after(limits_.write_timeout);
  auto [error, bytes] = co_await operation();
  stream_.expires_never();
  if (error) failed_ = true;
  co_return !failed_;
}

asio::awaitable<Result<std::string>> Exchange::read_body(std::size_t limit) {
  body_read_ = true;
  if (parser_.is_done()) co_return std::string{};
  if (auto length = parser_.content_length(); length && *length > limit) {
    close_after_ = true;
    co_return std::unexpected(Error{"request body too large"});
  }
  parser_.body_limit(limit);
  if (request().version() >= 11 && beast::iequals(request()[http::field::expect], "100-continue")) {
    bool told = co_await write([&] {
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
    });
    if (!told) co_return std::unexpected(Error{"request body incomplete"});
  }
  while (!parser_.is_done()) {
    // The peer owes us bytes; it may pause between them, but not for longer than a connection may idle.
    stream_.expires_after(limits_.idle_timeout);
    auto [error, bytes] = co_await http::async_read_some(stream_, buffer_, parser_, use_tuple);
    stream_.expires_never();
    if (error) {
      // The rest of the body cannot be told from the next request: the answer is the last on this connection.
      close_after_ = true;
      co_return std::unexpected(
          Error{error == http::error::body_limit ? "request body too large" : "request body incomplete"});
    }
  }
  co_return std::move(parser_.get().body());
}

asio::awaitable<void> Exchange::respond(Response response) {
  responded_ = true;
  response.keep_alive(keep_alive());
  response.prepare_payload();
  if (method() == http::verb::head) {
    http::response_serializer<http::string_body> serializer{response};
    co_await write([&] { return http::async_write_header(stream_, serializer, use_tuple); });
    co_return;
  }
  co_await write([&] { return http::async_write(stream_, response, use_tuple); });
}

asio::awaitable<void> Exchange::respond(http::status status) {
  Response response{status, request().version()};
  co_await respond(std::move(response));
}

asio::awaitable<void> Exchange::respond_file(http::response_header<> header, int descriptor, std::size_t size) {
  responded_ = true;
  http::response<http::empty_body> response{std::move(header)};
  response.version(request().version());
  response.keep_alive(keep_alive());
  response.content_length(size);
  http::response_serializer<http::empty_body> serializer{response};
  co_await write([&] { return http::async_write_header(stream_, serializer, use_tuple); });
  if (failed_ || method() == http::verb::head) co_return;

  auto& socket = stream_.socket();
  boost::system::error_code mode_error;
  socket.native_non_blocking(true, mode_error);
  if (mode_error) {
    failed_ = true;
    co_return;
  }
  off_t offset = 0;
  while (static_cast<std::size_t>(offset) < size) {
    auto sent = ::sendfile(socket.native_handle(), descriptor, &offset, size - static_cast<std::size_t>(offset));
    if (sent > 0) continue;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      asio::steady_timer deadline{stream_.get_executor(), limits_.write_timeout};
      auto ready = co_await (socket.async_wait(asio::ip::tcp::socket::wait_write, use_tuple) ||
                             deadline.async_wait(use_tuple));
      if (ready.index() == 0 && !std::get<0>(std::get<0>(ready))) continue;
    }
    // A broken connection, a reader that stopped reading, or a file that shrank.
    failed_ = true;
    co_return;
  }
}

asio::awaitable<bool> Exchange::begin_stream(http::response_header<> header, bool with_body) {
  responded_ = true;
  http::response<http::empty_body> response{std::move(header)};
  response.version(request().version());
  if (!with_body || method() == http::verb::head) {
    framing_ = Framing::none;
    response.keep_alive(keep_alive());
  } else if (request().version() >= 11) {
    framing_ = Framing::chunked;
    response.keep_alive(keep_alive());
    response.chunked(true);
  } else {
    framing_ = Framing::until_close;
    close_after_ = true;
    response.keep_alive(false);
  }
  http::response_serializer<http::empty_body> serializer{response};
  co_return co_await write([&] { return http::async_write_header(stream_, serializer, use_tuple); });
}

asio::awaitable<bool> Exchange::send_chunk(std::string_view data) {
  if (failed_ || data.empty() || framing_ == Framing::none) co_return !failed_;
  auto bytes = asio::buffer(data.data(), data.size());
  if (framing_ == Framing::chunked) {
    co_return co_await write([&] { return asio::async_write(stream_, http::make_chunk(bytes), use_tuple); });
  }
  co_return co_await write([&] { return asio::async_write(stream_, bytes, use_tuple); });
}

asio::awaitable<bool> Exchange::end_stream() {
  if (failed_) co_return false;
  if (framing_ != Framing::chunked) co_return true;
  co_return co_await write([&] { return asio::async_write(stream_, http::make_chunk_last(), use_tuple); });
}

asio::awaitable<PeerEvent> Exchange::watch_peer() {
  auto& socket = stream_.socket();
  for (;;) {
    auto [error] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
    if (error == asio::error::operation_aborted) co_return PeerEvent::sent_more;
    if (error) co_return PeerEvent::gone;
    char byte;
    auto received = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (received > 0) co_return PeerEvent::sent_more;
    if (received == 0) co_return PeerEvent::half_closed;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return PeerEvent::gone;
  }
}

asio::awaitable<bool> Exchange::probe_peer() {
  if (failed_ || probed_ || framing_ != Framing::chunked) co_return false;
  probed_ = true;
  // Chunk sizes may carry leading zeros, so "0" followed later by "1a\r\n..." or by the last chunk's
  // "0\r\n\r\n" is the same body. A peer that has closed its socket answers these new bytes with a reset.
  co_await write([&] { return asio::async_write(stream_, asio::buffer("0", 1), use_tuple); });
  co_return !failed_;
}

bool Exchange::peer_reset() const {
  if (failed_) return true;
  tcp_info info{};
  socklen_t length = sizeof info;
  auto descriptor = const_cast<beast::tcp_stream&>(stream_).socket().native_handle();
  if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  return info.tcpi_state == TCP_CLOSE;
}

}  // namespace orvane
