/*
 * Checks the agent setup job through AgentManager with scripted stages. Each stage records a call
 * line, some with the step and message shown at that point in brackets, so the tests can assert
 * the exact order of work. An interactive connect installs, signs in, saves the choice and then
 * runs the bridge, while a resume only checks and bridges. Any stage's failure ends the job with
 * its message in the status and on standard error. The fixture supplies the manager, the stages,
 * the data directory and settle, which waits for a matching status.
 */
#include "agent_setup/saved_choice.hpp"
#include "agent_setup/setup_job.hpp"
#include "support/agent_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace orvane {
namespace {

// Gives every test the fixture's members directly; tests that need different stages build their
// own fixture instead.
class SetupJobTest : public ::testing::Test, protected testing::AgentFixture {};

TEST_F(SetupJobTest, AnInteractiveJobInstallsSignsInSavesAndThenBridges) {
  // With no tool present and nobody signed in, the job must pass through every stage.
  stages->tools.clear();
  stages->signed_in.clear();
  manager->connect(AgentKind::gemini);
  auto running = settle([](const AgentStatus& s) { return s.step == AgentStep::running; });
  EXPECT_EQ(running.agent, AgentKind::gemini);
  EXPECT_EQ(running.error, std::nullopt);

  // The tool is looked for again after installing and sign-in is checked again after signing in,
  // so a stage that reports success without effect is caught. saved=gemini shows the choice is
  // saved by the time the bridge starts.
  const std::vector<std::string> expected = {
      "ensure_node_runtime [preparing: Getting things ready…]",
      "compose_search_path /runtime/node/bin",
      "find_tool gemini",
      "install_tool gemini [installing: Installing Gemini CLI…]",
      "find_tool gemini",
      "is_signed_in /usr/bin/gemini",
      "run_sign_in gemini [signing_in: Sign in with your Google account in your browser…]",
      "is_signed_in /usr/bin/gemini",
      "run_bridge gemini saved=gemini",
  };
  EXPECT_EQ(stages->calls(), expected);
  EXPECT_TRUE(std::filesystem::is_directory(data)) << "the job creates the data directory";
}

TEST_F(SetupJobTest, AResumedJobNeitherInstallsNorSignsIn) {
  struct Case {
    std::string_view name;
    bool tool_present;
    std::string message;
  };
  // A resume never installs or signs in: a missing tool or a signed-out account fails the job with
  // a message asking the user to act, and nothing is saved.
  const Case cases[] = {
      {"tool gone", false, "Gemini CLI isn't installed on this computer anymore. Connect again."},
      {"signed out", true, "Sign in to Google again to keep using it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so each resume starts from an untouched data directory and call
    // log.
    testing::AgentFixture fixture;
    if (!c.tool_present) fixture.stages->tools.clear();
    fixture.stages->signed_in.clear();
    ::testing::internal::CaptureStderr();
    fixture.manager->resume(AgentKind::gemini);
    auto failed = fixture.settle([](const AgentStatus& s) { return s.step == AgentStep::failed; });
    auto errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(failed.agent, AgentKind::gemini);
    EXPECT_EQ(failed.error, c.message);
    // Each failure is written once to standard error, with the orvane agent: prefix and a newline.
    EXPECT_EQ(errors, "orvane agent: " + c.message + "\n");
    for (const auto& call : fixture.stages->calls()) {
      EXPECT_FALSE(call.starts_with("install_tool") || call.starts_with("run_sign_in")) << call;
    }
    EXPECT_FALSE(std::filesystem::exists(fixture.data / "agent.json"));
  }
}

TEST_F(SetupJobTest, AResumedJobThatNeedsNothingRunsTheBridge) {
  // The default stages find the tool installed and signed in, so the resume goes straight to the
  // bridge.
  manager->resume(AgentKind::claude);
  auto running = settle([](const AgentStatus& s) { return s.step == AgentStep::running; });
  EXPECT_EQ(running.agent, AgentKind::claude);
  EXPECT_EQ(stages->calls().back(), "run_bridge claude saved=claude");
}

// Each stage's failure ends the job with its own message, at that stage, with nothing saved before sign-in.
TEST_F(SetupJobTest, EachStageFailsTheJobWithItsMessage) {
  struct Case {
    std::string_view name;
    AgentKind kind;
    std::function<void(testing::ScriptedStages&)> script;
    std::string message;
    std::string last_call;
    bool saved;
  };
  // Only the bridge cases leave a saved choice, because saving comes after sign-in and before the
  // bridge. A failure found by a check rather than by a stage, such as a tool still missing or an
  // account still signed out, ends on that check's call.
  const Case cases[] = {
      {"node", AgentKind::codex, [](auto& s) { s.node_error = Error{"connection refused"}; }, "connection refused",
       "ensure_node_runtime [preparing: Getting things ready…]", false},
      {"install", AgentKind::codex,
       [](auto& s) {
         s.tools.clear();
         s.install_error = Error{"Couldn't install Codex. npm ERR! 404"};
       },
       "Couldn't install Codex. npm ERR! 404", "install_tool codex [installing: Installing Codex…]", false},
      {"installed but not found", AgentKind::gemini,
       [](auto& s) {
         s.tools.clear();
         // Install reports success but the tool still cannot be found afterwards.
         s.install_provides_tool = false;
       },
       "The agent didn't install correctly", "find_tool gemini", false},
      {"sign-in", AgentKind::claude,
       [](auto& s) {
         s.signed_in.clear();
         s.sign_in_error = Error{"The sign-in took too long. Try again."};
       },
       "The sign-in took too long. Try again.",
       "run_sign_in claude [signing_in: Sign in with your Claude account in your browser…]", false},
      {"still signed out", AgentKind::claude,
       [](auto& s) {
         s.signed_in.clear();
         // Sign-in finishes without an error yet leaves the account signed out.
         s.sign_in_signs_in = false;
       },
       "You're not signed in to Claude yet. Try again.", "is_signed_in /usr/bin/claude", false},
      {"bridge", AgentKind::codex,
       [](auto& s) {
         s.bridge = [](const SetupJob&) -> boost::asio::awaitable<std::optional<Error>> {
           co_return Error{"Codex couldn't connect."};
         };
       },
       "Codex couldn't connect.", "run_bridge codex saved=codex", true},
      {"a stage that throws", AgentKind::codex,
       [](auto& s) {
         s.bridge = [](const SetupJob&) -> boost::asio::awaitable<std::optional<Error>> {
           // An exception from a stage fails the job with the exception's message, as a returned
           // error would; the co_return only makes the lambda a coroutine.
           throw std::runtime_error("unexpected end of data");
           co_return std::nullopt;
         };
       },
       "unexpected end of data", "run_bridge codex saved=codex", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AgentFixture fixture;
    c.script(*fixture.stages);
    ::testing::internal::CaptureStderr();
    fixture.manager->connect(c.kind);
    auto failed = fixture.settle([](const AgentStatus& s) { return s.step == AgentStep::failed; });
    auto errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(failed.step, AgentStep::failed);
    EXPECT_EQ(failed.error, c.message);
    EXPECT_EQ(failed.agent, c.kind);
    EXPECT_EQ(errors, "orvane agent: " + c.message + "\n");
    // The last recorded call is the point where the job stopped.
    EXPECT_EQ(fixture.stages->calls().back(), c.last_call);
    EXPECT_EQ(read_saved_choice(fixture.data).has_value(), c.saved);
  }
}

TEST_F(SetupJobTest, WithoutAUsableDataDirectoryTheJobFailsFirst) {
  struct Case {
    std::string_view name;
    // Given the fixture's temporary directory, returns the data directory to use, or nullopt when
    // none can be found.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& temp)> directory;
    std::string message;
  };
  // The second path runs through a regular file named file, which the loop creates before each
  // case, so creating the directory fails with the not-a-directory message.
  const Case cases[] = {
      {"unresolvable", [](const auto&) { return std::optional<std::filesystem::path>{}; }, "No app data folder"},
      {"under a file", [](const auto& temp) { return std::optional{temp / "file" / "io.orvane.desktop"}; },
       std::make_error_code(std::errc::not_a_directory).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AgentFixture fixture;
    std::ofstream(fixture.temp.path() / "file") << "not a directory";
    auto resolve = [&, temp = fixture.temp.path()] { return c.directory(temp); };
    // A manager of its own, so the directory resolver can differ from the fixture's.
    auto manager =
        AgentManager::create(fixture.app, "https://api.example", {.stages = fixture.stages, .data_directory = resolve});
    ::testing::internal::CaptureStderr();
    manager->connect(AgentKind::codex);
    // Polls this manager's snapshot until the job has failed.
    testing::wait_until([&] { return manager->snapshot().step == AgentStep::failed; });
    auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(manager->snapshot().error, c.message);
    EXPECT_EQ(errors, "orvane agent: " + c.message + "\n");
    // The data directory is checked before any stage, so none is called.
    EXPECT_TRUE(fixture.stages->calls().empty()) << "no stage ran";
  }
}

// A job superseded inside a stage still logs that stage's failure, but the status belongs to what came after.
TEST_F(SetupJobTest, ASupersededJobLogsItsFailureWithoutShowingIt) {
  // The first stage will fail, but hold keeps the codex job waiting inside it until release.
  stages->node_error = Error{"offline"};
  stages->hold(AgentKind::codex);
  ::testing::internal::CaptureStderr();
  manager->connect(AgentKind::codex);
  ASSERT_TRUE(testing::wait_until([&] { return stages->waiting() == 1; })) << "the job is inside its first stage";
  // Disconnecting while the job is held supersedes it, so its later failure may no longer set the
  // status.
  manager->disconnect();
  stages->release(AgentKind::codex);
  // Waits until the released job has finished, so the captured log below is complete.
  ASSERT_TRUE(wait_for_jobs());
  auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "orvane agent: offline\n");
  // The status stays the empty one disconnect left, not the superseded job's failure.
  EXPECT_EQ(status(), AgentStatus{});
}

}  // namespace
}  // namespace orvane
