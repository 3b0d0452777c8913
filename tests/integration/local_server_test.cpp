/*
 * Tests the local server's static serving and its HTTP handling over real loopback sockets. Most
 * tests start a server backed by a small embedded bundle through FakeApp, with an optional active
 * build directory in UiState that can be switched while the server runs. Other tests check the
 * strict Host rule, caching headers, the index fallback, keep-alive and HEAD, malformed and
 * mangled requests, slow readers, idle and header timeouts, and port fallback. The Router tests
 * mount handlers defined here on a plain acceptor loop (serve_sessions) so the router's own
 * method, policy and answer-writing rules can be checked without the full server.
 */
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

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace orvane {
namespace {

using testing::request_text;
using testing::send_raw;

// The exact Host value a server on this port accepts.
std::string loopback_host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The bundle's index page. Every path that falls back to the index answers with these bytes.
constexpr std::string_view kIndex = "<!doctype html><html><body style=\"background:#000\">embedded</body></html>";

// A bundle with an index, a version document, two assets and an SVG. The only file under /assets/
// that no build directory written below contains is only-embedded.css.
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

  // image_ is declared before app_, so the bundle exists when app_ is built from it. Members are
  // initialised in declaration order.
  BundleImage image_ = test_bundle();
  testing::FakeApp app_{image_.bundle()};
  std::shared_ptr<UiState> ui_state_;
  std::uint16_t port_ = 0;
  std::string host_;
};

// Every variant of the server's own host fails: a different name, a missing port, a leading zero,
// an extra digit, upper case, and trailing non-ASCII bytes. A 421 carries no body and no
// Cache-Control.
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
  // Paths with no file answer with the index as HTML. Anything under /assets/ is cached as
  // immutable, and everything else gets no-cache.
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
    // No validators and no content encoding are ever sent.
    EXPECT_EQ(answer.headers.count("etag") + answer.headers.count("last-modified") +
                  answer.headers.count("content-encoding"),
              0u);
  }
}

// A client route, which falls back to the index, is checked alongside a file and the root.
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

// Unlike the control routes, the static files answer other methods with 405 and no Allow header.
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
  // Once a build is active, its files and its index answer before the bundle's, and client routes
  // fall back to the build's index.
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

  // Switching builds takes effect on the next request. A file only the previous build had now
  // falls through to the bundle's index.
  ui_state_->set_active_build(UiBuild{second.path(), 300});
  EXPECT_EQ(get("/").body, "<!doctype html>second");
  EXPECT_EQ(get("/assets/app-1.js").body, kIndex) << "the new build has no such file; the bundle falls back";
  // With no active build, the bundle answers again.
  ui_state_->set_active_build(std::nullopt);
  EXPECT_EQ(get("/").body, kIndex);
}

// Larger files of a build leave through the kernel straight from the open file rather than through a buffer;
// the answer must be the same: every byte, the right length, HEAD without a body, the connection kept.
TEST_F(LocalServerTest, LargeFilesOfABuildArriveWholeOverAKeptConnection) {
  testing::TempDir build;
  std::string large;
  // About 300,000 bytes of distinct lines, so a misplaced or missing byte breaks the comparison.
  for (int i = 0; large.size() < 300'000; ++i) large += "export const v" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  build.write("index.html", "<!doctype html>build");
  build.write("assets/large.js", large);
  ui_state_->set_active_build(UiBuild{build.path(), 200});

  // Two pipelined requests. The probe reports the first answer, and "not closed" shows the
  // connection survived the large file.
  auto answer = send_raw(port_, request_text("GET", "/assets/large.js", host_) + request_text("GET", "/", host_));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers["content-length"], std::to_string(large.size()));
  EXPECT_EQ(answer.headers["content-type"], "text/javascript");
  EXPECT_EQ(answer.headers["cache-control"], "public, max-age=31536000, immutable");
  EXPECT_TRUE(answer.body == large) << "body of " << answer.body.size() << " bytes differs";
  EXPECT_FALSE(answer.closed);

  auto head = send_raw(port_, request_text("HEAD", "/assets/large.js", host_), {.head = true});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["content-length"], std::to_string(large.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(LocalServerTest, KeepsConnectionsAliveAcrossRequests) {
  // Two pipelined requests keep the connection open. A request with Connection: close gets its
  // answer and then the close.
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
  // Each case gets a status (400 for bad syntax, 431 for a header block of about 70 KiB) and then
  // a closed connection. An empty connection is closed without any answer.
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
  // None of these requests stopped the server.
  EXPECT_EQ(get("/").status, 200u) << "the server still answers";
}

TEST_F(LocalServerTest, ANonAsciiOrControlPathIsHandledSafely) {
  // Each path may be served, refused or not found, but must never produce a 5xx or take the server
  // down.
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
  // A fixed seed makes the 300 rounds the same on every run.
  std::mt19937 random{20261212};
  const char alphabet[] = {'\r', '\n', ' ', ':', '%', '/', '\0', '\x7f', '\xff', 'A', '0', '\t', '?', '#'};
  for (int round = 0; round < 300; ++round) {
    std::string bytes = valid;
    // One to four edits per round: replace a byte, erase one to eight bytes, or insert one to
    // three copies of a byte, each taken from a set of bytes that matter to HTTP parsing.
    int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
      auto at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = alphabet[random() % sizeof alphabet]; break;
        case 1: bytes.erase(at, 1 + random() % 8); break;
        default: bytes.insert(at, std::string(1 + random() % 3, alphabet[random() % sizeof alphabet])); break;
      }
      // Keeps the string non-empty, so the next `random() % bytes.size()` never divides by zero.
      if (bytes.empty()) bytes = "X";
    }
    // half_close tells the server no more bytes are coming, so truncated requests end rather than
    // wait out the limit. Either the connection closes or a status below 500 arrives.
    auto answer = send_raw(port_, bytes, {.half_close = true, .limit = std::chrono::milliseconds(2000)});
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_TRUE(answer.status == 0 || (answer.status >= 200 && answer.status < 500)) << answer.status;
  }
  EXPECT_EQ(get("/").status, 200u);
}

TEST_F(LocalServerTest, RefusesBareLineFeedsAtOnce) {
  // A bare LF in the request line, ending the header block, or after a header field must be
  // refused with 400. The answer must come well under 1 s, so the server cannot be waiting for
  // more bytes.
  const std::string cases[] = {
      "GET / HTTP/1.1\nHost: " + host_ + "\n\n",
      "GET / HTTP/1.1\r\nHost: " + host_ + "\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-A: 1\n",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    auto sent = std::chrono::steady_clock::now();
    auto answer = send_raw(port_, bytes, {.limit = std::chrono::seconds(3)});
    EXPECT_EQ(answer.status, 400u);
    EXPECT_TRUE(answer.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  }
}

// True when the server closes a connection that has sent `bytes` within `limit`; the answer, if any, is
// appended to `received`.
bool closed_after(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit, std::string& received) {
  // A raw socket, so nothing but the given bytes is sent, and the server's close is seen directly.
  int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd watch{descriptor, POLLIN, 0};
    // Polls in 20 ms steps until the deadline. A recv of 0, or an error, counts as the server's
    // close.
    if (::poll(&watch, 1, 20) <= 0) continue;
    char scratch[4096];
    auto count = ::recv(descriptor, scratch, sizeof scratch, 0);
    if (count <= 0) closed = true;
    else received.append(scratch, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  return closed;
}

// Answers are written at once as far as the socket takes them; what it does not take must follow once the reader
// comes back, byte for byte, under the same length.
TEST(LocalServerSession, AnAnswerLargerThanTheSocketTakesReachesAReaderThatPauses) {
  std::string big;
  // A body of at least 16 MiB, far more than the socket buffers hold, so the server must finish
  // the write after the reader resumes.
  for (int i = 0; big.size() < 16 * 1024 * 1024; ++i) big += "export const v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  auto image = BundleImage::compress(std::vector<BundleImage::File>{{"/index.html", "<!doctype html>"},
                                                                   {"/assets/big.js", big}},
                                     1);
  ASSERT_TRUE(image.has_value());
  testing::FakeApp app{image->bundle()};
  auto ui_state = std::make_shared<UiState>(app, std::nullopt, 100, std::nullopt);
  auto started = start_local_server_blocking(app.runtime(), app, ui_state, AgentManager::create(app, ""),
                                             {.preferred_port = 0});
  ASSERT_TRUE(started);
  auto host = loopback_host(started->port);

  int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(started->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The large answer is followed by a pipelined second request with Connection: close, so the read
  // loop ends at the server's close after both answers.
  auto request = request_text("GET", "/assets/big.js", host) + request_text("GET", "/index.html", host, "Connection: close\r\n");
  ASSERT_EQ(::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The pause before reading lets the server fill the socket and find that it can write no more.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::string received;
  char scratch[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{descriptor, POLLIN, 0};
    if (::poll(&watch, 1, 100) <= 0) continue;
    auto count = ::recv(descriptor, scratch, sizeof scratch, 0);
    if (count <= 0) break;
    received.append(scratch, static_cast<std::size_t>(count));
  }
  ::close(descriptor);

  auto head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  auto head = received.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(big.size())), std::string::npos) << head;
  // Ensures the buffer holds the whole body before the comparison and the substr below use offsets
  // into it.
  ASSERT_GE(received.size(), head_end + 4 + big.size());
  EXPECT_TRUE(received.compare(head_end + 4, big.size(), big) == 0) << "the body differs";
  auto second = received.substr(head_end + 4 + big.size());
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK")) << second.substr(0, 200);
  // The second answer follows the body directly and carries the index bytes, so no byte of the
  // first body was lost or repeated.
  EXPECT_TRUE(second.ends_with("\r\n\r\n<!doctype html>")) << second;
}

TEST(LocalServerSession, IdleAndHeaderLimitsEndWaitingConnections) {
  using std::chrono::milliseconds;
  auto image = test_bundle();
  testing::FakeApp app{image.bundle()};
  auto ui_state = std::make_shared<UiState>(app, std::nullopt, 100, std::nullopt);
  auto start = [&](SessionLimits limits) {
    return start_local_server_blocking(app.runtime(), app, ui_state, AgentManager::create(app, ""),
                                       {.preferred_port = 0, .session = limits});
  };
  // Both limits short; and a header limit far shorter than the idle one, so that a connection whose deadline
  // moves earlier (idle, then a header under way) must not wait out the idle limit.
  auto both_short = start({.idle_timeout = milliseconds(300), .header_timeout = milliseconds(300)});
  // Both servers share the app and UI state but get their own limits.
  auto header_short = start({.idle_timeout = milliseconds(20'000), .header_timeout = milliseconds(300)});
  ASSERT_TRUE(both_short);
  ASSERT_TRUE(header_short);
  struct Case {
    std::string name;
    std::uint16_t port;
    bool idle_ends = true;  // whether "nothing sent" ends within the wait
  };
  const Case servers[] = {
      {"both limits short", both_short->port},
      {"idle limit long", header_short->port, false},
  };
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    auto host = loopback_host(server.port);
    auto half = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
    struct Bytes {
      std::string name;
      std::string bytes;
      bool closed;
      bool answered;
    };
    // A connection that sent nothing, or one whose request was answered, ends only when the idle
    // limit is short. Half a header ends within the 2 s wait on both servers, because the 300 ms
    // header limit applies even while the idle limit is 20 s.
    const Bytes cases[] = {
        {"nothing sent", "", server.idle_ends, false},
        {"a request, then nothing", request_text("GET", "/", host), server.idle_ends, true},
        {"half a header", half, true, false},
        {"a request, then half a header", request_text("GET", "/", host) + half, true, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string received;
      EXPECT_EQ(closed_after(server.port, c.bytes, std::chrono::seconds(2), received), c.closed);
      EXPECT_EQ(received.starts_with("HTTP/1.1 200 OK"), c.answered) << received;
    }
  }
}

TEST(LocalServerPort, FallsBackToASystemPortWhenThePreferredOneIsTaken) {
  boost::asio::io_context io;
  // Holding an acceptor on a system-chosen loopback port makes that port taken for as long as the
  // test runs.
  boost::asio::ip::tcp::acceptor occupant{io, {boost::asio::ip::address_v4::loopback(), 0}};
  auto taken = occupant.local_endpoint().port();

  auto image = test_bundle();
  testing::FakeApp app{image.bundle()};
  auto ui_state = std::make_shared<UiState>(app, std::nullopt, 100, std::nullopt);
  auto started = start_local_server_blocking(app.runtime(), app, ui_state, AgentManager::create(app, ""),
                                             {.preferred_port = taken});
  ASSERT_TRUE(started) << started.error().message;
  // The server moves to a port of its own, and base_url names that port.
  EXPECT_NE(started->port, taken);
  EXPECT_EQ(started->base_url, "http://" + loopback_host(started->port) + "/");

  auto own = send_raw(started->port, request_text("GET", "/", loopback_host(started->port)));
  EXPECT_EQ(own.status, 200u);
  // A Host naming the preferred port is foreign, because only the bound port is accepted.
  auto preferred = send_raw(started->port, request_text("GET", "/", loopback_host(taken)));
  EXPECT_EQ(preferred.status, 421u);
}

TEST(LocalServerBundle, AnswersNotFoundOnlyWithoutAnIndexFallback) {
  // A bundle without index.html has nothing to fall back to, so missing files and client routes
  // both answer 404 with an empty body.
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

// Serves every connection the acceptor takes with a session on `router`, until the acceptor is closed.
void serve_sessions(Runtime& runtime, boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Router> router) {
  // The acceptor is captured by reference and must outlive the loop. Closing it makes async_accept
  // throw, which ends the detached loop, while sessions already running continue.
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
}

// The router's own answers over a real connection: the table rows that later come with their handlers are
// exercised here with stand-ins.
TEST(RouterOverSockets, AnswersMethodMismatchWith405AndAllow) {
  Runtime runtime{2};
  boost::asio::ip::tcp::acceptor acceptor{runtime.io(), {boost::asio::ip::address_v4::loopback(), 0}};
  auto port = acceptor.local_endpoint().port();
  auto host = loopback_host(port);

  // The router is built with the single Host value it accepts.
  auto router = std::make_shared<Router>(host);
  // The 11 passed to Response is Beast's version number for HTTP/1.1.
  router->add({http::verb::get}, "/__orvane/updates", RoutePolicy::read(),
              [](Exchange& exchange) -> boost::asio::awaitable<void> {
                Response response{http::status::ok, 11};
                response.set(http::field::content_type, "application/json");
                response.body() = R"({"checking":true})";
                co_await exchange.respond(std::move(response));
              });
  // The handler reads up to 1024 body bytes. It answers 202 when the body fits and 413 when it
  // does not, and echoes the decoded action segment as the body.
  router->add({http::verb::post}, "/__orvane/agent/{action}", RoutePolicy::action("x-orvane-agent"),
              [](Exchange& exchange) -> boost::asio::awaitable<void> {
                auto body = co_await exchange.read_body(1024);
                Response response{body ? http::status::accepted : http::status::payload_too_large, 11};
                response.body() = exchange.params().at(0);
                co_await exchange.respond(std::move(response));
              });
  router->set_fallback(RoutePolicy::read(), [](Exchange& exchange) { return exchange.respond(http::status::not_found); });

  serve_sessions(runtime, acceptor, router);

  const std::string guard = "x-orvane-agent: 1\r\n";
  // A method mismatch is answered by the router with 405. The Allow header lists the route's
  // methods, with HEAD implied by GET.
  auto post_updates = send_raw(port, request_text("POST", "/__orvane/updates", host, "Content-Length: 0\r\n"));
  EXPECT_EQ(post_updates.status, 405u);
  EXPECT_EQ(post_updates.headers["allow"], "GET, HEAD");
  auto get_action = send_raw(port, request_text("GET", "/__orvane/agent/connect", host));
  EXPECT_EQ(get_action.status, 405u);
  EXPECT_EQ(get_action.headers["allow"], "POST");

  // The router answers HEAD on a GET route by itself. Content-Length is 17, the length of
  // {"checking":true}, and no body is sent.
  auto head = send_raw(port, request_text("HEAD", "/__orvane/updates", host), {.head = true});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["content-type"], "application/json");
  EXPECT_EQ(head.headers["content-length"], "17");
  EXPECT_EQ(head.body, "");

  // "re%70air" reaches the handler decoded as "repair". A body that fits leaves the connection
  // open.
  auto action = send_raw(port, request_text("POST", "/__orvane/agent/re%70air", host, guard + "Content-Length: 3\r\n") + "abc");
  EXPECT_EQ(action.status, 202u);
  EXPECT_EQ(action.body, "repair");
  EXPECT_FALSE(action.closed);
  // 2048 bytes exceed the handler's 1024-byte limit. The router answers 413 and closes, since the
  // rest of the body is never read.
  auto large = send_raw(port, request_text("POST", "/__orvane/agent/connect", host, guard + "Content-Length: 2048\r\n") +
                                  std::string(2048, 'x'));
  EXPECT_EQ(large.status, 413u);
  EXPECT_TRUE(large.closed);
  auto chunked = send_raw(port, request_text("POST", "/__orvane/agent/connect", host,
                                             guard + "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 202u);
  // On a GET the method mismatch is reported (405) before the undecodable segment. On a POST with
  // the guard the segment gives 400.
  EXPECT_EQ(send_raw(port, request_text("GET", "/__orvane/agent/%FF", host)).status, 405u);
  EXPECT_EQ(send_raw(port, request_text("POST", "/__orvane/agent/%FF", host, guard + "Content-Length: 0\r\n")).status, 400u);
  // Closing the acceptor ends the serve_sessions loop.
  acceptor.close();
}

// An answer whose fields arrive as text (as the relay passes the service's on) goes out byte for byte as the same
// answer built as a message would: status line and reason, fields in order and repeated, the keep-alive field of
// each protocol version, the length, and no body for HEAD. (A message groups repeats of a name where the first
// one stands; text fields go out exactly in their order, so the repeats here stand together.)
TEST(RouterOverSockets, WritesAnswersFromTextFieldsAsFromMessages) {
  Runtime runtime{2};
  boost::asio::ip::tcp::acceptor acceptor{runtime.io(), {boost::asio::ip::address_v4::loopback(), 0}};
  auto port = acceptor.local_endpoint().port();
  auto host = loopback_host(port);
  // The two Set-Cookie fields stand together and differ in case, so the field and message forms
  // can only agree if repeats and names are written as given.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Content-Type", "text/plain"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Custom", ""}};
  // The status comes from the path segment, and "?empty" selects an empty body.
  auto status_of = [](Exchange& exchange) { return static_cast<unsigned>(std::stoul(exchange.params().at(0))); };
  auto body_of = [](Exchange& exchange) { return exchange.query() == "empty" ? std::string{} : std::string("hello"); };
  auto router = std::make_shared<Router>(host);
  // An empty method list is given for both routes. The test sends them only GET and HEAD.
  router->add({}, "/fields/{status}", RoutePolicy::read(), [&](Exchange& exchange) -> boost::asio::awaitable<void> {
    co_await exchange.respond(status_of(exchange), fields, body_of(exchange));
  });
  router->add({}, "/message/{status}", RoutePolicy::read(), [&](Exchange& exchange) -> boost::asio::awaitable<void> {
    Response response;
    response.result(status_of(exchange));
    response.version(exchange.request().version());
    for (const auto& [name, value] : fields) response.insert(name, value);
    response.body() = body_of(exchange);
    co_await exchange.respond(std::move(response));
  });
  serve_sessions(runtime, acceptor, router);

  // The whole reply to one request whose sender then ends its side.
  auto exchange_bytes = [&](const std::string& request) {
    int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL);
      ::shutdown(descriptor, SHUT_WR);
      char scratch[4096];
      ssize_t count;
      while ((count = ::recv(descriptor, scratch, sizeof scratch, 0)) > 0) received.append(scratch, count);
    }
    ::close(descriptor);
    return received;
  };
  // 2 versions × 3 Connection variants × 2 methods × 3 targets gives 36 requests. Each is sent to
  // both routes and the replies must match byte for byte.
  for (std::string version : {"1.0", "1.1"}) {
    for (std::string connection : {"", "Connection: close\r\n", "Connection: keep-alive\r\n"}) {
      for (std::string method : {"GET", "HEAD"}) {
        for (std::string target : {"/200", "/299", "/404?empty"}) {
          SCOPED_TRACE(method + " " + target + " HTTP/" + version + " " + connection);
          auto request = [&](std::string_view kind) {
            return method + " /" + std::string(kind) + target + " HTTP/" + version + "\r\nHost: " + host + "\r\n" +
                   connection + "\r\n";
          };
          auto expected = exchange_bytes(request("message"));
          // Checks that the message form answered with the requested version and status, so the
          // comparison is not between two identical failures.
          ASSERT_TRUE(expected.starts_with("HTTP/" + version + " " + target.substr(1, 3))) << expected;
          EXPECT_EQ(exchange_bytes(request("fields")), expected);
        }
      }
    }
  }
  acceptor.close();
}

// Every route carries its policy in the table, the fallback too, so the refusal comes from the router whatever
// the handler does. A target in absolute form is routed on its path and must name our own authority as well.
TEST(RouterOverSockets, AppliesEachRoutesPolicyBeforeItsHandler) {
  Runtime runtime{2};
  boost::asio::ip::tcp::acceptor acceptor{runtime.io(), {boost::asio::ip::address_v4::loopback(), 0}};
  auto port = acceptor.local_endpoint().port();
  auto host = loopback_host(port);
  // Echoes the target the router hands over. For absolute-form requests this shows that only the
  // path and query remain.
  auto answer_path = [](Exchange& exchange) -> boost::asio::awaitable<void> {
    Response response{http::status::ok, 11};
    response.body() = std::string(exchange.target());
    co_await exchange.respond(std::move(response));
  };
  auto router = std::make_shared<Router>(host);
  router->add({}, "/api/{*}", RoutePolicy::read(), answer_path);
  router->add({http::verb::post}, "/act", RoutePolicy::action("x-orvane-agent"), answer_path);
  router->add({http::verb::post}, "/item/{id}", RoutePolicy::action("x-orvane-agent"), answer_path);
  router->set_fallback(RoutePolicy::read(), [](Exchange& exchange) { return exchange.respond(http::status::gone); });
  serve_sessions(runtime, acceptor, router);

  struct Case {
    std::string method;
    std::string target;
    std::string host;
    std::string extra;
    unsigned status;
    std::string body;
  };
  const std::string absolute = "http://" + host;
  const std::string length = "Content-Length: 0\r\n";
  // The Host rule gives 421 on both the read route and the fallback. The guard may be empty and
  // any case, and a missing guard is 403. On an action a bad Host is 403 before the undecodable
  // "%FF" can give 400. An absolute target naming the server's own authority is routed on its
  // path, and with no path it reaches the fallback (410). A foreign authority is refused even when
  // the Host header is right: 421 on a read and 403 on an action.
  const Case cases[] = {
      {"GET", "/api/x?y=1", host, "", 200, "/api/x?y=1"},
      {"GET", "/api/x", "localhost:" + std::to_string(port), "", 421, ""},
      {"GET", "/anything", "localhost:" + std::to_string(port), "", 421, ""},
      {"GET", "/anything", host, "", 410, ""},
      {"POST", "/act", host, "x-orvane-agent: 1\r\n" + length, 200, "/act"},
      {"POST", "/act", host, "X-Orvane-Agent: \r\n" + length, 200, "/act"},
      {"POST", "/act", host, length, 403, ""},
      {"POST", "/act", "127.0.0.1", "x-orvane-agent: 1\r\n" + length, 403, ""},
      {"POST", "/item/%FF", "127.0.0.1", "x-orvane-agent: 1\r\n" + length, 403, ""},
      {"GET", absolute + "/api/x?y=1", host, "", 200, "/api/x?y=1"},
      {"GET", absolute, host, "", 410, ""},
      {"POST", absolute + "/act", host, "x-orvane-agent: 1\r\n" + length, 200, "/act"},
      {"GET", "http://evil.example/api/x", host, "", 421, ""},
      {"POST", "http://evil.example/act", host, "x-orvane-agent: 1\r\n" + length, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.host + " " + c.extra);
    auto answer = send_raw(port, request_text(c.method, c.target, c.host, c.extra));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // Closing the acceptor ends the serve_sessions loop.
  acceptor.close();
}

}  // namespace
}  // namespace orvane
