/*
 * Tests the local setup stages through LocalStagesFixture: building the tool search path from the
 * environment, finding a tool along a path, and installing an agent tool with npm. Each case
 * builds a fresh fixture. The stages read the fixture's environment map, temporary directory and
 * data directory. Fake tools are shell scripts written by fixture.script; they record their
 * arguments, PATH or process ids in files named after themselves, so the test can read back what a
 * stage passed. run waits for a stage's result, start returns a future so two stages can overlap,
 * and manager->disconnect ends a job in flight.
 */
#include "support/local_stages_fixture.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using testing::LocalStagesFixture;

// compose_search_path puts these entries, in this order, between the home entries and the
// inherited PATH in every case below.
const std::string kFixedEntries = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/snap/bin";

TEST(SearchPath, ComposesPrivateHomeFixedAndInheritedEntries) {
  // An unset optional means the variable is absent from the cleared environment, not set to an
  // empty value.
  struct Case {
    std::string_view name;
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::optional<std::string> path;
    std::string expected_after_agents;  // everything after node_bin and data/agents/bin
  };
  // HOME wins over USERPROFILE, and an inherited PATH such as "/a::/b" is appended as it stands,
  // empty entry included. With neither home variable the home entries turn relative
  // (".local/bin"), and with no PATH nothing follows the fixed entries, not even a colon.
  const Case cases[] = {
      {"home and a path with an empty entry", "/h", std::nullopt, "/a::/b",
       "/h/.local/bin:/h/.claude/local:/h/.npm-global/bin:/h/.volta/bin:/h/.bun/bin:" + kFixedEntries + ":/a::/b"},
      {"USERPROFILE when HOME is unset", std::nullopt, "/p", "/x",
       "/p/.local/bin:/p/.claude/local:/p/.npm-global/bin:/p/.volta/bin:/p/.bun/bin:" + kFixedEntries + ":/x"},
      {"neither: relative home entries, no inherited PATH", std::nullopt, std::nullopt, std::nullopt,
       ".local/bin:.claude/local:.npm-global/bin:.volta/bin:.bun/bin:" + kFixedEntries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalStagesFixture fixture;
    // Clearing first means only the variables this case sets are read.
    fixture.environment.clear();
    if (c.home) fixture.environment["HOME"] = *c.home;
    if (c.profile) fixture.environment["USERPROFILE"] = *c.profile;
    if (c.path) fixture.environment["PATH"] = *c.path;
    // The result always opens with the node directory and then the data directory's agents/bin;
    // with "/n/bin" and "/d" that is "/n/bin:/d/agents/bin:".
    EXPECT_EQ(fixture.stages->compose_search_path("/n/bin", "/d"), "/n/bin:/d/agents/bin:" + c.expected_after_agents);
  }
}

// Because a colon in HOME would split one entry into two, the whole path comes back empty rather
// than holding a wrong directory.
TEST(SearchPath, AnEntryWithAColonEmptiesTheWholePath) {
  LocalStagesFixture fixture;
  fixture.environment["HOME"] = "/home/a:b";
  EXPECT_EQ(fixture.stages->compose_search_path("/n/bin", "/d"), "");
  // With an empty path only the bare name, relative to the working directory, is tried.
  EXPECT_EQ(fixture.stages->find_tool("definitely-not-here-tool", ""), std::nullopt);
}

// The path is searched in the order private, system, dirs, dangling, later.
TEST(FindTool, FirstExistingEntryWinsFollowingLinks) {
  LocalStagesFixture fixture;
  const auto root = fixture.temp.path();
  fixture.script("private/codex", "exit 0\n");
  fixture.script("system/codex", "exit 0\n");
  std::filesystem::create_directories(root / "dirs/claude");  // a directory named like the tool counts
  std::filesystem::create_directories(root / "dangling");
  std::filesystem::create_symlink(root / "missing-target", root / "dangling/gemini");
  fixture.script("later/gemini", "exit 0\n");
  const auto path = (root / "private").string() + ":" + (root / "system").string() + ":" + (root / "dirs").string() +
                    ":" + (root / "dangling").string() + ":" + (root / "later").string();

  // codex exists in both private and system; the earlier entry is taken.
  EXPECT_EQ(fixture.stages->find_tool("codex", path), root / "private/codex");
  EXPECT_EQ(fixture.stages->find_tool("claude", path), root / "dirs/claude");
  // The dangling link in an earlier entry is passed over, so the search goes on to the later
  // entry.
  EXPECT_EQ(fixture.stages->find_tool("gemini", path), root / "later/gemini") << "a dangling link is no tool";
  EXPECT_EQ(fixture.stages->find_tool("npm", path), std::nullopt);
}

// A fake npm records its arguments and PATH, then does what the test asks.
struct InstallCase {
  std::string_view name;
  std::string npm_body;
  // nullopt means the install must succeed; otherwise this is the exact error message.
  std::optional<std::string> error;
};

// Only the last three lines of standard error are kept, joined by spaces with the carriage return
// dropped ("l3 l4 l5"). A failure with no output, or one killed by a signal, still gets the prefix
// with its trailing space.
TEST(InstallTool, RunsNpmIntoThePrefixAndReportsItsFailures) {
  const InstallCase cases[] = {
      {"success", "exit 0\n", std::nullopt},
      {"five lines of standard error", "printf 'l1\\nl2\\nl3\\r\\nl4\\nl5\\n' >&2; exit 1\n",
       "Couldn't install Codex. l3 l4 l5"},
      {"no standard error", "exit 3\n", "Couldn't install Codex. "},
      {"a last line without a line feed", "printf 'a\\nb' >&2; exit 1\n", "Couldn't install Codex. a b"},
      {"killed by a signal", "kill -9 $$\n", "Couldn't install Codex. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalStagesFixture fixture;
    // A node directory with a space in its path.
    const auto node_bin = fixture.temp.path() / "node dir/bin";
    // The fake npm writes each argument on its own line to npm.args and its PATH to npm.path, then
    // runs the case's body.
    fixture.script("node dir/bin/npm", "printf '%s\\n' \"$@\" > \"$0.args\"\necho \"$PATH\" > \"$0.path\"\n" +
                                            c.npm_body);
    auto result = fixture.run(fixture.stages->install_tool(AgentKind::codex, node_bin, fixture.data, "/sp:/x"));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().message;
    }
    // Checked on failure too: npm is always called with the same arguments, installing into the
    // data directory's agents prefix.
    EXPECT_EQ(fixture.read(node_bin / "npm.args"),
              "install\n--global\n--no-fund\n--no-audit\n--prefix\n" + (fixture.data / "agents").string() +
                  "\n@openai/codex\n");
    // npm sees exactly the search path given to install_tool, not the inherited PATH.
    EXPECT_EQ(fixture.read(node_bin / "npm.path"), "/sp:/x\n");
    EXPECT_TRUE(std::filesystem::is_directory(fixture.data / "agents"));
  }
}

// No npm exists under this directory, so the message is the system's text for the failed start,
// without the install prefix.
TEST(InstallTool, AMissingNpmFailsWithTheSystemText) {
  LocalStagesFixture fixture;
  auto result = fixture.run(
      fixture.stages->install_tool(AgentKind::claude, fixture.temp.path() / "nothing", fixture.data, "/usr/bin"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "No such file or directory");
}

// Two jobs that install at once take turns: npm never runs twice into the same prefix.
TEST(InstallTool, TwoInstallsNeverOverlap) {
  LocalStagesFixture fixture;
  const auto node_bin = fixture.temp.path() / "node/bin";
  // mkdir fails if the lock directory already exists, so an npm started while another holds the
  // lock for its 0.3 seconds appends to npm.overlaps.
  fixture.script("node/bin/npm",
                 "if ! mkdir \"$0.lock\" 2>/dev/null; then echo overlap >> \"$0.overlaps\"; fi\n"
                 "sleep 0.3\nrmdir \"$0.lock\" 2>/dev/null\nexit 0\n");
  // start returns at once, so both jobs are in flight together.
  auto first = fixture.start(fixture.stages->install_tool(AgentKind::codex, node_bin, fixture.data, "/usr/bin:/bin"));
  auto second = fixture.start(fixture.stages->install_tool(AgentKind::codex, node_bin, fixture.data, "/usr/bin:/bin"));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(std::filesystem::exists(node_bin / "npm.overlaps"));
}

// A superseded job's npm, and what it started, ends with the supersession instead of running on.
TEST(InstallTool, ASupersededInstallIsEndedWithItsChildren) {
  LocalStagesFixture fixture;
  const auto node_bin = fixture.temp.path() / "node/bin";
  // The background sleep's pid goes to npm.child, and wait keeps npm itself running until that
  // sleep ends.
  fixture.script("node/bin/npm", "sleep 300 &\necho $! > \"$0.child\"\nwait\n");
  auto install = fixture.start(fixture.stages->install_tool(AgentKind::codex, node_bin, fixture.data, "/usr/bin:/bin"));
  // std::stol throws on empty text, so the pid file is waited for before it is read.
  ASSERT_TRUE(testing::wait_until([&] { return !fixture.read(node_bin / "npm.child").empty(); }));
  const auto child = static_cast<pid_t>(std::stol(fixture.read(node_bin / "npm.child")));
  ASSERT_TRUE(testing::process_alive(child));

  // Disconnecting supersedes the job: it must finish within five seconds with a failure, and the
  // background sleep must end too.
  fixture.manager->disconnect();
  ASSERT_EQ(install.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(install.get());
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(child); }));
}

}  // namespace
}  // namespace orvane
