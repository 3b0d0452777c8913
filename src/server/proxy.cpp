#include "server/proxy.hpp"

#include "platform/ascii.hpp"
#include "server/cookie_rewrite.hpp"
#include "server/http_session.hpp"
#include "server/service_client.hpp"
#include "server/service_contract.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace orvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::array<std::string_view, 8> kHopByHop = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailers",
    "transfer-encoding", "upgrade"};

bool is_hop_by_hop(std::string_view name) {
  return std::ranges::any_of(kHopByHop, [&](std::string_view hop) { return iequals_ascii(name, hop); });
}

// The path part of an origin such as "http://host:port/base" ("/base"), empty when it has none.
std::string origin_path(std::string_view origin) {
  auto scheme = origin.find("://");
  auto slash = origin.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return slash == std::string_view::npos ? std::string{} : std::string(origin.substr(slash));
}

bool has_body(http::verb method, int status) {
  if (method == http::verb::head) return false;
  return !(status < 200 || status == 204 || status == 304);
}

asio::awaitable<void> answer_unreachable(Exchange& exchange, const std::string& reason) {
  std::fprintf(stderr, "orvane: backend request failed: %s\n", reason.c_str());
  Response response{http::status::bad_gateway, exchange.request().version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = kServiceUnreachable;
  co_await exchange.respond(std::move(response));
}

// How often a relay whose client has ended its side looks whether the client is gone for good.
constexpr auto kHalfClosedCheck = std::chrono::milliseconds(100);

// Ends the exchange's watch of the peer when the relay ends, however it ends: the watch calls into the answer,
// which goes before the exchange does.
class WatchGuard {
 public:
  explicit WatchGuard(Exchange& exchange) : exchange_(exchange) {}
  ~WatchGuard() { exchange_.stop_watching(); }
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;

 private:
  Exchange& exchange_;
};

// Passes the body on piece by piece. Stops the transfer as soon as the web view goes away, even while the
// service is silent (an event stream between events). A client that only ended its sending side (as some do
// right after their request) is still reading and gets the whole answer.
// The web view's side is watched by one wait that lasts the whole body; when it fires, the read from the service
// under way is broken off and the loop looks at what happened. So each piece costs one read and one write.
// Both of the relay's clients give their answers this shape (status, headers, next_chunk, try_next_chunk,
// cancel_read).
template <typename Answer>
asio::awaitable<void> relay_body(Exchange& exchange, Answer& answer,
                                 std::optional<Result<std::string>> pending = std::nullopt) {
  WatchGuard guard{exchange};
  exchange.watch_peer([&answer] { answer.cancel_read(); });
  for (;;) {
    if (auto event = exchange.take_peer_event()) {
      switch (*event) {
        case PeerEvent::gone: co_return;
        case PeerEvent::sent_more: break;
        case PeerEvent::half_closed:
          if (co_await exchange.probe_peer()) exchange.watch_for_reset(kHalfClosedCheck);
          if (exchange.failed()) co_return;
          break;
      }
    }
    Result<std::string> chunk;
    if (pending) {
      chunk = std::move(*pending);
      pending.reset();
    } else if (auto ready = answer.try_next_chunk()) {
      chunk = std::move(*ready);
    } else {
      chunk = co_await answer.next_chunk();
      // Broken off by the watch: see what the peer did, then read on.
      if (!chunk && exchange.has_peer_event()) continue;
    }
    if (!chunk) {
      // The service broke off mid-answer: end the web view's connection so that it sees the answer is cut.
      exchange.close_after();
      co_return;
    }
    if (chunk->empty()) {
      co_await exchange.end_stream();
      co_return;
    }
    // When the end has already arrived behind this piece, both go out in one write.
    pending = answer.try_next_chunk();
    bool last = pending && pending->has_value() && (*pending)->empty();
    if (!co_await exchange.send_chunk(*chunk, last)) co_return;
    if (last) co_return;
  }
}

// Passes the service's answer on: the head checked and rewritten, then the body as it arrives.
template <typename Answer>
asio::awaitable<void> relay_answer(Exchange& exchange, Answer& answer) {
  auto relayed = relay_response_headers(answer.headers());
  bool valid = answer.status() >= 100 && answer.status() <= 999 &&
               std::ranges::all_of(relayed.headers, [](const auto& field) {
                 return is_header_name(field.first) && is_header_value(field.second);
               });
  if (!valid) {
    co_await exchange.respond(http::status::bad_gateway);
    co_return;
  }
  auto status = static_cast<unsigned>(answer.status());
  const auto& fields = relayed.headers;

  bool body = has_body(exchange.method(), answer.status());
  if (!body) {
    co_await exchange.begin_stream(status, fields, false);
    co_return;
  }
  // What has arrived with the head goes out with it: a whole small answer in one write with its length, the first
  // piece of a longer one in the same write as the head.
  auto first = answer.try_next_chunk();
  if (first && first->has_value() && !(*first)->empty()) {
    auto rest = answer.try_next_chunk();
    if (rest && rest->has_value() && (*rest)->empty()) {
      co_await exchange.respond(status, fields, **first);
      co_return;
    }
    if (!co_await exchange.begin_stream(status, fields, true, **first)) co_return;
    if (rest) {
      co_await relay_body(exchange, answer, std::move(*rest));
      co_return;
    }
  } else if (first && first->has_value()) {
    // An empty body, already complete.
    co_await exchange.respond(status, fields, {});
    co_return;
  } else if (!co_await exchange.begin_stream(status, fields, true)) {
    co_return;
  } else if (first) {
    co_await relay_body(exchange, answer, std::move(*first));
    co_return;
  }
  co_await relay_body(exchange, answer);
}

}  // namespace

HttpClientOptions relay_client_options() {
  return HttpClientOptions{
      .connect_timeout = std::chrono::seconds(15),
      .total_timeout = std::chrono::milliseconds(0),
      .follow_redirects = false,
  };
}

HeaderList relay_request_headers(const RequestHeader& request) {
  HeaderList headers;
  for (const auto& field : request) {
    std::string_view name = field.name_string();
    std::string_view value = field.value();
    auto is = [&](std::string_view other) { return iequals_ascii(name, other); };
    // Expect belongs to this connection: the local server answers it itself before reading the body.
    if (is_hop_by_hop(name) || is("content-length") || is("host") || is("accept-encoding") || is("expect")) {
      continue;
    }
    if (is("cookie")) {
      if (!is_plain_header_value(value)) continue;
      auto rewritten = cookie_toward_service(value);
      if (is_header_value(rewritten)) headers.emplace_back("cookie", std::move(rewritten));
      continue;
    }
    headers.emplace_back(std::string(name), std::string(value));
  }
  return headers;
}

RelayedHead relay_response_headers(const HeaderList& headers) {
  RelayedHead head;
  bool content_type_seen = false;
  for (const auto& [name, value] : headers) {
    auto is = [&](std::string_view other) { return iequals_ascii(name, other); };
    if (is("content-type") && !content_type_seen) {
      content_type_seen = true;
      head.event_stream = is_plain_header_value(value) && value.find("text/event-stream") != std::string::npos;
    }
    if (is_hop_by_hop(name) || is("content-length") || is("content-encoding")) continue;
    if (is("set-cookie")) {
      if (!is_plain_header_value(value)) continue;
      auto rewritten = set_cookie_toward_web_view(value);
      if (is_header_value(rewritten)) head.headers.emplace_back(name, std::move(rewritten));
      continue;
    }
    head.headers.emplace_back(name, value);
  }
  if (head.event_stream) {
    std::erase_if(head.headers, [](const auto& header) { return iequals_ascii(header.first, "cache-control"); });
    head.headers.emplace_back("Cache-Control", std::string(kEventStreamCache));
  }
  return head;
}

asio::awaitable<void> proxy_api(Exchange& exchange, const AppState& state) {
  std::string_view path_and_query = exchange.target();
  if (path_and_query.empty()) path_and_query = kApiPrefix;
  auto headers = relay_request_headers(exchange.request());
  std::optional<std::string> body;
  if (exchange.method() != http::verb::get && exchange.method() != http::verb::head) {
    auto read = co_await exchange.read_body(kRequestBodyLimit);
    if (!read) {
      exchange.close_after();
      co_await exchange.respond(http::status::payload_too_large);
      co_return;
    }
    body = std::move(*read);
  }

  if (state.service_client) {
    // Built as a named object: GCC 12 destroys a braced temporary passed to a coroutine twice.
    ServiceRequest request{
        .method = std::string(exchange.request().method_string()),
        .target = state.service_client->base_path() + std::string(path_and_query),
        .headers = std::move(headers),
        .body = std::move(body),
    };
    auto sent = co_await state.service_client->send(std::move(request));
    if (!sent) {
      co_await answer_unreachable(exchange, sent.error().message);
      co_return;
    }
    co_await relay_answer(exchange, **sent);
    co_return;
  }

  HttpRequest request{
      .method = std::string(exchange.request().method_string()),
      .url = state.backend_origin + std::string(path_and_query),
      .headers = std::move(headers),
      .body = std::move(body),
      .request_target = std::nullopt,
  };
  // A URL drops its fragment; a target that carries one goes out as it came, in place of the URL's path.
  if (path_and_query.find('#') != std::string_view::npos) {
    request.request_target = origin_path(state.backend_origin) + std::string(path_and_query);
  }
  auto sent = co_await state.http_client->send(std::move(request));
  if (!sent) {
    co_await answer_unreachable(exchange, sent.error().message);
    co_return;
  }
  co_await relay_answer(exchange, **sent);
}

}  // namespace orvane
