// The published agent tools, installed by tests/real_tools/check.sh, in a scratch home: a fresh home is not
// signed in, and the start of each sign-in offers the provider's address. Skipped unless ORVANE_REAL_AGENT_TOOLS
// names the installation prefix.
#include "support/local_stages_fixture.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(RealAgentTools, AFreshHomeIsNotSignedInAndTheSignInOffersItsAddress) {
  const char* prefix = std::getenv("ORVANE_REAL_AGENT_TOOLS");
  if (!prefix) GTEST_SKIP() << "ORVANE_REAL_AGENT_TOOLS is not set";
  struct Case {
    AgentKind kind;
    std::string_view address_start;
  };
  const Case cases[] = {
      {AgentKind::codex, "https://auth.openai.com/"},
      {AgentKind::claude, "https://claude.ai/"},
      {AgentKind::gemini, "https://accounts.google.com/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(agent_id(c.kind));
    testing::LocalStagesFixture fixture;
    // The tools read HOME themselves; without a display they print the address instead of opening a browser.
    testing::ScopedEnv home{"HOME", fixture.home.string()};
    testing::ScopedEnv display{"DISPLAY", std::nullopt};
    testing::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    testing::ScopedEnv browser{"BROWSER", "/bin/false"};
    const auto bin = std::filesystem::path(prefix) / "bin";
    const auto node_bin = std::filesystem::path(std::getenv("ORVANE_REAL_NODE_BIN") ? std::getenv("ORVANE_REAL_NODE_BIN") : "/usr/bin");
    fixture.environment["HOME"] = fixture.home.string();
    auto search_path = fixture.stages->compose_search_path(node_bin, fixture.data) + ":" + bin.string();
    auto tool = fixture.stages->find_tool(agent_info(c.kind).command, search_path);
    ASSERT_EQ(tool, bin / agent_info(c.kind).command);

    EXPECT_FALSE(fixture.run(fixture.stages->is_signed_in(c.kind, *tool, search_path)));

    auto run = fixture.start(fixture.stages->run_sign_in(fixture.job(c.kind), c.kind, *tool, search_path));
    const bool offered = testing::wait_until([&] { return fixture.manager->snapshot().login_url.has_value(); }, 60s);
    auto status = fixture.manager->snapshot();
    fixture.manager->disconnect();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(offered) << "output: " << ::testing::PrintToString(fixture.manager->recent_output());
    EXPECT_TRUE(status.login_url->starts_with(c.address_start)) << *status.login_url;
    EXPECT_EQ(status.accepts_code, c.kind != AgentKind::codex);
  }
}

}  // namespace
}  // namespace orvane
