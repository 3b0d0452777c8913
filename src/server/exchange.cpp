#include "server/exchange.hpp"

#include "server/client_stream.hpp"
#include "server/http_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <utility>

namespace orvane {

namespace asio = boost::asio;
namespace beast = boost::beast;

using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
}  // namespace

Exchange::Exchange(ClientStream& stream, beast::flat_buffer& buffer,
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

namespace {

bool would_block(const boost::system::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Writes as much of the serializer's output as the socket takes right now (the socket is in non-blocking mode).
// True when everything up to `header_only ? the end of the header : the end of the message` went out; false with
// `error` clear when the socket is full, false with `error` set when the connection failed.
template <typename Serializer>
bool write_now(asio::ip::tcp::socket& socket, Serializer& serializer, bool header_only,
               boost::system::error_code& error) {
  auto done = [&] { return header_only ? serializer.is_header_done() : serializer.is_done(); };
  while (!done()) {
    std::size_t written = 0;
    boost::system::error_code write_error;
    serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
      written = socket.write_some(buffers, write_error);
    });
    if (error) return false;
    if (written > 0) serializer.consume(written);
    if (would_block(write_error)) return false;
    if (write_error) {
      error = write_error;
      return false;
    }
  }
  return true;
}

}  // namespace

// Most answers fit in the socket's send buffer: they go out at once, with no deadline to arm and no completion to
// wait for. Only what the socket does not take now waits, under the write deadline.
template <typename Serializer>
asio::awaitable<bool> Exchange::write_message(Serializer& serializer, bool header_only) {
  if (failed_) co_return false;
  if (header_only) serializer.split(true);
  boost::system::error_code error;
  if (write_now(stream_.socket(), serializer, header_only, error)) co_return true;
  if (error) {
    failed_ = true;
    co_return false;
  }
  if (header_only) {
    co_return co_await write([&] { return http::async_write_header(stream_, serializer, use_tuple); });
  }
  co_return co_await write([&] { return http::async_write(stream_, serializer, use_tuple); });
}

template <typename Buffers>
bool Exchange::write_at_once(const Buffers& buffers, std::size_t& written) {
  written = 0;
  if (failed_) return false;
  // One write: when it takes less than everything the socket is full, and the rest waits for room anyway.
  boost::system::error_code error;
  written = stream_.socket().write_some(buffers, error);
  if (!error) return written == asio::buffer_size(buffers);
  if (!would_block(error)) failed_ = true;
  return false;
}

template <typename Buffers>
asio::awaitable<bool> Exchange::write_rest(const Buffers& buffers, std::size_t written) {
  if (failed_) co_return false;
  beast::buffers_suffix<Buffers> rest{buffers};
  rest.consume(written);
  co_return co_await write([&] { return asio::async_write(stream_, rest, use_tuple); });
}

template <typename Buffers>
asio::awaitable<bool> Exchange::write_buffers(const Buffers& buffers) {
  std::size_t written = 0;
  if (write_at_once(buffers, written)) co_return true;
  co_return co_await write_rest(buffers, written);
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
    bool told = co_await write_buffers(asio::buffer(kContinue.data(), kContinue.size()));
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
  http::response_serializer<http::string_body> serializer{response};
  co_await write_message(serializer, method() == http::verb::head);
}

asio::awaitable<void> Exchange::respond(http::status status) {
  Response response{status, request().version()};
  co_await respond(std::move(response));
}

namespace {

// A head whose fields arrive as text, as Beast would write it: the status line, the fields exactly in the order
// given, then the framing lines (the connection's keep-alive field and the body's framing).
std::string head_text(unsigned version, unsigned status, std::span<const std::pair<std::string, std::string>> fields,
                      std::string_view framing) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::size_t size = 32 + reason.size() + framing.size();
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  std::array<char, 16> code{};
  head.append(code.data(), std::to_chars(code.data(), code.data() + code.size(), status).ptr);
  head += ' ';
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : fields) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += framing;
  head += "\r\n";
  return head;
}

// The field that says whether the connection stays open, where the version's default does not say it already.
std::string_view connection_field(unsigned version, bool keep) {
  if (version >= 11 && !keep) return "Connection: close\r\n";
  if (version < 11 && keep) return "Connection: keep-alive\r\n";
  return {};
}

}  // namespace

asio::awaitable<void> Exchange::respond(unsigned status, std::span<const std::pair<std::string, std::string>> fields,
                                       std::string_view body) {
  responded_ = true;
  // The connection field, "Content-Length: ", the length and CRLF fit in 80 characters.
  std::array<char, 80> framing{};
  auto connection = connection_field(request().version(), keep_alive());
  constexpr std::string_view kLength = "Content-Length: ";
  char* end = std::ranges::copy(kLength, std::ranges::copy(connection, framing.data()).out).out;
  end = std::to_chars(end, framing.data() + framing.size() - 2, body.size()).ptr;
  *end++ = '\r';
  *end++ = '\n';
  auto head = head_text(request().version(), status, fields, {framing.data(), end});
  if (method() == http::verb::head) body = {};
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
  std::size_t written = 0;
  if (!write_at_once(buffers, written)) co_await write_rest(buffers, written);
}

asio::awaitable<void> Exchange::respond_file(http::response_header<> header, int descriptor, std::size_t size) {
  responded_ = true;
  http::response<http::empty_body> response{std::move(header)};
  response.version(request().version());
  response.keep_alive(keep_alive());
  response.content_length(size);
  http::response_serializer<http::empty_body> serializer{response};
  co_await write_message(serializer, true);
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

asio::awaitable<bool> Exchange::begin_stream(unsigned status,
                                             std::span<const std::pair<std::string, std::string>> fields,
                                             bool with_body, std::string_view first_piece, bool last) {
  responded_ = true;
  const unsigned version = request().version();
  std::string_view framing;
  if (!with_body || method() == http::verb::head) {
    framing_ = Framing::none;
    framing = connection_field(version, keep_alive());
  } else if (version >= 11) {
    framing_ = Framing::chunked;
    framing = keep_alive() ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\nTransfer-Encoding: chunked\r\n";
  } else {
    // HTTP/1.0 has no chunks: the body ends with the connection.
    framing_ = Framing::until_close;
    close_after_ = true;
  }
  auto head = head_text(version, status, fields, framing);
  if (framing_ == Framing::none || (first_piece.empty() && !last)) {
    co_return co_await write_buffers(asio::buffer(head));
  }
  co_return co_await send_pieces(asio::buffer(head), first_piece, last);
}

// The framing goes into a flat list of buffers, so that the write hands the socket one vector at once: a chunk is
// its size in hex, CRLF, the data and CRLF, and the last chunk "0" CRLF CRLF.
asio::awaitable<bool> Exchange::send_pieces(asio::const_buffer prefix, std::string_view data, bool last) {
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kCrlfThenLast = "\r\n0\r\n\r\n";
  static constexpr std::string_view kLast = "0\r\n\r\n";
  auto bytes = asio::buffer(data.data(), data.size());
  std::array<char, 2 * sizeof(std::size_t) + 2> size_line{};
  std::array<asio::const_buffer, 4> buffers{prefix};
  std::size_t count = 1;
  if (framing_ != Framing::chunked) {
    buffers[count++] = bytes;
  } else if (data.empty()) {
    buffers[count++] = asio::buffer(kLast.data(), kLast.size());
  } else {
    auto end = std::to_chars(size_line.data(), size_line.data() + size_line.size() - 2, data.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    buffers[count++] = asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data()));
    buffers[count++] = bytes;
    auto tail = last ? kCrlfThenLast : kCrlf;
    buffers[count++] = asio::buffer(tail.data(), tail.size());
  }
  std::span<const asio::const_buffer> used{buffers.data(), count};
  std::size_t written = 0;
  if (write_at_once(used, written)) co_return true;
  co_return co_await write_rest(used, written);
}

asio::awaitable<bool> Exchange::send_chunk(std::string_view data, bool last) {
  if (failed_ || framing_ == Framing::none) co_return !failed_;
  if (data.empty() && !last) co_return true;
  if (data.empty() && framing_ != Framing::chunked) co_return true;
  co_return co_await send_pieces(asio::const_buffer{}, data, last);
}

asio::awaitable<bool> Exchange::end_stream() { co_return co_await send_chunk({}, true); }

struct Exchange::Watch {
  explicit Watch(const asio::any_io_executor& executor) : reset_check(executor) {}

  // Records what happened and tells the handler.
  void report(PeerEvent what) {
    event = what;
    interrupt();
  }

  bool active = true;
  std::optional<PeerEvent> event;
  std::function<void()> interrupt;
  asio::steady_timer reset_check;
};

Exchange::~Exchange() { stop_watching(); }

void Exchange::watch_peer(std::function<void()> interrupt) {
  stop_watching();
  watch_ = std::make_shared<Watch>(stream_.get_executor());
  watch_->interrupt = std::move(interrupt);
  wait_for_peer();
}

// The wait's handler runs on the connection's thread (the socket's executor), like the handler it interrupts.
void Exchange::wait_for_peer() {
  auto& socket = stream_.socket();
  socket.async_wait(asio::ip::tcp::socket::wait_read, [this, watch = watch_](boost::system::error_code error) {
    // A watch that was stopped may outlive the exchange; only a live one touches it.
    if (!watch->active) return;
    if (error) {
      watch->report(PeerEvent::gone);
      return;
    }
    char byte;
    auto received = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (received > 0) {
      watch->report(PeerEvent::sent_more);
    } else if (received == 0) {
      watch->report(PeerEvent::half_closed);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      wait_for_peer();
    } else {
      watch->report(PeerEvent::gone);
    }
  });
}

void Exchange::watch_for_reset(std::chrono::milliseconds interval) {
  if (!watch_) return;
  watch_->reset_check.expires_after(interval);
  watch_->reset_check.async_wait([this, watch = watch_, interval](boost::system::error_code error) {
    if (!watch->active || error) return;
    if (peer_reset()) {
      watch->report(PeerEvent::gone);
    } else {
      watch_for_reset(interval);
    }
  });
}

std::optional<PeerEvent> Exchange::take_peer_event() {
  if (!watch_) return std::nullopt;
  return std::exchange(watch_->event, std::nullopt);
}

bool Exchange::has_peer_event() const { return watch_ && watch_->event; }

void Exchange::stop_watching() {
  if (!watch_) return;
  watch_->active = false;
  boost::system::error_code ignored;
  stream_.socket().cancel(ignored);
  watch_->reset_check.cancel();
  watch_.reset();
}

asio::awaitable<bool> Exchange::probe_peer() {
  if (failed_ || probed_ || framing_ != Framing::chunked) co_return false;
  probed_ = true;
  // Chunk sizes may carry leading zeros, so "0" followed later by "1a\r\n..." or by the last chunk's
  // "0\r\n\r\n" is the same body. A peer that has closed its socket answers these new bytes with a reset.
  co_return co_await write_buffers(asio::buffer("0", 1));
}

bool Exchange::peer_reset() const {
  if (failed_) return true;
  tcp_info info{};
  socklen_t length = sizeof info;
  auto descriptor = stream_.socket().native_handle();
  if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  return info.tcpi_state == TCP_CLOSE;
}

}  // namespace orvane
