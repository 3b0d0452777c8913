#include "server/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>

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
// How long a reader may keep a file's answer from moving on before the connection is given up.
constexpr std::chrono::seconds kFileWriteTimeout{120};
}

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   http::request_parser<http::string_body>& parser)
    : stream_(stream), buffer_(buffer), parser_(parser) {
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

asio::awaitable<Result<std::string>> Exchange::read_body(std::size_t limit) {
  body_read_ = true;
  if (parser_.is_done()) co_return std::string{};
  if (auto length = parser_.content_length(); length && *length > limit) {
    failed_ = true;
    co_return std::unexpected(Error{"request body too large"});
  }
  parser_.body_limit(limit);
  auto [error, bytes] = co_await http::async_read(stream_, buffer_, parser_, use_tuple);
  if (error) {
    failed_ = true;
    co_return std::unexpected(Error{error == http::error::body_limit ? "request body too large" : "request body incomplete"});
  }
  co_return std::move(parser_.get().body());
}

asio::awaitable<void> Exchange::respond(Response response) {
  responded_ = true;
  response.keep_alive(keep_alive());
  response.prepare_payload();
  if (method() == http::verb::head) {
    http::response_serializer<http::string_body> serializer{response};
    auto [error, bytes] = co_await http::async_write_header(stream_, serializer, use_tuple);
    if (error) failed_ = true;
    co_return;
  }
  auto [error, bytes] = co_await http::async_write(stream_, response, use_tuple);
  if (error) failed_ = true;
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
  auto [error, bytes] = co_await http::async_write_header(stream_, serializer, use_tuple);
  if (error) failed_ = true;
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
      asio::steady_timer deadline{stream_.get_executor(), kFileWriteTimeout};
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
  auto [error, bytes] = co_await http::async_write_header(stream_, serializer, use_tuple);
  if (error) failed_ = true;
  co_return !failed_;
}

asio::awaitable<bool> Exchange::send_chunk(std::string_view data) {
  if (failed_ || data.empty() || framing_ == Framing::none) co_return !failed_;
  boost::system::error_code error;
  if (framing_ == Framing::chunked) {
    std::tie(error, std::ignore) =
        co_await asio::async_write(stream_, http::make_chunk(asio::buffer(data.data(), data.size())), use_tuple);
  } else {
    std::tie(error, std::ignore) = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), use_tuple);
  }
  if (error) failed_ = true;
  co_return !failed_;
}

asio::awaitable<bool> Exchange::end_stream() {
  if (failed_) co_return false;
  if (framing_ == Framing::chunked) {
    auto [error, bytes] = co_await asio::async_write(stream_, http::make_chunk_last(), use_tuple);
    if (error) failed_ = true;
  }
  co_return !failed_;
}

asio::awaitable<bool> Exchange::peer_closed() {
  auto& socket = stream_.socket();
  auto [error] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (error) co_return error != asio::error::operation_aborted;
  char byte;
  auto received = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  co_return received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace orvane
