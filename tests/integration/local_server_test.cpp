#include "agent_setup/agent_manager.hpp"
#include "base/embedded_bundle.hpp"
#include "server/http_session.hpp"
#include "server/local_server.hpp"
#include "server/ui_files.hpp"
#include "support/fake_app.hpp"
#include "support/http_probe.hpp"
#include "support/temp_dir.hpp"
#include "updates/ui_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace orvane {
namespace {

using testing::request_text;
using testing::send_raw;

std::string loopback_host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

constexpr std::string_view kIndex = "<!doctype html><html><body style=\"background:#000\">embedded</body></html>";

BundleImage test_bundle() {
  auto image = BundleImage::compress(std::vector<BundleImage::File>{
      {"/index.html", std::string(kIndex)},
      {"/ui-version.json", R"({"build":100,"appVersion":"0.6.8"})"},
      {"/assets/index-abc.js", "console.log('embedded')"},
      {"/assets/only-embedded.css", "body{}"},
      {"/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
  });
  EXPECT_TRUE(image.has_value());
  return std::move(*image);
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_state_ = std::make_shared<UiState>(app_, std::nullopt, 100, std::nullopt);
    auto started = start_local_server_blocking(app_.runtime(), app_, ui_state_, AgentManager::create(app_, ""),
                                               {.preferred_port = 0});
    ASSERT_TRUE(started) << started.error().message;
    port_ = started->port;
    host_ = loopback_host(port_);
  }

  testing::ProbeResponse get(std::string_view target, std::string_view method = "GET") {
    return send_raw(port_, request_text(method, target, host_), {.head = method == "HEAD"});
  }

  BundleImage image_ = test_bundle();
  testing::FakeApp app_{image_.bundle()};
  std::shared_ptr<UiState> ui_state_;
  std::uint16_t port_ = 0;
  std::string host_;
};

TEST_F(LocalServerTest, RefusesEveryHostButItsOwn) {
  const auto port = std::to_string(port_);
  const std::string hosts[] = {"localhost:" + port, "127.0.0.1",          "127.0.0.1:0" + port,
                               "127.0.0.1:" + port + "1", "LOCALHOST:" + port, "127.0.0.1:" + port + "\xC3\xA9"};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    auto answer = send_raw(port_, request_text("GET", "/", host));
    EXPECT_EQ(answer.status, 421u);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.headers.count("cache-control"), 0u);
  }
  EXPECT_EQ(send_raw(port_, request_text("GET", "/", "")).status, 421u) << "no Host at all";
  EXPECT_EQ(get("/").status, 200u);
}

TEST_F(LocalServerTest, ServesTheEmbeddedBundle) {
  struct Case {
    std::string_view target;
    unsigned status;
    std::string_view content_type;
    std::string_view cache_control;
    std::string_view body;
  };
  const Case cases[] = {
      {"/", 200, "text/html", "no-cache", kIndex},
      {"/index.html?v=2", 200, "text/html", "no-cache", kIndex},
      {"/projects/abc/settings", 200, "text/html", "no-cache", kIndex},
      {"/api2", 200, "text/html", "no-cache", kIndex},
      {"/assets/index-abc.js", 200, "text/javascript", "public, max-age=31536000, immutable",
       "console.log('embedded')"},
      // The bundle's own fallback answers a missing file with index.html, sniffed as HTML, cached by its path.
      {"/assets/missing.js", 200, "text/html", "public, max-age=31536000, immutable", kIndex},
      {"/favicon.ico", 200, "text/html", "no-cache", kIndex},
      {"/logo.svg", 200, "image/svg+xml", "no-cache", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/ui-version.json", 200, "application/json", "no-cache", R"({"build":100,"appVersion":"0.6.8"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = get(c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers["content-type"], c.content_type);
    EXPECT_EQ(answer.headers["cache-control"], c.cache_control);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.headers.count("etag") + answer.headers.count("last-modified") +
                  answer.headers.count("content-encoding"),
              0u);
  }
}

TEST_F(LocalServerTest, HeadMatchesGetWithoutABody) {
  for (auto target : {"/", "/assets/index-abc.js", "/client/route"}) {
    SCOPED_TRACE(target);
    auto full = get(target);
    auto head = get(target, "HEAD");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers["content-type"], full.headers["content-type"]);
    EXPECT_EQ(head.headers["cache-control"], full.headers["cache-control"]);
    EXPECT_EQ(head.headers["content-length"], full.headers["content-length"]);
    EXPECT_FALSE(head.closed) << "the connection stays usable after HEAD";
  }
}

TEST_F(LocalServerTest, OtherMethodsGet405WithoutAllow) {
  for (auto method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    auto answer = send_raw(port_, request_text(method, "/index.html", host_, "Content-Length: 0\r\n"));
    EXPECT_EQ(answer.status, 405u);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.headers.count("allow"), 0u);
  }
}

TEST_F(LocalServerTest, ServesTheActiveBuildAndSwitchesWhileRunning) {
  testing::TempDir first, second;
  first.write("index.html", "<!doctype html>first");
  first.write("assets/app-1.js", "first()");
  second.write("index.html", "<!doctype html>second");

  EXPECT_EQ(get("/").body, kIndex);
  ui_state_->set_active_build(UiBuild{first.path(), 200});
  EXPECT_EQ(get("/").body, "<!doctype html>first");
  EXPECT_EQ(get("/projects/x").body, "<!doctype html>first");
  auto script = get("/assets/app-1.js");
  EXPECT_EQ(script.body, "first()");
  EXPECT_EQ(script.headers["cache-control"], "public, max-age=31536000, immutable");
  // Missing from the build directory, still in the bundle: the bundle answers, caching chosen by the path.
  auto css = get("/assets/only-embedded.css");
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.headers["content-type"], "text/css");
  EXPECT_EQ(css.headers["cache-control"], "public, max-age=31536000, immutable");
  // A path the build directory refuses is never read from it.
  EXPECT_EQ(get("/assets/..%2F..%2Findex.html").body, kIndex);

  ui_state_->set_active_build(UiBuild{second.path(), 300});
  EXPECT_EQ(get("/").body, "<!doctype html>second");
  EXPECT_EQ(get("/assets/app-1.js").body, kIndex) << "the new build has no such file; the bundle falls back";
  ui_state_->set_active_build(std::nullopt);
  EXPECT_EQ(get("/").body, kIndex);
}

TEST_F(LocalServerTest, KeepsConnectionsAliveAcrossRequests) {
  std::string two = request_text("GET", "/ui-version.json", host_) + request_text("GET", "/", host_);
  auto answer = send_raw(port_, two);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_FALSE(answer.closed);
  auto closing = send_raw(port_, request_text("GET", "/", host_, "Connection: close\r\n"));
  EXPECT_EQ(closing.status, 200u);
  EXPECT_TRUE(closing.closed);
}

TEST_F(LocalServerTest, MalformedRequestsAreAnsweredWithoutHarm) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;  // 0: the connection is simply closed
  };
  const std::string host = "Host: " + host_ + "\r\n";
  const Case cases[] = {
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", 400},
      {"control byte in Host", "GET / HTTP/1.1\r\nHost: " + host_ + "\x01\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.9\r\n" + host + "\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\n" + host + "\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\n" + host + "Broken\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n  continued\r\n\r\n", 400},
      {"two content lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"length with chunked",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"huge header block", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"empty connection", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send_raw(port_, c.bytes);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.closed);
  }
  EXPECT_EQ(get("/").status, 200u) << "the server still answers";
}

TEST_F(LocalServerTest, ANonAsciiOrControlPathIsHandledSafely) {
  for (auto target : {"/%00", "/%FF%FE", "/\xC3\xA9t\xC3\xA9", "/..%5C..%5Cetc", "//double//slash", "/%"}) {
    SCOPED_TRACE(target);
    auto answer = get(target);
    EXPECT_TRUE(answer.status == 200 || answer.status == 400 || answer.status == 404) << answer.status;
  }
  EXPECT_EQ(get("/").status, 200u);
}

// Mangled variants of a valid request: every answer is a status or a closed connection, and the server keeps
// serving afterwards.
TEST_F(LocalServerTest, SurvivesMangledRequests) {
  const std::string valid = request_text("GET", "/assets/index-abc.js?x=1", host_, "Accept: */*\r\n");
  std::mt19937 random{20261212};
  const char alphabet[] = {'\r', '\n', ' ', ':', '%', '/', '\0', '\x7f', '\xff', 'A', '0', '\t', '?', '#'};
  for (int round = 0; round < 300; ++round) {
    std::string bytes = valid;
    int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
      auto at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = alphabet[random() % sizeof alphabet]; break;
        case 1: bytes.erase(at, 1 + random() % 8); break;
        default: bytes.insert(at, std::string(1 + random() % 3, alphabet[random() % sizeof alphabet])); break;
      }
      if (bytes.empty()) bytes = "X";
    }
    auto answer = send_raw(port_, bytes, {.half_close = true, .limit = std::chrono::milliseconds(2000)});
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_TRUE(answer.status == 0 || (answer.status >= 200 && answer.status < 500)) << answer.status;
  }
  EXPECT_EQ(get("/").status, 200u);
}

TEST(LocalServerPort, FallsBackToASystemPortWhenThePreferredOneIsTaken) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor occupant{io, {boost::asio::ip::address_v4::loopback(), 0}};
  auto taken = occupant.local_endpoint().port();

  auto image = test_bundle();
  testing::FakeApp app{image.bundle()};
  auto ui_state = std::make_shared<UiState>(app, std::nullopt, 100, std::nullopt);
  auto started = start_local_server_blocking(app.runtime(), app, ui_state, AgentManager::create(app, ""),
                                             {.preferred_port = taken});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_NE(started->port, taken);
  EXPECT_EQ(started->base_url, "http://" + loopback_host(started->port) + "/");

  auto own = send_raw(started->port, request_text("GET", "/", loopback_host(started->port)));
  EXPECT_EQ(own.status, 200u);
  auto preferred = send_raw(started->port, request_text("GET", "/", loopback_host(taken)));
  EXPECT_EQ(preferred.status, 421u);
}

TEST(LocalServerBundle, AnswersNotFoundOnlyWithoutAnIndexFallback) {
  auto image = BundleImage::compress(std::vector<BundleImage::File>{{"/app.js", "x()"}});
  ASSERT_TRUE(image);
  testing::FakeApp app{image->bundle()};
  auto ui_state = std::make_shared<UiState>(app, std::nullopt, 0, std::nullopt);
  auto started = start_local_server_blocking(app.runtime(), app, ui_state, AgentManager::create(app, ""),
                                             {.preferred_port = 0});
  ASSERT_TRUE(started);
  auto host = loopback_host(started->port);
  EXPECT_EQ(send_raw(started->port, request_text("GET", "/app.js", host)).status, 200u);
  auto missing = send_raw(started->port, request_text("GET", "/missing.js", host));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(send_raw(started->port, request_text("GET", "/route", host)).status, 404u);
}

// The router's own answers over a real connection: the table rows that later come with their handlers are
// exercised here with stand-ins.
TEST(RouterOverSockets, AnswersMethodMismatchWith405AndAllow) {
  Runtime runtime{2};
  auto router = std::make_shared<Router>();
  router->add({http::verb::get}, "/__orvane/updates", [](Exchange& exchange) -> boost::asio::awaitable<void> {
    Response response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"checking":true})";
    co_await exchange.respond(std::move(response));
  });
  router->add({http::verb::post}, "/__orvane/agent/{action}", [](Exchange& exchange) -> boost::asio::awaitable<void> {
    auto body = co_await exchange.read_body(1024);
    Response response{body ? http::status::accepted : http::status::payload_too_large, 11};
    response.body() = exchange.params().at(0);
    co_await exchange.respond(std::move(response));
  });
  router->set_fallback([](Exchange& exchange) { return exchange.respond(http::status::not_found); });

  boost::asio::ip::tcp::acceptor acceptor{runtime.io(), {boost::asio::ip::address_v4::loopback(), 0}};
  auto port = acceptor.local_endpoint().port();
  boost::asio::co_spawn(
      runtime.executor(),
      [&acceptor, router]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
          boost::asio::co_spawn(acceptor.get_executor(), do_session(std::move(socket), router),
                                boost::asio::detached);
        }
      },
      boost::asio::detached);

  auto host = loopback_host(port);
  auto post_updates = send_raw(port, request_text("POST", "/__orvane/updates", host, "Content-Length: 0\r\n"));
  EXPECT_EQ(post_updates.status, 405u);
  EXPECT_EQ(post_updates.headers["allow"], "GET, HEAD");
  auto get_action = send_raw(port, request_text("GET", "/__orvane/agent/connect", host));
  EXPECT_EQ(get_action.status, 405u);
  EXPECT_EQ(get_action.headers["allow"], "POST");

  auto head = send_raw(port, request_text("HEAD", "/__orvane/updates", host), {.head = true});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["content-type"], "application/json");
  EXPECT_EQ(head.headers["content-length"], "17");
  EXPECT_EQ(head.body, "");

  auto action = send_raw(port, request_text("POST", "/__orvane/agent/re%70air", host, "Content-Length: 3\r\n") + "abc");
  EXPECT_EQ(action.status, 202u);
  EXPECT_EQ(action.body, "repair");
  EXPECT_FALSE(action.closed);
  auto large = send_raw(port, request_text("POST", "/__orvane/agent/connect", host, "Content-Length: 2048\r\n") +
                                  std::string(2048, 'x'));
  EXPECT_EQ(large.status, 413u);
  EXPECT_TRUE(large.closed);
  auto chunked = send_raw(port, request_text("POST", "/__orvane/agent/connect", host,
                                             "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 202u);
  EXPECT_EQ(send_raw(port, request_text("GET", "/__orvane/agent/%FF", host)).status, 405u);
  EXPECT_EQ(send_raw(port, request_text("POST", "/__orvane/agent/%FF", host, "Content-Length: 0\r\n")).status, 400u);
  acceptor.close();
}

}  // namespace
}  // namespace orvane
