/*
 * Exercises HttpClient against a local upstream server whose handler writes raw response bytes, so
 * each test controls exactly what arrives on the wire. Every request runs as a coroutine on a
 * two-thread runtime, and `run` blocks the test thread until it finishes. The tests cover header
 * order and folding, connection reuse, opt-in redirects, failures before any answer, back-pressure
 * from a slow reader, closing the connection when a response is dropped, many concurrent
 * transfers, and routing through a proxy named by the environment.
 */
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/upstream_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

namespace orvane {
namespace {

using testing::UpstreamServer;
using namespace std::chrono_literals;

// co_spawn with use_future hands back a std::future. get() blocks until the coroutine completes
// and rethrows any exception it ended with.
template <typename T>
T run(Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

class HttpClientTest : public ::testing::Test {
 protected:
  Runtime runtime_{2};
  // create() returns a result that is dereferenced directly, so a failure to create the client
  // fails the fixture itself.
  std::shared_ptr<HttpClient> client_ = *HttpClient::create();
};

// The upstream echoes the request body back as the response body and sends two Set-Cookie headers
// around a folded header.
TEST_F(HttpClientTest, KeepsHeadersInOrderAndSendsBodiesAsGiven) {
  UpstreamServer upstream{[](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    connection.write("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Fold: one\r\n two\r\nSet-Cookie: b=2\r\n"
                     "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n" + request.body);
  }};
  auto response = run(runtime_, client_->send({.method = "PATCH",
                                              .url = upstream.origin() + "/x?y=1",
                                              .headers = {{"X-Empty", ""}, {"X-A", "1"}, {"X-A", "2"}},
                                              .body = std::string("payload")}));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ((*response)->status(), 200);
  // Response headers keep their wire order and their repeats. The folded "one\r\n two" arrives
  // joined as "one two".
  EXPECT_EQ((*response)->headers(), (HeaderList{{"Set-Cookie", "a=1"}, {"X-Fold", "one two"}, {"Set-Cookie", "b=2"},
                                                {"Content-Length", "7"}}));
  EXPECT_EQ(run(runtime_, (*response)->read_all(1024)).value(), "payload");

  auto received = upstream.requests().at(0);
  EXPECT_EQ(received.method(), "PATCH");
  EXPECT_EQ(received.target(), "/x?y=1");
  // Repeated request headers are sent once each in order, and an empty value is still sent. The
  // client adds no Content-Type, Accept-Encoding or Cookie of its own.
  EXPECT_EQ(received.header("x-a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(received.header("x-empty"), std::vector<std::string>{""});
  EXPECT_TRUE(received.header("content-type").empty()) << "no form type invented for the body";
  EXPECT_TRUE(received.header("accept-encoding").empty());
  EXPECT_TRUE(received.header("cookie").empty());
}

TEST_F(HttpClientTest, ReusesConnections) {
  UpstreamServer upstream{[](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.write(UpstreamServer::answer(200, "", "ok"));
  }};
  // Each body is read to the end, which frees the connection. Zero finished connections after
  // three requests means a single connection served them all.
  for (int i = 0; i < 3; ++i) {
    auto response = run(runtime_, client_->send({.url = upstream.origin() + "/again"}));
    ASSERT_TRUE(response);
    EXPECT_EQ(run(runtime_, (*response)->read_all(16)).value(), "ok");
  }
  EXPECT_EQ(upstream.requests().size(), 3u);
  EXPECT_EQ(upstream.finished_connections(), 0) << "one connection served all three";
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
  UpstreamServer upstream{[](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    if (request.target() == "/from") {
      connection.write(UpstreamServer::answer(302, "Location: /to\r\n", ""));
    } else {
      connection.write(UpstreamServer::answer(200, "", "arrived"));
    }
  }};
  // By default a 302 is returned to the caller as it is. Only a copy of the options with
  // follow_redirects set goes on to the Location target.
  auto relayed = run(runtime_, client_->send({.url = upstream.origin() + "/from"}));
  ASSERT_TRUE(relayed);
  EXPECT_EQ((*relayed)->status(), 302);

  HttpClientOptions follow = client_->options();
  follow.follow_redirects = true;
  auto followed = run(runtime_, client_->send({.url = upstream.origin() + "/from"}, follow));
  ASSERT_TRUE(followed);
  EXPECT_EQ((*followed)->status(), 200);
  EXPECT_EQ(run(runtime_, (*followed)->read_all(64)).value(), "arrived");
}

TEST_F(HttpClientTest, ReportsFailuresBeforeAnAnswer) {
  UpstreamServer closes{[](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.close();
  }};
  // Each of these must fail before any status arrives, with a non-empty message: an upstream that
  // closes without answering, a refused connection, text that is not a URL, an unsupported scheme,
  // and an empty URL.
  const std::string urls[] = {closes.origin() + "/", "http://127.0.0.1:1/", "not a url", "ftp://127.0.0.1/x", ""};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto response = run(runtime_, client_->send({.url = url}));
    ASSERT_FALSE(response);
    EXPECT_FALSE(response.error().message.empty());
  }
}

TEST_F(HttpClientTest, ASlowReaderPausesTheTransfer) {
  std::atomic<std::size_t> written{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  // The upstream announces 64 MiB and writes it in 64 KiB blocks. It stops early if a write fails.
  UpstreamServer upstream{[&](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    constexpr std::size_t kTotal = 64 * 1024 * 1024;
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    const std::string block(64 * 1024, 'z');
    while (written < kTotal && connection.write(block)) written += block.size();
  }};
  auto response = run(runtime_, client_->send({.url = upstream.origin() + "/big"}));
  ASSERT_TRUE(response);
  auto first = run(runtime_, (*response)->next_chunk());
  ASSERT_TRUE(first && !first->empty());
  // The reader pauses after one chunk. If the client kept reading meanwhile, the counter would
  // approach the full 64 MiB instead of staying under 16 MiB.
  std::this_thread::sleep_for(500ms);
  // Socket buffers and the client's small buffer hold a few megabytes at most; the rest waits at the sender.
  EXPECT_LT(written.load(), 16u * 1024 * 1024);

  std::size_t total = first->size();
  for (;;) {
    auto chunk = run(runtime_, (*response)->next_chunk());
    ASSERT_TRUE(chunk) << chunk.error().message;
    // An empty chunk marks the end of the body. The total must equal the announced 64 MiB.
    if (chunk->empty()) break;
    total += chunk->size();
  }
  EXPECT_EQ(total, 64u * 1024 * 1024);
}

TEST_F(HttpClientTest, DroppingTheAnswerStopsTheTransfer) {
  std::promise<bool> closed;
  UpstreamServer upstream{[&](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    // No Content-Length and an event-stream type: the body stays open, so only the client can end
    // the transfer.
    connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n");
    closed.set_value(connection.wait_closed(5s));
  }};
  auto response = run(runtime_, client_->send({.url = upstream.origin() + "/stream"}));
  ASSERT_TRUE(response);
  EXPECT_EQ(run(runtime_, (*response)->next_chunk()).value(), "data: 1\n\n");
  // Resetting the response pointer drops the answer. The upstream must see its connection close
  // within its own 5 s wait, and the test gives that 3 s.
  response->reset();
  auto result = closed.get_future();
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// Requests started from both runtime threads at once (their contexts in turn), with bodies larger than the client buffers: every one
// completes with exactly its own bytes.
TEST_F(HttpClientTest, CarriesManyTransfersAtOnce) {
  UpstreamServer upstream{[](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    // The path carries the body size. For example, "/1000" gets 1000 bytes of 'a' + 1000 % 26 =
    // 'a' + 12 = 'm'.
    auto size = std::stoul(request.target().substr(1));
    connection.write(UpstreamServer::answer(200, "", std::string(size, static_cast<char>('a' + size % 26))));
  }};
  constexpr std::size_t kTransfers = 48;
  std::vector<std::future<Result<std::string>>> answers;
  for (std::size_t i = 0; i < kTransfers; ++i) {
    // Sizes run from 1000 to 1000 + 47×15013 = 706611 bytes, all below the 1 << 20 (1048576) read
    // limit.
    auto url = upstream.origin() + "/" + std::to_string(1000 + i * 15013);
    answers.push_back(boost::asio::co_spawn(
        runtime_.next_executor(),
        [client = client_, url]() -> boost::asio::awaitable<Result<std::string>> {
          HttpRequest request;
          request.url = url;
          auto response = co_await client->send(std::move(request));
          if (!response) co_return std::unexpected(response.error());
          co_return co_await (*response)->read_all(1 << 20);
        },
        boost::asio::use_future));
  }
  for (std::size_t i = 0; i < kTransfers; ++i) {
    SCOPED_TRACE(i);
    auto body = answers[i].get();
    ASSERT_TRUE(body) << body.error().message;
    std::size_t size = 1000 + i * 15013;
    EXPECT_EQ(*body, std::string(size, static_cast<char>('a' + size % 26)));
  }
}

TEST_F(HttpClientTest, GoesThroughTheProxyTheEnvironmentNames) {
  UpstreamServer proxy{[](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.write(UpstreamServer::answer(200, "", "via proxy"));
  }};
  // ScopedEnv sets the variable for its own lifetime. no_proxy is first cleared, then re-emplaced
  // so the replacement names the target host.
  testing::ScopedEnv http_proxy{"http_proxy", proxy.origin()};
  std::optional<testing::ScopedEnv> no_proxy{std::in_place, "no_proxy", std::nullopt};
  // Through the proxy, the request line carries the absolute URL. A name under ".invalid" never
  // resolves, so only the proxy can answer it.
  auto through = run(runtime_, client_->send({.url = "http://service.invalid/api/x"}));
  no_proxy.emplace("no_proxy", "service.invalid");
  auto direct = run(runtime_, client_->send({.url = "http://service.invalid/api/x"}));

  ASSERT_TRUE(through) << through.error().message;
  EXPECT_EQ(run(runtime_, (*through)->read_all(64)).value(), "via proxy");
  EXPECT_EQ(proxy.requests().at(0).target(), "http://service.invalid/api/x");
  // With no_proxy naming the host, the client goes direct and fails to resolve, and the proxy
  // still holds just the one request.
  EXPECT_FALSE(direct) << "no_proxy sends it straight to a host that does not resolve";
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace orvane
