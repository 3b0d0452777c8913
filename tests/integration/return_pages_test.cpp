/*
 * Starts the local server on a port the system picks and checks the pages that sign-in, billing
 * and other returns land on. Each accepted visit must answer a small uncached HTML page and,
 * through the fake app, record exactly one script that moves the main window to a web-client path
 * built from a filtered query. Refused visits (wrong Host, unknown route, wrong method) must
 * record no script at all.
 */
#include "agent_setup/agent_manager.hpp"
#include "base/embedded_bundle.hpp"
#include "server/local_server.hpp"
#include "support/fake_app.hpp"
#include "support/http_probe.hpp"
#include "updates/ui_state.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using testing::request_text;
using testing::send_raw;

class ReturnPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ui_state = std::make_shared<UiState>(app_, std::nullopt, 0, std::nullopt);
    auto started = start_local_server_blocking(app_.runtime(), app_, ui_state, AgentManager::create(app_, ""),
                                               {.preferred_port = 0});
    ASSERT_TRUE(started) << started.error().message;
    port_ = started->port;
    // The Host value every default request sends; another name for the same port is answered with
    // 421, as the refused-visit test shows.
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  testing::ProbeResponse get(std::string_view target, std::string_view host = {}) {
    return send_raw(port_, request_text("GET", target, host.empty() ? host_ : host));
  }

  // Declared before app_, which is built from its bundle, so member order has the image ready
  // first.
  BundleImage image_ = *BundleImage::compress(std::vector<BundleImage::File>{{"/index.html", "<!doctype html>"}});
  testing::FakeApp app_{image_.bundle()};
  std::uint16_t port_ = 0;
  std::string host_;
};

TEST_F(ReturnPagesTest, SendsTheWindowToTheWebClientAndAnswersTheTab) {
  struct Case {
    std::string target;
    std::string script;
    std::string heading;
  };
  // Each target keeps only some query members: state and utm are dropped, an error value keeps its
  // plus sign, the return page's page value becomes the path, and a percent-escaped route segment
  // still matches.
  const Case cases[] = {
      {"/oauth/desktop?code=abc-123_X&state=s", R"(window.location.assign("/login?desktopCode=abc-123_X"))",
       ">Signed in to Orvane</h1>"},
      {"/oauth/desktop?error=access+denied", R"(window.location.assign("/login?oauthError=access+denied"))",
       ">Sign-in didn't finish</h1>"},
      {"/return/billing?checkout=success&payment=pay_ABC123&provider=whop&utm=x",
       R"(window.location.assign("/billing?checkout=success&payment=pay_ABC123&provider=whop"))", ">All set</h1>"},
      {"/return/git%68ub?page=/acme-team/connectors&github=connected",
       R"(window.location.assign("/acme-team/connectors?github=connected"))", ">All set</h1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto before = app_.scripts().size();
    auto answer = get(c.target);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(answer.headers["cache-control"], "no-store");
    EXPECT_EQ(answer.headers["referrer-policy"], "no-referrer");
    EXPECT_NE(answer.body.find(c.heading), std::string::npos);
    auto scripts = app_.scripts();
    // One visit adds exactly one script, so a page that moves the window twice or not at all fails
    // here.
    ASSERT_EQ(scripts.size(), before + 1);
    EXPECT_EQ(scripts.back(), c.script);
  }
  EXPECT_EQ(get("/return/onboarding").body.size(), 452u);
}

TEST_F(ReturnPagesTest, RefusedVisitsLeaveTheWindowAlone) {
  EXPECT_EQ(get("/oauth/desktop?code=abc", "localhost:" + std::to_string(port_)).status, 421u);
  EXPECT_EQ(get("/return/billing", "localhost:" + std::to_string(port_)).status, 421u);
  auto unknown = get("/return/GitHub");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "");
  auto post = send_raw(port_, request_text("POST", "/oauth/desktop?code=abc", host_, "Content-Length: 0\r\n"));
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.headers["allow"], "GET, HEAD");
  EXPECT_TRUE(app_.scripts().empty());
  // head = true keeps the probe from waiting for a body the HEAD answer never sends, while
  // content-length still reports the size a GET would send.
  auto head = send_raw(port_, request_text("HEAD", "/return/billing", host_), {.head = true});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["content-length"], "452");
}

}  // namespace
}  // namespace orvane
