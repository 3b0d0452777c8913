#include "server/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

namespace orvane {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   http::request_parser<http::string_body>& parser)
    : stream_(stream), buffer_(buffer), parser_(parser) {}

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

asio::awaitable<std::expected<std::string, BodyError>> Exchange::read_body(std::size_t limit) {
  body_read_ = true;
  if (parser_.is_done()) co_return std::string{};
  if (auto length = parser_.content_length(); length && *length > limit) {
    failed_ = true;
    co_return std::unexpected(BodyError::too_large);
  }
  parser_.body_limit(limit);
  auto [error, bytes] = co_await http::async_read(stream_, buffer_, parser_, use_tuple);
  if (error) {
    failed_ = true;
    co_return std::unexpected(error == http::error::body_limit ? BodyError::too_large : BodyError::malformed);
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

}  // namespace orvane
