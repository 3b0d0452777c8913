#include "server/service_client.hpp"

#include "platform/ascii.hpp"
#include "platform/tls_authorities.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace orvane {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// What one read asks of the socket: enough for a small answer whole, and pieces of a size the web view's
// connection takes in one write.
constexpr std::size_t kReadSize = 64 * 1024;
// curl accepts heads this large; a service behind a gateway sometimes sends long cookie lists.
constexpr std::uint32_t kHeadLimit = 100 * 1024;

// Parses a service's answer straight into what the relay keeps of it: the status, the header fields as the service
// sent them, and the body, appended to the piece take_body() is filling.
class AnswerParser final : public http::basic_parser<false> {
 public:
  AnswerParser() { fields_.reserve(16); }

  int status() const { return status_; }
  // The head's fields. Trailer fields of a chunked body arrive later into the emptied list and are not relayed.
  HeaderList take_fields() { return std::exchange(fields_, {}); }
  void body_into(std::string* piece) { piece_ = piece; }

 private:
  using Text = boost::beast::string_view;
  using ErrorCode = boost::system::error_code;

  void on_request_impl(http::verb, Text, Text, int, ErrorCode&) override {}
  void on_response_impl(int status, Text, int, ErrorCode&) override { status_ = status; }
  void on_field_impl(http::field, Text name, Text value, ErrorCode&) override {
    fields_.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(Text body, ErrorCode& error) override {
    // Only take_body() feeds the parser body bytes, and it sizes its piece to all it has received.
    if (!piece_) {
      error = http::error::need_buffer;
      return 0;
    }
    piece_->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, Text, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, Text body, ErrorCode& error) override {
    return on_body_impl(body, error);
  }
  void on_finish_impl(ErrorCode&) override {}

  int status_ = 0;
  HeaderList fields_;
  std::string* piece_ = nullptr;
};

// The underlying io_context of a coroutine's executor (which may be a strand of one), so that a kept connection
// does not belong to the strand of the web view connection that opened it.
asio::any_io_executor context_executor(const asio::any_io_executor& executor) {
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

}  // namespace

struct ServiceConnection {
  explicit ServiceConnection(const asio::any_io_executor& executor)
      : socket(executor), context(&asio::query(executor, asio::execution::context)) {}

  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer into) {
    if (tls) return tls->async_read_some(into, asio::as_tuple(asio::use_awaitable));
    return socket.async_read_some(into, asio::as_tuple(asio::use_awaitable));
  }

  // A request nearly always fits in the socket's buffer: a plain connection writes what the socket takes at once
  // (it is non-blocking) and leaves the rest, if any, in `buffers` for write(). False when the connection failed.
  bool write_at_once(std::array<asio::const_buffer, 2>& buffers, boost::system::error_code& error) {
    if (tls) return true;
    auto written = asio::write(socket, buffers, error);
    for (auto& buffer : buffers) {
      auto taken = std::min(written, buffer.size());
      buffer += taken;
      written -= taken;
    }
    if (error == asio::error::would_block || error == asio::error::try_again) error = {};
    return !error;
  }

  asio::awaitable<boost::system::error_code> write(std::array<asio::const_buffer, 2> buffers) {
    if (tls) co_return std::get<0>(co_await asio::async_write(*tls, buffers, asio::as_tuple(asio::use_awaitable)));
    co_return std::get<0>(co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable)));
  }

  // Moves a plain connection to another of the runtime's contexts, so that its reads complete on the thread of
  // the request that took it. A TLS connection stays where it is (its session state is bound to its context) and
  // costs a hand-off per read instead. False when the move failed: the connection is not to be used then (a
  // plain one that could not be made non-blocking again would block its thread in write_at_once()).
  [[nodiscard]] bool move_to(const asio::any_io_executor& executor) {
    if (tls) return true;
    boost::system::error_code error;
    auto protocol = socket.local_endpoint(error).protocol();
    if (error) return false;
    auto descriptor = socket.release(error);
    if (error) return false;
    tcp::socket moved{executor};
    moved.assign(protocol, descriptor, error);
    if (error) {
      ::close(descriptor);
      return false;
    }
    moved.non_blocking(true, error);
    if (error) return false;
    socket = std::move(moved);
    context = &asio::query(executor, asio::execution::context);
    return true;
  }

  tcp::socket socket;
  // The runtime context whose thread completes the socket's operations.
  const asio::execution_context* context;
  std::optional<ssl::stream<tcp::socket&>> tls;  // over `socket` for an https origin
  boost::beast::flat_buffer buffer;             // received and not yet parsed
  std::optional<AnswerParser> parser;
  std::chrono::steady_clock::time_point idle_since;
  bool reused = false;
};

// Kept connections of all of the runtime's contexts. A request takes one of its own context's when there is one,
// so that its reads complete on the thread that runs it.
struct ServicePool {
  explicit ServicePool(ServiceClientOptions options) : options(options) {}

  std::unique_ptr<ServiceConnection> take(const asio::execution_context* context) {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<ServiceConnection>> expired;  // closed once the lock is released
    std::lock_guard lock(mutex);
    // Oldest first: the expired ones are at the front.
    auto fresh = std::ranges::find_if(idle, [&](const auto& kept) { return now - kept->idle_since < options.idle_limit; });
    std::move(idle.begin(), fresh, std::back_inserter(expired));
    idle.erase(idle.begin(), fresh);
    if (idle.empty()) return nullptr;
    // The newest of the request's own context, or else the newest of any: a kept connection on another thread
    // costs a hand-off per read, a new one a handshake.
    auto kept = std::ranges::find_if(idle.rbegin(), idle.rend(), [&](const auto& one) { return one->context == context; });
    if (kept == idle.rend()) kept = idle.rbegin();
    auto connection = std::move(*kept);
    idle.erase(std::next(kept).base());
    return connection;
  }

  void give_back(std::unique_ptr<ServiceConnection> connection) {
    connection->idle_since = std::chrono::steady_clock::now();
    connection->reused = true;
    connection->parser.reset();
    std::unique_ptr<ServiceConnection> closed;  // closed once the lock is released
    std::lock_guard lock(mutex);
    if (idle.size() >= options.idle_connections) {
      if (idle.empty()) return;
      closed = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(connection));
  }

  const ServiceClientOptions options;
  std::mutex mutex;
  std::vector<std::unique_ptr<ServiceConnection>> idle;  // guarded by mutex; the most recently used last
};

struct ServiceClient::Origin {
  bool tls = false;
  std::string host;       // without brackets, for resolving and for the certificate
  std::string port;
  std::string authority;  // as the Host header carries it
  std::optional<ssl::context> context;
};

// ---- ServiceAnswer

ServiceAnswer::ServiceAnswer(std::shared_ptr<ServicePool> pool, std::unique_ptr<ServiceConnection> connection,
                             bool head_request)
    : pool_(std::move(pool)), connection_(std::move(connection)), head_request_(head_request) {}

ServiceAnswer::~ServiceAnswer() = default;

void ServiceAnswer::finish() {
  complete_ = true;
  // Bytes left over after a complete answer mean the service and we disagree about its framing: not reused.
  if (reusable_ && connection_->buffer.size() == 0 && connection_->parser->keep_alive()) {
    pool_->give_back(std::move(connection_));
  }
}

bool ServiceAnswer::answered() const {
  return connection_->buffer.size() > 0 || (connection_->parser && connection_->parser->got_some());
}

asio::awaitable<Result<void>> ServiceAnswer::exchange(const std::string& head, const std::optional<std::string>& body) {
  auto& connection = *connection_;
  std::array<asio::const_buffer, 2> request{asio::buffer(head), body ? asio::buffer(*body) : asio::const_buffer{}};
  boost::system::error_code written;
  if (connection.write_at_once(request, written) && asio::buffer_size(request) > 0) {
    written = co_await connection.write(request);
  }
  if (written) co_return std::unexpected(Error{written.message()});

  for (;;) {
    connection.parser.emplace();
    auto& parser = *connection.parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    if (head_request_) parser.skip(true);
    for (;;) {
      if (connection.buffer.size() > 0) {
        boost::system::error_code error;
        auto used = parser.put(connection.buffer.data(), error);
        connection.buffer.consume(used);
        if (error && error != http::error::need_more) co_return std::unexpected(Error{error.message()});
        if (parser.is_header_done()) break;
      }
      auto [error, count] = co_await connection.read_some(connection.buffer.prepare(kReadSize));
      if (error) {
        reusable_ = false;
        if (error == asio::error::eof || error == ssl::error::stream_truncated) {
          co_return std::unexpected(Error{"the service closed the connection without answering"});
        }
        co_return std::unexpected(Error{error.message()});
      }
      connection.buffer.commit(count);
    }
    const int status = parser.status();
    // Interim answers (100 Continue, 103 Early Hints) are not the answer; a switch of protocols is, and the relay
    // passes it on as it does any other.
    if (status >= 100 && status < 200 && status != 101) continue;
    status_ = status;
    headers_ = parser.take_fields();
    if (status == 101) reusable_ = false;
    parser.eager(true);
    if (parser.is_done()) finish();
    co_return Result<void>{};
  }
}

Result<std::string> ServiceAnswer::take_body() {
  auto& connection = *connection_;
  auto& parser = *connection.parser;
  std::string piece;
  piece.reserve(connection.buffer.size());
  parser.body_into(&piece);
  while (connection.buffer.size() > 0 && !parser.is_done()) {
    boost::system::error_code error;
    auto used = parser.put(connection.buffer.data(), error);
    connection.buffer.consume(used);
    if (error == http::error::need_more || error == http::error::need_buffer) break;
    if (error) {
      parser.body_into(nullptr);
      failure_ = Error{error.message()};
      return std::unexpected(*failure_);
    }
  }
  parser.body_into(nullptr);
  if (parser.is_done()) finish();
  return piece;
}

std::optional<Result<std::string>> ServiceAnswer::try_next_chunk() {
  if (failure_) return std::unexpected(*failure_);
  if (complete_) return std::string{};
  if (connection_->parser->is_done()) {
    finish();
    return std::string{};
  }
  if (connection_->buffer.size() == 0) return std::nullopt;
  auto piece = take_body();
  if (!piece) return piece;
  // The end of the body is reported by the next call, after this piece.
  if (piece->empty() && !complete_) return std::nullopt;
  return piece;
}

void ServiceAnswer::cancel_read() {
  // A complete answer has given its connection back: nothing is being read then.
  if (!connection_ || complete_) return;
  boost::system::error_code ignored;
  connection_->socket.cancel(ignored);
}

asio::awaitable<Result<std::string>> ServiceAnswer::next_chunk() {
  for (;;) {
    if (auto ready = try_next_chunk()) co_return std::move(*ready);
    auto& connection = *connection_;
    auto [error, count] = co_await connection.read_some(connection.buffer.prepare(kReadSize));
    if (!error) connection.buffer.commit(count);
    // A read the relay gave up on (the web view sent more or went away) keeps what it received for the next call;
    // the connection is not trusted for another request afterwards.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none || error == asio::error::operation_aborted) {
      reusable_ = false;
      co_return std::unexpected(Error{"the transfer was cancelled"});
    }
    if (error == asio::error::eof || error == ssl::error::stream_truncated) {
      reusable_ = false;
      boost::system::error_code ended;
      connection.parser->put_eof(ended);
      if (ended) {
        failure_ = Error{"the service closed the connection before the end of the answer"};
        co_return std::unexpected(*failure_);
      }
      finish();
      co_return std::string{};
    }
    if (error) {
      reusable_ = false;
      failure_ = Error{error.message()};
      co_return std::unexpected(*failure_);
    }
  }
}

// ---- ServiceClient

ServiceClient::ServiceClient(std::unique_ptr<Origin> origin, std::string base_path, ServiceClientOptions options,
                             std::shared_ptr<ServicePool> pool)
    : origin_(std::move(origin)), base_path_(std::move(base_path)), options_(options), pool_(std::move(pool)) {}

ServiceClient::~ServiceClient() = default;

Result<std::shared_ptr<ServiceClient>> ServiceClient::create(std::string_view text, ServiceClientOptions options) {
  auto unsupported = [&] { return std::unexpected(Error{"the relay's client does not handle this origin"}); };
  auto origin = std::make_unique<Origin>();
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return unsupported();
  auto scheme = lower_ascii(text.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return unsupported();
  origin->tls = scheme == "https";
  auto rest = text.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_start);
  std::string base_path = path_start == std::string_view::npos ? std::string{} : std::string(rest.substr(path_start));
  if (!base_path.empty() && base_path.front() != '/') return unsupported();
  if (authority.empty() || authority.find('@') != std::string_view::npos) return unsupported();

  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return unsupported();
    origin->host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return unsupported();
      port = after.substr(1);
    }
    if (!is_ip_literal(origin->host)) return unsupported();
  } else {
    auto colon = authority.find(':');
    origin->host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (origin->host.empty()) return unsupported();
  for (char c : origin->host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || static_cast<unsigned char>(c) >= 0x7f) {
      return unsupported();
    }
  }
  std::string_view default_port = origin->tls ? "443" : "80";
  if (port.empty()) port = default_port;
  unsigned number = 0;
  auto [end, parse_error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (parse_error != std::errc{} || end != port.data() + port.size() || number == 0 || number > 65535) {
    return unsupported();
  }
  origin->port = std::to_string(number);
  // The Host header as curl writes it: the default port left out, the host as the origin spells it.
  if (authority.front() == '[') {
    origin->authority = "[" + origin->host + "]";
  } else {
    origin->authority = origin->host;
  }
  if (origin->port != default_port) origin->authority += ":" + origin->port;

  if (origin->tls) {
    try {
      origin->context.emplace(ssl::context::tls_client);
    } catch (const boost::system::system_error& failure) {
      return std::unexpected(Error{failure.what()});
    }
    auto& context = *origin->context;
    boost::system::error_code error;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                        error);
    context.set_verify_mode(ssl::verify_peer, error);
    if (error) return std::unexpected(Error{error.message()});
    // Without any authority every handshake fails verification, which is the answer we want then too.
    load_certificate_authorities(context.native_handle());
  }
  auto pool = std::make_shared<ServicePool>(options);
  return std::shared_ptr<ServiceClient>(new ServiceClient(std::move(origin), std::move(base_path), options, pool));
}

std::string ServiceClient::request_head(const ServiceRequest& request) const {
  std::string head;
  head.reserve(256);
  head += request.method;
  head += ' ';
  head += request.target;
  head += " HTTP/1.1\r\nHost: ";
  head += origin_->authority;
  head += "\r\n";
  bool accept = false;
  for (const auto& [name, value] : request.headers) {
    if (!accept && iequals_ascii(name, "accept")) accept = true;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!accept) head += "Accept: */*\r\n";
  if (request.body) {
    head += "Content-Length: ";
    head += std::to_string(request.body->size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

asio::awaitable<Result<std::unique_ptr<ServiceConnection>>> ServiceClient::connect() {
  auto executor = context_executor(co_await asio::this_coro::executor);
  auto connection = std::make_unique<ServiceConnection>(executor);
  auto open = [&]() -> asio::awaitable<Result<void>> {
    tcp::resolver resolver{executor};
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(origin_->host, origin_->port, asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return std::unexpected(Error{"could not resolve " + origin_->host + ": " + resolve_error.message()});
    auto [connect_error, endpoint] =
        co_await asio::async_connect(connection->socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return std::unexpected(Error{connect_error.message()});
    boost::system::error_code ignored;  // without it requests only wait a little longer
    connection->socket.set_option(tcp::no_delay(true), ignored);
    boost::system::error_code mode_error;  // for the plain writes in ServiceConnection::write
    connection->socket.non_blocking(true, mode_error);
    if (mode_error) co_return std::unexpected(Error{mode_error.message()});
    if (!origin_->tls) co_return Result<void>{};
    ssl::stream<tcp::socket&>* stream = nullptr;
    try {
      stream = &connection->tls.emplace(connection->socket, *origin_->context);
    } catch (const boost::system::system_error& failure) {
      co_return std::unexpected(Error{failure.what()});
    }
    auto& tls = *stream;
    // Server name indication carries names only, never addresses.
    if (!is_ip_literal(origin_->host) && !SSL_set_tlsext_host_name(tls.native_handle(), origin_->host.c_str())) {
      co_return std::unexpected(Error{"the TLS connection could not be set up"});
    }
    boost::system::error_code verify_error;
    tls.set_verify_callback(ssl::host_name_verification(origin_->host), verify_error);
    if (verify_error) co_return std::unexpected(Error{verify_error.message()});
    auto [handshake_error] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (handshake_error) {
      std::string reason = handshake_error.message();
      if (auto verify = SSL_get_verify_result(tls.native_handle()); verify != X509_V_OK) {
        reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      }
      co_return std::unexpected(Error{"TLS handshake with " + origin_->host + " failed: " + reason});
    }
    co_return Result<void>{};
  };
  asio::steady_timer limit{executor, options_.connect_timeout};
  auto first = co_await (open() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    co_return std::unexpected(Error{"connecting to " + origin_->host + " timed out after " +
                                    std::to_string(options_.connect_timeout.count()) + " ms"});
  }
  if (auto& opened = std::get<0>(first); !opened) co_return std::unexpected(opened.error());
  co_return connection;
}

asio::awaitable<Result<std::unique_ptr<ServiceAnswer>>> ServiceClient::send(ServiceRequest request) {
  auto head = request_head(request);
  bool head_request = request.method == "HEAD";
  auto executor = context_executor(co_await asio::this_coro::executor);
  for (int attempt = 0;; ++attempt) {
    // The first attempt takes a kept connection when there is one; a retry always opens a new one.
    auto& context = asio::query(executor, asio::execution::context);
    auto connection = attempt == 0 ? pool_->take(&context) : nullptr;
    if (connection && connection->context != &context && !connection->move_to(executor)) connection.reset();
    if (!connection) {
      auto opened = co_await connect();
      if (!opened) co_return std::unexpected(opened.error());
      connection = std::move(*opened);
    }
    bool reused = connection->reused;
    auto answer = std::make_unique<ServiceAnswer>(pool_, std::move(connection), head_request);
    auto exchanged = co_await answer->exchange(head, request.body);
    if (exchanged) co_return answer;
    // A kept connection the service closed while it sat idle fails before any byte of an answer; the request
    // did not reach the service then, and goes out once more on a new connection.
    answer->reusable_ = false;
    if (!reused || attempt > 0 || answer->answered()) co_return std::unexpected(exchanged.error());
  }
}

bool relay_proxy_configured() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value && *value) return true;
  }
  return false;
}

}  // namespace orvane
