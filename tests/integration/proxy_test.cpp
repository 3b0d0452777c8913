/*
 * Integration tests that start the local server in-process, point it at a scripted upstream HTTP
 * service, and check what the relay does to requests and answers on the wire. Each ProxyTest case
 * calls start or start_with_backend before it sends anything. That call builds the UI state,
 * resolves the backend origin, and records the bound port and the Host value that later requests
 * use. The upstream script runs once per request, and the requests it records are what most
 * assertions inspect. RawClient reads answers piece by piece, so a test can work in step with a
 * script that blocks on a latch, promise or condition variable until the client has seen some
 * part. TlsService and the final exit test stand apart from the fixture.
 */
#include "agent_setup/agent_manager.hpp"
#include "base/embedded_bundle.hpp"
#include "server/local_server.hpp"
#include "support/fake_app.hpp"
#include "support/http_probe.hpp"
#include "support/scoped_env.hpp"
#include "support/upstream_server.hpp"
#include "updates/ui_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <cstdlib>
#include <future>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace orvane {
namespace {

using testing::request_text;
using testing::send_raw;
using testing::UpstreamServer;
using namespace std::chrono_literals;

// A loopback connection to the local server read a piece at a time, for answers that are still streaming.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // close sets the descriptor to -1, so an explicit close followed by the destructor does not
  // close the same number twice.
  ~RawClient() { close(); }
  // MSG_NOSIGNAL makes a write to a connection the server has already closed return an error,
  // rather than raise SIGPIPE and end the whole test process.
  void send(std::string_view bytes) { ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until the text received so far contains `marker`; false when it does not arrive in time.
  bool read_until(std::string_view marker, std::chrono::milliseconds limit) {
    // One deadline covers every poll in the loop, so several short waits together still stay
    // within limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    char scratch[65536];
    // Only the bytes that arrived since the last look are searched (with enough before them for a marker that
    // straddles two reads), so that long answers are read in linear time.
    std::size_t searched = 0;
    // received_ keeps everything read so far, also across calls, so a marker that came in during
    // an earlier call is found at once.
    while (received_.find(marker, searched) == std::string::npos) {
      // The search restarts marker.size() - 1 bytes before the end. For example, with 100 bytes
      // held and the 7-byte marker "data: 1", the next search starts at 94, so a marker whose
      // first six bytes are already in bytes 94 to 99 is still found once its last byte arrives.
      searched = received_.size() >= marker.size() ? received_.size() - marker.size() + 1 : 0;
      // The time left is recomputed on every pass. A poll that wakes with nothing to read
      // therefore shortens the next wait rather than restarting it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watch{descriptor_, POLLIN, 0};
      // A timeout or failed poll goes back to the loop test, which ends the wait through the
      // deadline check.
      if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
      auto count = ::recv(descriptor_, scratch, sizeof scratch, 0);
      // Zero means the peer closed and a negative count means an error; either way nothing more
      // can arrive, so the wait ends here rather than at the deadline.
      if (count <= 0) return received_.find(marker) != std::string::npos;
      received_.append(scratch, static_cast<std::size_t>(count));
    }
    return true;
  }
  // True when the server closes the connection within the time.
  bool closed_within(std::chrono::milliseconds limit) {
    // Bytes that arrive while waiting for the close are kept in received_, so a test can still
    // check what came before the connection ended.
    char scratch[4096];
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls in 50 ms slices until the deadline. A connection that keeps sending data without
    // closing returns false.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd watch{descriptor_, POLLIN, 0};
      if (::poll(&watch, 1, 50) <= 0) continue;
      auto count = ::recv(descriptor_, scratch, sizeof scratch, 0);
      // An orderly close (zero) and a reset (error) both count as closed.
      if (count <= 0) return true;
      received_.append(scratch, static_cast<std::size_t>(count));
    }
    return false;
  }
  void close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
  }
  // Ends the sending side only; the connection stays open for the answer.
  void finish_sending() { ::shutdown(descriptor_, SHUT_WR); }
  // The accumulated text is never cleared, so it holds the whole exchange on this connection,
  // request answers included.
  const std::string& received() const { return received_; }

 private:
  // -1 once closed.
  int descriptor_;
  std::string received_;
};


// Fixture for the relay tests. It owns the bundle the local server serves, the fake application,
// the scripted upstream and the UI state, and keeps the port and Host value of the server that was
// started last.
class ProxyTest : public ::testing::Test {
 protected:
  // origin_suffix is appended to the upstream's origin; std::nullopt passes no origin at all, so
  // backend_origin_from receives nothing and the built-in default applies.
  void start(UpstreamServer::Script script, std::optional<std::string> origin_suffix = "/",
             LocalServerOptions options = {.preferred_port = 0}) {
    upstream_ = std::make_unique<UpstreamServer>(std::move(script));
    std::optional<std::string> origin;
    if (origin_suffix) origin = upstream_->origin() + *origin_suffix;
    start_with_backend(origin, options);
  }
  // Each call makes a new UiState and a new local server, then overwrites port_ and host_. Tests
  // that loop over cases therefore send each case to the server started for it.
  void start_with_backend(std::optional<std::string> origin, LocalServerOptions options = {.preferred_port = 0}) {
    ui_state_ = std::make_shared<UiState>(app_, std::nullopt, 0, std::nullopt);
    // The origin goes through the same rule as the environment variable (absent: the built-in default).
    options.backend_origin = backend_origin_from(origin);
    // start_local_server_blocking returns once the server has its port or has failed; its error
    // carries a message for the assertion.
    auto started = start_local_server_blocking(app_.runtime(), app_, ui_state_, AgentManager::create(app_, ""),
                                               options);
    // A fatal assertion inside this helper returns only from the helper, so the calling test goes
    // on running after it.
    ASSERT_TRUE(started) << started.error().message;
    port_ = started->port;
    // Every request in these tests sends this as its Host value.
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  // image_ is declared before app_, so the bundle exists when app_ is constructed from it; members
  // are initialised in declaration order.
  BundleImage image_ = *BundleImage::compress(std::vector<BundleImage::File>{{"/index.html", "<!doctype html>"}});
  testing::FakeApp app_{image_.bundle()};
  std::unique_ptr<UpstreamServer> upstream_;
  std::shared_ptr<UiState> ui_state_;
  std::uint16_t port_ = 0;
  std::string host_;
};

// The script echoes the method and target in the body, so each answer shows which request the
// service received.
TEST_F(ProxyTest, RelaysMethodsTargetsAndBodies) {
  start([](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    connection.write(UpstreamServer::answer(200, "Content-Type: text/plain\r\n", request.method() + " " + request.target()));
  });
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // The cases cover requests with and without a body, a method outside the common set, an encoded
  // query, and a body of 70000 bytes that the relay must pass on whole.
  const Case cases[] = {
      {"GET", "/api/me?x=1", ""},
      {"GET", "/api", ""},
      {"OPTIONS", "/api/v1/projects", ""},
      {"DELETE", "/api/v1/projects/7", ""},
      {"PURGE", "/api/v1/cache", ""},
      {"POST", "/api/v1/auth/login?next=%2Fdashboard", R"({"email":"a@b.c"})"},
      {"PUT", "/api/v1/x", std::string(70000, 'b')},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.target);
    // Every method but GET announces a length, even a length of 0 for an empty body.
    auto extra = c.method == "GET" ? std::string{} : "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    auto answer = send_raw(port_, request_text(c.method, c.target, host_, extra) + c.body);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, c.method + " " + c.target);
    // The upstream's record grows across iterations, so case i is the (i+1)th request it has
    // received.
    ASSERT_TRUE(upstream_->wait_for_requests(i + 1, 2s));
    auto received = upstream_->requests().at(i);
    EXPECT_EQ(received.body, c.body);
    // The service is sent its own address as Host, not the local server's address that the client
    // used.
    EXPECT_EQ(received.header("host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(upstream_->port())});
  }
}

TEST_F(ProxyTest, RewritesHeadersBothWays) {
  start([](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.write(
        "HTTP/1.1 201 Created\r\n"
        "Content-Type: application/json\r\n"
        "X-Repeated: one\r\n"
        "X-Repeated: two\r\n"
        "Set-Cookie: __Host-orvane_session=abc; Path=/; Secure; HttpOnly; SameSite=None\r\n"
        "Set-Cookie: __Secure-refresh=r1; Path=/; Domain=api.example; Secure; HttpOnly; SameSite=None\r\n"
        "Set-Cookie: theme=dark; SameSite=Strict; Partitioned\r\n"
        "Keep-Alive: timeout=5\r\n"
        "Content-Encoding: identity\r\n"
        "Content-Length: 2\r\n\r\n{}");
  });
  // The request sends repeated fields, encoding negotiation, TE, and two Cookie lines whose names
  // carry the local prefixes.
  auto answer = send_raw(port_, request_text("GET", "/api/v1/auth/me", host_,
                                             "X-Multi: a\r\nX-Multi: b\r\nAccept-Encoding: gzip, br\r\n"
                                             "TE: trailers\r\nCookie: orvane_host__sid=s1; theme=dark\r\n"
                                             "Cookie: orvane_secure__refresh=r1;\r\n"));
  ASSERT_TRUE(upstream_->wait_for_requests(1, 2s));
  auto request = upstream_->requests().front();
  // Repeated request fields reach the service as separate fields, in their order.
  EXPECT_EQ(request.header("x-multi"), (std::vector<std::string>{"a", "b"}));
  // The local prefixes orvane_host__ and orvane_secure__ are turned back into __Host- and
  // __Secure-. Each Cookie line stays a line of its own, and the trailing "; " is passed on as
  // sent.
  EXPECT_EQ(request.header("cookie"), (std::vector<std::string>{"__Host-sid=s1; theme=dark", "__Secure-refresh=r1; "}));
  // Accept-Encoding and TE are removed before the request is relayed.
  EXPECT_TRUE(request.header("accept-encoding").empty());
  EXPECT_TRUE(request.header("te").empty());

  EXPECT_EQ(answer.status, 201u);
  EXPECT_EQ(answer.body, "{}");
  std::vector<std::string> repeated, cookies;
  for (const auto& field : answer.headers) {
    if (field.name_string() == "X-Repeated") repeated.emplace_back(field.value());
    if (field.name_string() == "Set-Cookie") cookies.emplace_back(field.value());
  }
  EXPECT_EQ(repeated, (std::vector<std::string>{"one", "two"}));
  // In answers, __Host- and __Secure- cookie names get the local prefixes. Secure and Domain are
  // dropped, SameSite=None becomes Lax and Partitioned is dropped, while an explicit
  // SameSite=Strict is kept.
  EXPECT_EQ(cookies, (std::vector<std::string>{"orvane_host__orvane_session=abc; Path=/; HttpOnly; SameSite=Lax",
                                               "orvane_secure__refresh=r1; Path=/; HttpOnly; SameSite=Lax",
                                               "theme=dark; SameSite=Strict"}));
  // Keep-Alive and Content-Encoding are removed from the answer; the repeated X-Repeated fields
  // stay in order.
  EXPECT_EQ(answer.headers.count("keep-alive"), 0u);
  EXPECT_EQ(answer.headers.count("content-encoding"), 0u);
}

// A Cookie line with bytes above 0x7F is left out whole; the other Cookie line on the same request
// still goes through.
TEST_F(ProxyTest, DropsACookieHeaderWithBytesOutsideAscii) {
  start([](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.write(UpstreamServer::answer(204, "", ""));
  });
  send_raw(port_, request_text("GET", "/api/x", host_, "Cookie: orvane_host__sid=\xC3\xA9\r\nCookie: ok=1\r\n"));
  ASSERT_TRUE(upstream_->wait_for_requests(1, 2s));
  EXPECT_EQ(upstream_->requests().front().header("cookie"), std::vector<std::string>{"ok=1"});
}

TEST_F(ProxyTest, RefusesOversizedBodiesWithoutCallingTheService) {
  start([](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.write(UpstreamServer::answer(200, "", "ok"));
  });
  // The announced length is one byte over 100 MiB, and only three body bytes follow. The refusal
  // therefore rests on the announced size alone, before any body is read.
  auto answer = send_raw(port_, request_text("POST", "/api/v1/upload", host_, "Content-Length: 104857601\r\n") + "abc");
  EXPECT_EQ(answer.status, 413u);
  EXPECT_EQ(answer.body, "");
  // Closing after the 413 keeps the body bytes that were never read from being parsed as a next
  // request on the same connection.
  EXPECT_TRUE(answer.closed);
  // 300 ms is the grace period in which a relayed request would have shown up at the service.
  EXPECT_FALSE(upstream_->wait_for_requests(1, 300ms));
}

TEST_F(ProxyTest, RelaysRedirectsAndErrorsUnchanged) {
  start([](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    // One target gets a redirect and every other target gets a JSON error, so a single script
    // serves both checks.
    if (request.target() == "/api/redirect") {
      connection.write(UpstreamServer::answer(302, "Location: https://elsewhere.example/next?a=1\r\n", ""));
    } else {
      connection.write(UpstreamServer::answer(
          401, "Content-Type: application/json\r\n", R"({"error":{"code":"UNAUTHENTICATED","message":"Sign in"}})"));
    }
  });
  auto redirect = send_raw(port_, request_text("GET", "/api/redirect", host_));
  EXPECT_EQ(redirect.status, 302u);
  // The relay does not follow the redirect; the Location value reaches the client unchanged.
  EXPECT_EQ(redirect.headers["location"], "https://elsewhere.example/next?a=1");
  auto error = send_raw(port_, request_text("GET", "/api/v1/auth/me", host_));
  EXPECT_EQ(error.status, 401u);
  EXPECT_EQ(error.body, R"({"error":{"code":"UNAUTHENTICATED","message":"Sign in"}})");
}

TEST_F(ProxyTest, AnswersWithTheSentenceWhenTheServiceIsUnreachable) {
  // A port nothing listens on: bind one, then close it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The address is zeroed, so port 0 asks the system for any free loopback port. getsockname then
  // reads back the port that was chosen, and closing the socket leaves nothing listening there.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  start_with_backend("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");

  ::testing::internal::CaptureStderr();
  auto first = send_raw(port_, request_text("GET", "/api/v1/projects", host_));
  auto second = send_raw(port_, request_text("POST", "/api/v1/projects", host_, "Content-Length: 2\r\n") + "{}");
  auto errors = ::testing::internal::GetCapturedStderr();
  // The two requests, a GET and a POST with a body, both get the fixed plain-text sentence as a
  // 502.
  for (const auto& answer : {first, second}) {
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(answer.body, "The Orvane service is unreachable. Check your connection.");
    EXPECT_EQ(answer.headers["content-type"], "text/plain; charset=utf-8");
  }
  std::size_t lines = 0;
  // Each relayed failure writes one line with this prefix, so two requests give two matches.
  // Moving `at` one past each match keeps the search going forward.
  for (std::size_t at = 0; (at = errors.find("orvane: backend request failed: ", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << errors;
}

TEST_F(ProxyTest, AnEmptyBackendSettingFailsEveryRelay) {
  // An empty string is an origin that is present, unlike std::nullopt, so the default does not
  // apply and every relay fails with a logged reason.
  start_with_backend("");
  ::testing::internal::CaptureStderr();
  auto answer = send_raw(port_, request_text("GET", "/api/v1/projects", host_));
  auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.status, 502u);
  EXPECT_TRUE(errors.starts_with("orvane: backend request failed: ")) << errors;
}

TEST_F(ProxyTest, StreamsEventsAsTheyAreProduced) {
  std::latch first_read{1};
  // The latch keeps the script from producing its second event until the test has read the first
  // one.
  start([&](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: private\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    // The chunk size is hex: 0x16 = 22 bytes, which is "event: ready\n" (13) + "data: 1\n" (8) +
    // "\n" (1).
    connection.write("16\r\nevent: ready\ndata: 1\n\n\r\n");
    // The second event is produced only after the client has seen the first: nothing may wait for more.
    first_read.wait();
    connection.write("16\r\nevent: delta\ndata: 2\n\n\r\n0\r\n\r\n");
  });
  RawClient client{port_};
  client.send(request_text("GET", "/api/v1/projects/p1/events/stream", host_));
  ASSERT_TRUE(client.read_until("data: 1", 3s)) << client.received();
  // The service's Cache-Control is replaced: "no-cache, no-transform" comes out, and "private" is
  // gone.
  EXPECT_NE(client.received().find("Cache-Control: no-cache, no-transform"), std::string::npos) << client.received();
  EXPECT_EQ(client.received().find("private"), std::string::npos);
  // data: 2 cannot have arrived yet, because the script is still held by the latch. Seeing data: 1
  // here proves that the relay did not wait for more before writing.
  EXPECT_EQ(client.received().find("data: 2"), std::string::npos);
  first_read.count_down();
  // The terminating chunk shows that the stream ends cleanly once the script finishes.
  EXPECT_TRUE(client.read_until("0\r\n\r\n", 3s)) << client.received();
  EXPECT_NE(client.received().find("data: 2"), std::string::npos);
}

TEST_F(ProxyTest, StopsTheServiceTransferWhenTheWebViewLeaves) {
  // A web view that half-closes first is found gone by the byte the relay sends to find out (answered with a
  // reset, since the byte is never read). Both of the relay's clients are stopped the same way.
  struct Case {
    std::string name;
    bool half_close_first;
    bool through_proxy;
  };
  // The four cases combine a plain close or a half-close followed by a close with a direct or a
  // proxied connection to the service.
  for (const auto& c : {Case{"closes", false, false}, Case{"half-closes, then closes", true, false},
                        Case{"closes, through a proxy", false, true},
                        Case{"half-closes, then closes, through a proxy", true, true}}) {
    SCOPED_TRACE(c.name);
    // The script fulfils the promise with whether its own connection was closed within 5 s after
    // the last event.
    std::promise<bool> upstream_saw_close;
    // Several events before the silence, so that the relay is between reads of a long body when the web view goes.
    upstream_ = std::make_unique<UpstreamServer>([&](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
      connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 3; ++i) {
        // Chunk size 9 is "event: a\n" exactly; the 20 ms pauses spread the events out so the
        // relay reads the body in several pieces.
        connection.write("9\r\nevent: a\n\r\n");
        std::this_thread::sleep_for(20ms);
      }
      // 0xe = 14 bytes: "event: ready\n" (13) plus the blank line (1).
      connection.write("e\r\nevent: ready\n\n\r\n");
      upstream_saw_close.set_value(connection.wait_closed(5s));
    });
    std::optional<testing::ScopedEnv> proxy;
    std::optional<testing::ScopedEnv> no_proxy;
    // The upstream acts as the proxy. no_proxy is cleared so nothing bypasses it, and the .invalid
    // name can only be reached by way of the proxy.
    if (c.through_proxy) {
      proxy.emplace("http_proxy", upstream_->origin());
      no_proxy.emplace("no_proxy", std::nullopt);
      start_with_backend("http://service.invalid");
    } else {
      start_with_backend(upstream_->origin() + "/");
    }
    auto closed = upstream_saw_close.get_future();
    RawClient client{port_};
    client.send(request_text("GET", "/api/v1/projects/p1/events/stream", host_));
    ASSERT_TRUE(client.read_until("event: ready", 3s));
    if (c.half_close_first) {
      client.finish_sending();
      // The pause gives the relay time to act on the half-close before the full close follows.
      std::this_thread::sleep_for(200ms);
    }
    auto left = std::chrono::steady_clock::now();
    client.close();
    ASSERT_EQ(closed.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
    // The service's transfer must end within a second of the web view leaving.
    EXPECT_LT(std::chrono::steady_clock::now() - left, 1s);
    // The upstream is reset before the next case. The ScopedEnv values go at the end of the
    // iteration and put the environment back as it was.
    upstream_.reset();
  }
}

TEST_F(ProxyTest, EndsTheConnectionWhenTheServiceBreaksOffMidBody) {
  start([](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    // The head announces 100000 bytes, but only 1000 follow before the script closes the
    // connection.
    connection.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n");
    connection.write(std::string(1000, 'x'));
    connection.close();
  });
  RawClient client{port_};
  client.send(request_text("GET", "/api/v1/export", host_));
  // The relay must end the client's connection rather than leave it waiting for the rest.
  EXPECT_TRUE(client.closed_within(3s));
  EXPECT_NE(client.received().find("200 OK"), std::string::npos);
  EXPECT_EQ(client.received().find("0\r\n\r\n"), std::string::npos) << "the cut answer must not look complete";
}

TEST_F(ProxyTest, RefusesRequestsThatTryToSmuggle) {
  start([](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.write(UpstreamServer::answer(200, "", "ok"));
  });
  const std::string host = "Host: " + host_ + "\r\n";
  // The four attempts are: a length together with chunked coding that hides a second request; two
  // different lengths; Transfer-Encoding folded onto the previous field's line; and chunked after
  // another coding.
  const std::string attempts[] = {
      "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /api/y HTTP/1.1\r\n" + host + "\r\n",
      "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 4\r\nContent-Length: 40\r\n\r\nabcd",
      "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 4\r\nX-Folded: a\r\n Transfer-Encoding: chunked\r\n\r\nabcd",
      "POST /api/x HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
  };
  for (const auto& bytes : attempts) {
    SCOPED_TRACE(bytes);
    auto answer = send_raw(port_, bytes, {.half_close = true});
    // Each attempt is refused with 400 on its own connection.
    EXPECT_EQ(answer.status, 400u);
  }
  // Not even the hidden GET /api/y reaches the service.
  EXPECT_FALSE(upstream_->wait_for_requests(1, 300ms)) << "nothing reached the service";
}

// An answer that is complete by the time the relay writes goes out whole with its length; one still arriving is
// streamed chunked. Either way the body is the service's, and the connection stays usable.
TEST_F(ProxyTest, FramesWholeAnswersByLengthAndStreamsTheRest) {
  std::latch more{1};
  start([&](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    auto target = request.target();
    // The targets pick a whole JSON answer, an empty 200, a 204 with no body, or, for anything
    // else, a chunked answer whose second part waits for the latch.
    if (target == "/api/whole") {
      connection.write(UpstreamServer::answer(200, "Content-Type: application/json\r\n", R"({"ok":true})"));
    } else if (target == "/api/empty") {
      connection.write(UpstreamServer::answer(200, "X-Empty: 1\r\n", ""));
    } else if (target == "/api/no-content") {
      connection.write("HTTP/1.1 204 No Content\r\nX-Done: 1\r\n\r\n");
    } else {
      connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst-\r\n");
      more.wait();
      connection.write("6\r\nsecond\r\n0\r\n\r\n");
    }
  });
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;
    std::string content_length;  // empty: none
    bool chunked;
  };
  const std::string host_line = "Host: " + host_ + "\r\n";
  // "11" is the length of {"ok":true}. HEAD gets neither a body nor a length, HTTP/1.0 still gets
  // a length, an empty 200 gets "0", and the 204 gets no length.
  const Case cases[] = {
      {"whole", request_text("GET", "/api/whole", host_), 200, R"({"ok":true})", "11", false},
      {"whole, HEAD", request_text("HEAD", "/api/whole", host_), 200, "", "", false},
      {"whole, HTTP/1.0", "GET /api/whole HTTP/1.0\r\n" + host_line + "\r\n", 200, R"({"ok":true})", "11", false},
      {"empty", request_text("GET", "/api/empty", host_), 200, "", "0", false},
      {"no content", request_text("GET", "/api/no-content", host_), 204, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second request behind the first shows that the first answer's framing ends where it should.
    auto answer = send_raw(port_, c.request + request_text("GET", "/api/whole", host_, "Connection: close\r\n"),
                           {.head = c.request.starts_with("HEAD")});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // A field that is missing reads as an empty string, which is how the cases write "no
    // Content-Length".
    EXPECT_EQ(std::string(answer.headers["content-length"]), c.content_length);
    // Whole answers are never sent with chunked coding.
    EXPECT_EQ(answer.headers.count("transfer-encoding"), 0u);
  }

  RawClient client{port_};
  client.send(request_text("GET", "/api/parts", host_));
  ASSERT_TRUE(client.read_until("first-", 3s)) << client.received();
  // The /api/parts answer is still arriving when the relay writes, so its head announces chunked
  // coding.
  EXPECT_NE(client.received().find("Transfer-Encoding: chunked"), std::string::npos) << client.received();
  more.count_down();
  ASSERT_TRUE(client.read_until("0\r\n\r\n", 3s)) << client.received();
  // The leading CRLF ends the head. The chunks then follow as the service framed them, with the
  // terminator last.
  EXPECT_TRUE(client.received().ends_with("\r\n6\r\nfirst-\r\n6\r\nsecond\r\n0\r\n\r\n")) << client.received();
}

// A streamed answer's head carries the service's fields exactly in the order they came, as a whole answer's does,
// followed by the framing of the web view's connection.
TEST_F(ProxyTest, StreamedAnswersKeepTheOrderOfTheServicesFields) {
  // The end of each answer waits until the test has seen its head, so that the answer is streamed.
  std::mutex mutex;
  std::condition_variable seen;
  // heads_seen counts heads the test has read and ended counts answers the script has finished. An
  // answer may end only when more heads have been seen than answers ended, so the Nth answer ends
  // only after the Nth head was read.
  int heads_seen = 0;
  int ended = 0;
  start([&](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.write("HTTP/1.1 200 OK\r\nLink: <a>\r\nX-Between: 1\r\nLink: <b>\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nfirst\r\n");
    {
      std::unique_lock lock(mutex);
      // The 5 s cap keeps a read that failed from leaving the script blocked for ever.
      seen.wait_for(lock, 5s, [&] { return heads_seen > ended; });
      ++ended;
    }
    connection.write("0\r\n\r\n");
  });
  const std::string fields = "Link: <a>\r\nX-Between: 1\r\nLink: <b>\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string head;
  };
  // HTTP/1.1 answers get the relay's chunked framing after the service's fields, and "Connection:
  // close" comes before it when the client asked for that. HTTP/1.0 gets the body bare, ended by
  // the close. HEAD gets the head alone.
  const Case cases[] = {
      {"HTTP/1.1", request_text("GET", "/api/s", host_),
       "HTTP/1.1 200 OK\r\n" + fields + "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst"},
      {"HTTP/1.1, closing", request_text("GET", "/api/s", host_, "Connection: close\r\n"),
       "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst"},
      {"HTTP/1.0", "GET /api/s HTTP/1.0\r\nHost: " + host_ + "\r\n\r\n", "HTTP/1.0 200 OK\r\n" + fields + "\r\nfirst"},
      {"HEAD", request_text("HEAD", "/api/s", host_), "HTTP/1.1 200 OK\r\n" + fields + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client{port_};
    client.send(c.request);
    // The head is counted whether or not it arrived, so the script is never left waiting for it.
    bool arrived = client.read_until(c.head, 3s);
    {
      std::lock_guard lock(mutex);
      ++heads_seen;
    }
    // notify_all comes after the lock is released, so the woken script does not at once block on
    // the mutex.
    seen.notify_all();
    EXPECT_TRUE(arrived) << client.received();
    EXPECT_TRUE(client.received().starts_with(c.head)) << client.received();
  }
}

// A reader that pauses while a large answer is under way gets all of it once it reads again.
TEST_F(ProxyTest, AReaderThatPausesGetsEveryByte) {
  // 24 MiB, so the answer cannot fit in the socket buffers while the reader pauses.
  constexpr std::size_t kSize = 24 * 1024 * 1024;
  start([&](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(kSize) + "\r\n\r\n");
    const std::string piece(64 * 1024, 'x');
    // write returns false once the connection is closed, which ends the loop early; otherwise it
    // runs until kSize bytes are sent.
    for (std::size_t sent = 0; sent < kSize && connection.write(piece); sent += piece.size()) {
    }
  });
  RawClient client{port_};
  client.send(request_text("GET", "/api/download", host_));
  // The pause lets the buffers fill, so the relay has to hold back until the client reads again.
  std::this_thread::sleep_for(500ms);
  // The service sent a length, but the answer was still arriving, so the relay sends it chunked
  // and "\r\n0\r\n\r\n" ends it.
  ASSERT_TRUE(client.read_until("\r\n0\r\n\r\n", 20s)) << client.received().size();
  const auto& received = client.received();
  auto body_start = received.find("\r\n\r\n");
  ASSERT_NE(body_start, std::string::npos);
  // Undo the chunk framing.
  std::string body;
  // `at` points at a size line. For "6\r\nfirst-\r\n" at 0, line_end is 1 and size is 6; the data
  // is taken from 3, and the next size line starts at 1+2+6+2 = 11.
  for (std::size_t at = body_start + 4;;) {
    auto line_end = received.find("\r\n", at);
    ASSERT_NE(line_end, std::string::npos);
    // Chunk sizes are hexadecimal; std::stoul throws if the line is not a number.
    auto size = std::stoul(received.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    body.append(received, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  EXPECT_EQ(body.size(), kSize);
  EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
}

TEST_F(ProxyTest, SendsTheTargetExactlyAsReceived) {
  start([](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.write(UpstreamServer::answer(204, "", ""));
  });
  // The targets hold dot segments, encoded dots, doubled slashes and a fragment. The relay must
  // not normalise any of them.
  const std::string targets[] = {
      "/api/../admin/secret",
      "/api/./v1/./projects",
      "/api/v1/x/..",
      "/api/v1/%2e%2e/%2E/x?next=/../y",
      "/api//double//slash",
      "/api/v1/x?a=1#frag",
  };
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(send_raw(port_, request_text("GET", targets[i], host_)).status, 204u);
    ASSERT_TRUE(upstream_->wait_for_requests(i + 1, 2s));
    // The service receives each target byte for byte as the client sent it.
    EXPECT_EQ(upstream_->requests().at(i).target(), targets[i]);
  }
}

TEST_F(ProxyTest, WaitsForTheServiceWithoutALimitButNotForASlowReader) {
  // Every write to the client has 300 ms; the service takes longer than that to answer, which is its right.
  std::promise<bool> upstream_saw_close;
  start(
      [&](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
        if (request.target() == "/api/slow") {
          // 900 ms is three times the 300 ms write timeout, which shows that the timeout covers
          // writes to the client and not the wait for the service.
          std::this_thread::sleep_for(900ms);
          connection.write(UpstreamServer::answer(200, "Content-Type: text/plain\r\n", "worth the wait"));
          return;
        }
        // A large answer for a client that reads nothing: the relay must give up on it and stop the transfer.
        connection.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1073741824\r\n\r\n");
        const std::string piece(64 * 1024, 'x');
        auto deadline = std::chrono::steady_clock::now() + 10s;
        bool open = true;
        while (open && std::chrono::steady_clock::now() < deadline) open = connection.write(piece);
        upstream_saw_close.set_value(!open);
      },
      "/", {.preferred_port = 0, .session = {.write_timeout = 300ms}});

  auto slow = send_raw(port_, request_text("GET", "/api/slow", host_));
  EXPECT_EQ(slow.status, 200u);
  EXPECT_EQ(slow.body, "worth the wait");

  auto closed = upstream_saw_close.get_future();
  // This client sends its request and never reads, so the relay's writes to it stall.
  RawClient stalled{port_};
  stalled.send(request_text("GET", "/api/download", host_));
  ASSERT_EQ(closed.wait_for(8s), std::future_status::ready);
  EXPECT_TRUE(closed.get()) << "the transfer to a client that stopped reading was stopped";
}

TEST_F(ProxyTest, KeepsRelayingToAClientThatOnlyEndedItsSendingSide) {
  start([](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    std::this_thread::sleep_for(200ms);
    connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst-\r\n");
    std::this_thread::sleep_for(300ms);
    connection.write("6\r\nsecond\r\n0\r\n\r\n");
  });
  struct Case {
    std::string version;
    std::string body_end;  // how the complete answer ends on the wire
  };
  // HTTP/1.1 keeps the chunked framing, so the answer ends with the terminator. HTTP/1.0 gets the
  // bare body, so it ends with the text itself.
  for (const auto& c : {Case{"HTTP/1.1", "second\r\n0\r\n\r\n"}, Case{"HTTP/1.0", "first-second"}}) {
    SCOPED_TRACE(c.version);
    RawClient client{port_};
    client.send("GET /api/v1/report " + c.version + "\r\nHost: " + host_ + "\r\n\r\n");
    // The request is complete before the sending side ends, so the relay must still answer in full
    // over the half-open connection.
    client.finish_sending();
    // After the answer the server closes, since this client can send nothing more.
    EXPECT_TRUE(client.closed_within(3s));
    EXPECT_TRUE(client.received().ends_with(c.body_end)) << client.received();
  }
}

TEST_F(ProxyTest, AnswersExpectContinueItselfAndDoesNotForwardIt) {
  start([](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    connection.write(UpstreamServer::answer(200, "", request.body));
  });
  RawClient client{port_};
  client.send(request_text("POST", "/api/v1/upload", host_, "Expect: 100-continue\r\nContent-Length: 5\r\n"));
  // The server sends 100 Continue itself, before the body is sent.
  ASSERT_TRUE(client.read_until("HTTP/1.1 100 Continue\r\n\r\n", 1s)) << client.received();
  client.send("hello");
  ASSERT_TRUE(client.read_until("hello", 2s)) << client.received();
  EXPECT_NE(client.received().find("HTTP/1.1 200 OK"), std::string::npos);
  ASSERT_TRUE(upstream_->wait_for_requests(1, 2s));
  // Expect is removed before the request is relayed.
  EXPECT_TRUE(upstream_->requests().front().header("expect").empty());

  // A body refused on its announced size is not asked for.
  auto refused = send_raw(port_, request_text("POST", "/api/v1/upload", host_,
                                              "Expect: 100-continue\r\nContent-Length: 104857601\r\n"));
  EXPECT_EQ(refused.status, 413u);
  // The oversized upload is refused on its announced length alone, and the service's count stays
  // at the single earlier request.
  EXPECT_EQ(upstream_->requests().size(), 1u);
}

// Descriptors this process has open right now.
std::size_t open_descriptors() {
  // Counts the entries of /proc/self/fd on Linux, which include the descriptor the iteration
  // itself holds open.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(ProxyTest, KeepsServingTheWebViewUnderAFloodOfUnfinishedRequests) {
  // The process gets room for 300 more descriptors, so that a flood of 2000 connections would exhaust them.
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  // The soft limit cannot be raised above the hard limit, so the smaller of the two is used.
  lowered.rlim_cur = std::min<rlim_t>(original.rlim_max, open_descriptors() + 300);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  pid_t flooder = -1;
  // Kills and reaps the flooding child and restores the descriptor limit on every way out of the
  // test, including a failed ASSERT.
  struct Restore {
    rlimit& limit;
    pid_t& child;
    ~Restore() {
      if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{original, flooder};

  std::promise<void> flood_over;
  // A shared future can be copied into the upstream script, which may run on another thread.
  auto flooded = flood_over.get_future().share();
  // Lets the upstream's stream end even when an assertion leaves the test early.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { (*this)(); }
  } release_stream{flood_over};
  // The event stream waits on flooded, so it stays open for the whole flood; /api/v1/me answers at
  // once.
  start([flooded](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    if (request.target() == "/api/v1/me") {
      connection.write(UpstreamServer::answer(200, "", "me"));
      return;
    }
    connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    connection.write("e\r\nevent: ready\n\n\r\n");
    flooded.wait();
    connection.write("e\r\nevent: later\n\n\r\n0\r\n\r\n");
  });
  RawClient stream{port_};
  stream.send(request_text("GET", "/api/v1/projects/p1/events/stream", host_));
  ASSERT_TRUE(stream.read_until("event: ready", 3s));

  // Another process opens 2000 connections, each with a request it never finishes.
  const std::string unfinished = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-Waiting: ";
  // The child writes one byte to the pipe once all its connections are open; the parent waits on
  // the read end.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Copied to a local before fork, so the child needs nothing but its own stack.
  const auto port = port_;
  flooder = ::fork();
  ASSERT_GE(flooder, 0);
  if (flooder == 0) {
    // Only system calls from here on: the child of a threaded process.
    rlimit own = original;
    // The child raises its own soft limit to the hard limit so it can hold 2000 sockets, while the
    // parent keeps the lowered limit.
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A 2 s send timeout keeps a blocked send from stalling the child.
    timeval patience{2, 0};
    for (int i = 0; i < 2000; ++i) {
      int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
      if (descriptor < 0) break;
      ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
      ::send(descriptor, unfinished.data(), unfinished.size(), MSG_NOSIGNAL);
    }
    // The sleep keeps every connection open until the parent kills the child in Restore.
    [[maybe_unused]] auto written = ::write(ready[1], "x", 1);
    ::sleep(60);
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd done{ready[0], POLLIN, 0};
  // Waits up to 60 s for the child's byte.
  ASSERT_EQ(::poll(&done, 1, 60000), 1) << "the flood did not finish";
  ::close(ready[0]);

  // A fresh connection must still get the bundled page and a relayed answer within 3 s while 2000
  // requests stay unfinished.
  auto page = send_raw(port_, request_text("GET", "/", host_), {.limit = 3s});
  EXPECT_EQ(page.status, 200u) << "a new connection of the web view is served";
  auto relayed = send_raw(port_, request_text("GET", "/api/v1/me", host_), {.limit = 3s});
  EXPECT_EQ(relayed.body, "me");

  // Lets the script send its last event, which must still reach the stream opened before the
  // flood.
  release_stream();
  EXPECT_TRUE(stream.read_until("event: later", 3s)) << "the event stream opened before the flood goes on";
}

TEST_F(ProxyTest, KeepsServiceConnectionsAndRetriesOneClosedWhileIdle) {
  std::mutex mutex;
  // The addresses of the Connection objects the script has seen, so the size of the set gives the
  // number of service connections.
  std::set<const void*> connections;  // guarded by mutex
  start([&](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    {
      std::lock_guard lock(mutex);
      connections.insert(&connection);
    }
    connection.write(UpstreamServer::answer(200, "", request.target()));
    // The service ends a kept connection while it is idle, as services do after their keep-alive time.
    if (request.target() == "/api/last-on-this-connection") connection.close();
  });
  auto count_connections = [&] {
    std::lock_guard lock(mutex);
    return connections.size();
  };
  for (std::string target : {"/api/a", "/api/b", "/api/last-on-this-connection"}) {
    EXPECT_EQ(send_raw(port_, request_text("GET", target, host_)).body, target);
  }
  EXPECT_EQ(count_connections(), 1u) << "one service connection carries requests one after another";

  // The pause gives the close time to reach the relay before the next request.
  std::this_thread::sleep_for(100ms);
  ::testing::internal::CaptureStderr();
  // A POST with a body, so a retry must send the body again whole.
  auto after = send_raw(port_, request_text("POST", "/api/after", host_, "Content-Length: 2\r\n") + "{}");
  auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.body, "/api/after");
  // No error is logged when the relay retries on a fresh connection.
  EXPECT_EQ(errors, "");
  EXPECT_EQ(count_connections(), 2u);
  // Four requests in all: the three earlier ones plus this one, recorded once.
  ASSERT_EQ(upstream_->requests().size(), 4u) << "the request reached the service once";
  EXPECT_EQ(upstream_->requests().back().body, "{}");
}

// A service over TLS, with the test authority's certificate for "localhost" and 127.0.0.1.
class TlsService {
 public:
  // Loads the certificate chain and key from the fixtures and listens on the given address at a
  // port the system chooses. It starts the accept coroutine and then runs the io_context on a
  // thread of its own.
  explicit TlsService(const std::string& address) {
    namespace ssl = boost::asio::ssl;
    context_.use_certificate_chain_file(std::string(ORVANE_TEST_FIXTURES) + "/tls/service.pem");
    context_.use_private_key_file(std::string(ORVANE_TEST_FIXTURES) + "/tls/service.key", ssl::context::pem);
    boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address(address), 0};
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    boost::asio::co_spawn(io_, serve(), boost::asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  // stop ends run on the service thread. thread_ is the last member, so it is destroyed first and
  // joins that thread before the io_context and acceptor go.
  ~TlsService() { io_.stop(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }

 private:
  // Accepts connections until accept fails, each in a coroutine of its own.
  boost::asio::awaitable<void> serve() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return;
      boost::asio::co_spawn(io_, session(std::move(socket)), boost::asio::detached);
    }
  }

  // A failed handshake ends the session before it is counted, so connections counts only completed
  // handshakes.
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    asio::ssl::stream<asio::ip::tcp::socket> stream{std::move(socket), context_};
    auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (handshake) co_return;
    ++connections_;
    std::string buffer;
    for (;;) {
      // Reads up to the blank line that ends a head. Any body is not read, and each head counts as
      // one request answered with the fixed text.
      auto [error, length] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                             asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      // Only the head is removed from the buffer; bytes read past it stay for the next request on
      // the connection.
      buffer.erase(0, length);
      ++requests_;
      auto answer = UpstreamServer::answer(200, "Content-Type: text/plain\r\n", "over tls");
      auto [written, count] = co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (written) co_return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  // Atomic because the service thread writes the counters while the test thread reads them.
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

TEST_F(ProxyTest, RelaysToAnHttpsServiceOnlyWhenItsCertificateChecksOut) {
  struct Case {
    std::string name;
    std::string listen;  // the service's address
    std::string host;    // as the origin names it
    bool trust_test_authority;
    unsigned status;
    std::string logged;  // part of the reason written to stderr; empty when the relay succeeds
  };
  const Case cases[] = {
      {"name in the certificate", "127.0.0.1", "localhost", true, 200, ""},
      {"address in the certificate", "127.0.0.1", "127.0.0.1", true, 200, ""},
      {"unknown authority", "127.0.0.1", "localhost", false, 502, "certificate"},
      {"address not in the certificate", "127.0.0.2", "127.0.0.2", true, 502, "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsService service{c.listen};
    std::optional<std::string> authorities;
    if (c.trust_test_authority) authorities = std::string(ORVANE_TEST_FIXTURES) + "/tls/authority.pem";
    // std::nullopt leaves the variable unset for the case that must not trust the test authority.
    testing::ScopedEnv cert_file{"SSL_CERT_FILE", authorities};
    // An empty directory in place of the system's, so that only the file decides.
    testing::ScopedEnv cert_dir{"SSL_CERT_DIR", std::string(ORVANE_TEST_FIXTURES) + "/tls/no-such-directory"};
    start_with_backend("https://" + c.host + ":" + std::to_string(service.port()));

    ::testing::internal::CaptureStderr();
    // Two requests, so the passing cases can show that one TLS connection carries both.
    auto first = send_raw(port_, request_text("GET", "/api/v1/me", host_));
    auto second = send_raw(port_, request_text("GET", "/api/v1/me", host_));
    auto errors = ::testing::internal::GetCapturedStderr();
    for (const auto& answer : {first, second}) {
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.status == 200 ? "over tls" : "The Orvane service is unreachable. Check your connection.");
    }
    if (c.logged.empty()) {
      EXPECT_EQ(errors, "");
      EXPECT_EQ(service.connections(), 1) << "the TLS connection is kept for the second request";
      EXPECT_EQ(service.requests(), 2);
    } else {
      EXPECT_NE(errors.find(c.logged), std::string::npos) << errors;
      // When the certificate fails, no request reaches the service.
      EXPECT_EQ(service.requests(), 0);
    }
  }
}

TEST_F(ProxyTest, GoesThroughTheConfiguredProxy) {
  // This server acts as the proxy; its answer echoes the target it was sent.
  UpstreamServer proxy{[](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    connection.write(UpstreamServer::answer(200, "", "via proxy " + request.target()));
  }};
  // no_proxy is cleared so no host bypasses the proxy for any of the variables tried.
  testing::ScopedEnv no_proxy{"no_proxy", std::nullopt};
  for (std::string variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    testing::ScopedEnv set{variable, proxy.origin()};
    // A name that resolves nowhere: only the proxy can answer for it.
    start_with_backend("http://service.invalid");
    auto answer = send_raw(port_, request_text("GET", "/api/v1/me?x=1", host_));
    EXPECT_EQ(answer.status, 200u);
    // The proxy receives the full absolute URL, including the query, as its target.
    EXPECT_EQ(answer.body, "via proxy http://service.invalid/api/v1/me?x=1");
  }
}

// The application ends with the web view's connections still open and service connections kept by every thread:
// everything the connections own goes, across threads, without touching a thread's state that is already gone.
// (Run under AddressSanitizer to see a fault here; without it a fault may pass unnoticed or crash at random.)
TEST(LocalServerExit, EndsWithOpenConnectionsAndKeptServiceConnectionsOnEveryThread) {
  // The service answers once all four requests are in, so that each has a service connection of its own.
  std::mutex mutex;
  // Each request counts itself and then waits, for up to 5 s, until all four have arrived.
  std::condition_variable all_in;
  int arrived = 0;  // guarded by mutex
  UpstreamServer service{[&](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    {
      std::unique_lock lock(mutex);
      ++arrived;
      all_in.notify_all();
      all_in.wait_for(lock, 5s, [&] { return arrived == 4; });
    }
    connection.write(UpstreamServer::answer(200, "", request.target()));
  }};
  // Opened before the application and closed only after it has gone.
  std::vector<std::unique_ptr<RawClient>> open;
  {
    // The image is declared before the app that is built from its bundle.
    auto image = *BundleImage::compress(std::vector<BundleImage::File>{{"/index.html", "<!doctype html>"}});
    testing::FakeApp app{image.bundle()};
    auto ui_state = std::make_shared<UiState>(app, std::nullopt, 0, std::nullopt);
    LocalServerOptions options{.preferred_port = 0, .backend_origin = backend_origin_from(service.origin() + "/")};
    auto started = start_local_server_blocking(app.runtime(), app, ui_state, AgentManager::create(app, ""), options);
    ASSERT_TRUE(started) << started.error().message;
    auto host = "127.0.0.1:" + std::to_string(started->port);
    // Connections go to the threads in turn, and each relays over a service connection opened on its thread, which
    // the thread keeps once the answer is complete.
    for (int i = 0; i < 4; ++i) {
      open.emplace_back(std::make_unique<RawClient>(started->port));
      open.back()->send(request_text("GET", "/api/" + std::to_string(i), host));
    }
    // Each client must get its own answer before the application is destroyed at the end of the
    // block.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(open[i]->read_until("/api/" + std::to_string(i), 5s));
  }
  // The service received all four requests before the application went.
  EXPECT_EQ(service.requests().size(), 4u);
}

}  // namespace
}  // namespace orvane
