/*
 * Runs the local agent stages against small shell scripts that stand in for each agent tool, using
 * LocalStagesFixture's scratch directory, environment and agent manager. is_signed_in must read
 * each tool's own answer: a text line for codex, a JSON loggedIn value for claude, and two files
 * for gemini. run_sign_in is started as a job whose manager snapshot the tests poll for the login
 * address and whether a code is accepted, then submit_code feeds the tool's input. Time limits end
 * runs that hang and codes that cannot be written.
 */
#include "support/local_stages_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::LocalStagesFixture;

TEST(IsSignedIn, ReadsEachToolsOwnAnswer) {
  struct Case {
    std::string_view name;
    AgentKind kind;
    std::string tool_body;
    bool expected;
  };
  // Scripts that check their arguments exit 9 otherwise, so a wrong command line reads as signed
  // out. For codex the phrase counts on either stream but only with exit status 0; for claude only
  // a JSON object whose loggedIn is the boolean true counts, whatever the exit status.
  const Case cases[] = {
      {"codex logged in", AgentKind::codex, "[ \"$1 $2\" = 'login status' ] || exit 9\necho 'Logged in using ChatGPT'\n",
       true},
      {"codex says it on standard error", AgentKind::codex, "echo 'Logged in using an API key' >&2\n", true},
      {"codex logged in but failing", AgentKind::codex, "echo 'Logged in'\nexit 1\n", false},
      {"codex not logged in", AgentKind::codex, "echo 'Not logged in'\n", false},
      {"claude true with status 1", AgentKind::claude,
       "[ \"$*\" = 'auth status --json' ] || exit 9\necho '{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}'\nexit 1\n",
       true},
      {"claude string true", AgentKind::claude, "echo '{\"loggedIn\":\"true\"}'\n", false},
      {"claude false", AgentKind::claude, "echo '{\"loggedIn\":false}'\n", false},
      {"claude not JSON", AgentKind::claude, "echo 'loggedIn: true'\n", false},
      {"claude an array", AgentKind::claude, "echo '[{\"loggedIn\":true}]'\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalStagesFixture fixture;
    // A path with spaces, as a home directory may have.
    auto tool = fixture.script("my tools/bin/tool", c.tool_body);
    EXPECT_EQ(fixture.run(fixture.stages->is_signed_in(c.kind, tool, "/usr/bin:/bin")), c.expected);
  }
}

TEST(IsSignedIn, AToolThatCannotStartIsNotSignedIn) {
  LocalStagesFixture fixture;
  // A path that does not exist cannot be started, and that counts as signed out rather than as an
  // error.
  EXPECT_FALSE(fixture.run(fixture.stages->is_signed_in(AgentKind::codex, fixture.temp.path() / "none", "/bin")));
}

TEST(IsSignedIn, GeminiReadsItsTwoFiles) {
  struct Case {
    std::string_view name;
    std::optional<std::string> gemini_home;  // relative to the scratch directory
    std::string settings;
    std::string credentials;
    bool expected;
  };
  // Settings must name oauth-personal as a JSON string and the credentials must hold a
  // refresh_token; an access token alone is not enough. Setting GEMINI_CLI_HOME to a directory
  // without .gemini moves the lookup there, so the files under home no longer count.
  const Case cases[] = {
      {"both in home", std::nullopt, R"({"selectedAuthType":"oauth-personal"})", R"({"refresh_token":"r"})", true},
      {"without the quotes", std::nullopt, R"({"selectedAuthType":oauth-personal})", R"({"refresh_token":"r"})",
       false},
      {"no refresh token", std::nullopt, R"({"selectedAuthType":"oauth-personal"})", R"({"access_token":"a"})",
       false},
      {"GEMINI_CLI_HOME without .gemini", "elsewhere", R"({"selectedAuthType":"oauth-personal"})",
       R"({"refresh_token":"r"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalStagesFixture fixture;
    fixture.temp.write("home/.gemini/settings.json", c.settings);
    fixture.temp.write("home/.gemini/oauth_creds.json", c.credentials);
    if (c.gemini_home) {
      std::filesystem::create_directories(fixture.temp.path() / *c.gemini_home);
      fixture.environment["GEMINI_CLI_HOME"] = (fixture.temp.path() / *c.gemini_home).string();
    }
    // The tool path does not exist, so this answer comes from the two files alone.
    EXPECT_EQ(fixture.run(fixture.stages->is_signed_in(AgentKind::gemini, "/nonexistent/gemini", "")), c.expected);
  }
}

// A fake Claude Code sign-in: prints where to sign in, reads the pasted code, and reports it. The second address
// comes on the other stream only after the code is read: the two streams are read side by side, so printed at once
// either could arrive first.
constexpr std::string_view kClaudeLogin =
    "[ \"$*\" = 'auth login --claudeai' ] || exit 9\n"
    "echo 'Opening browser. If it does not open, visit: https://claude.example/oauth?x=1 or https://other.example'\n"
    "read code\n"
    "echo 'another line https://later.example/ignored' >&2\n"
    "echo \"$code\" > \"$0.code\"\n"
    "echo 'Login successful.'\n";

TEST(RunSignIn, ClaudeShowsTheFirstAddressAndTakesAPastedCode) {
  LocalStagesFixture fixture;
  auto tool = fixture.script("my tools/bin/claude", kClaudeLogin);
  // start runs the job in the background and hands back a future, leaving the test free to poll
  // and submit a code while the tool waits.
  auto run = fixture.start(fixture.stages->run_sign_in(fixture.job(AgentKind::claude), AgentKind::claude, tool, "/usr/bin:/bin"));

  ASSERT_TRUE(testing::wait_until([&] { return fixture.manager->snapshot().login_url.has_value(); }));
  auto status = fixture.manager->snapshot();
  // Only the first address on the line is shown, query kept; the later address on standard error
  // is ignored.
  EXPECT_EQ(status.login_url, "https://claude.example/oauth?x=1");
  EXPECT_TRUE(status.accepts_code);

  // submit_code is a coroutine run on the app's executor; use_future lets the test block on its
  // answer.
  auto submitted = boost::asio::co_spawn(fixture.app.runtime().executor(), fixture.manager->submit_code("ABC-123#xyz"),
                                         boost::asio::use_future);
  EXPECT_EQ(submitted.get(), AgentActionResult::done);
  auto result = run.get();
  EXPECT_TRUE(result) << result.error().message;
  // The script saved what it read, so the code reached the tool's input unchanged, ended by a
  // newline.
  EXPECT_EQ(fixture.read(tool.string() + ".code"), "ABC-123#xyz\n");

  status = fixture.manager->snapshot();
  EXPECT_EQ(status.login_url, std::nullopt);
  EXPECT_FALSE(status.accepts_code);
  auto output = fixture.manager->recent_output();
  EXPECT_NE(std::find(output.begin(), output.end(), "Login successful."), output.end());
  // The run is over: a late code finds no sign-in waiting.
  auto late = boost::asio::co_spawn(fixture.app.runtime().executor(), fixture.manager->submit_code("late"),
                                    boost::asio::use_future);
  EXPECT_EQ(late.get(), AgentActionResult::conflict);
}

TEST(RunSignIn, CodexTakesNoCode) {
  LocalStagesFixture fixture;
  // Prints an address but never reads input, so the status shows the address without accepting a
  // code; the sleep keeps it running long enough to be seen.
  auto tool = fixture.script("bin/codex", "[ \"$*\" = login ] || exit 9\necho 'https://auth.example/x'\nsleep 0.3\n");
  auto run = fixture.start(fixture.stages->run_sign_in(fixture.job(), AgentKind::codex, tool, "/usr/bin:/bin"));
  ASSERT_TRUE(testing::wait_until([&] { return fixture.manager->snapshot().login_url.has_value(); }));
  EXPECT_FALSE(fixture.manager->snapshot().accepts_code);
  EXPECT_TRUE(run.get());
}

TEST(RunSignIn, AToolThatNeverEndsIsStoppedAtTheLimit) {
  // The sign-in limit is cut to 300 ms so a tool that waits forever fails quickly.
  LocalStagesFixture fixture({.sign_in_limit = 300ms});
  // The shell saves its own pid and the pid of a backgrounded sleep; both must die, so stopping
  // the run has to reach the child process too, not only the shell.
  auto tool = fixture.script("bin/claude", "echo $$ > \"$0.pid\"\nsleep 300 &\necho $! > \"$0.child\"\nwait\n");
  auto result = fixture.run(fixture.stages->run_sign_in(fixture.job(AgentKind::claude), AgentKind::claude, tool, "/usr/bin:/bin"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The sign-in took too long. Try again.");
  for (auto suffix : {".pid", ".child"}) {
    auto pid = static_cast<pid_t>(std::stol(fixture.read(tool.string() + suffix)));
    EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(pid); })) << suffix;
  }
  EXPECT_FALSE(fixture.manager->snapshot().accepts_code);
}

TEST(RunSignIn, ACodeTheToolDoesNotReadFailsWithinItsDeadline) {
  // A 200 ms write limit bounds how long submit_code may wait on a full pipe.
  LocalStagesFixture fixture({.code_write_limit = 200ms});
  // Never reads its input; a code larger than the pipe's buffer cannot be written in full.
  auto tool = fixture.script("bin/claude", "sleep 300\n");
  auto run = fixture.start(fixture.stages->run_sign_in(fixture.job(AgentKind::claude), AgentKind::claude, tool, "/bin"));
  ASSERT_TRUE(testing::wait_until([&] { return fixture.manager->snapshot().accepts_code; }));
  auto submitted = boost::asio::co_spawn(fixture.app.runtime().executor(),
                                         fixture.manager->submit_code(std::string(1 << 20, 'x')), boost::asio::use_future);
  ASSERT_EQ(submitted.wait_for(5s), std::future_status::ready);
  // The unfinished write comes back as a conflict instead of hanging, and the five-second wait
  // above shows it returns at all.
  EXPECT_EQ(submitted.get(), AgentActionResult::conflict);
  // The tool never exits by itself; disconnect ends the run so its future becomes ready.
  fixture.manager->disconnect();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
}

// A fake Gemini CLI: records what it reads, answers the initialize request and then answers id 2 as told.
std::string gemini_script(std::string_view answer) {
  // Exits 9 unless started with --acp. It reads one line, answers id 1, prints a line that is not
  // JSON which the reader must skip, then reads the second line before the case's answer; both
  // lines read are saved to the .in file.
  return "[ \"$*\" = --acp ] || exit 9\n"
         "echo 'starting' >&2\n"
         "read first; printf '%s\\n' \"$first\" > \"$0.in\"\n"
         "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1}}'\n"
         "echo 'not json'\n"
         "read second; printf '%s\\n' \"$second\" >> \"$0.in\"\n" +
         std::string(answer);
}

TEST(RunSignIn, GeminiOverTheAgentClientProtocol) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::optional<std::string> error;
  };
  // A result for id 2 is success even though the tool keeps running; an error's message is used
  // only when it is a string, otherwise unknown error is shown. An id given as the string "2" is
  // not the answer, so output ending first gives the stopped sentence.
  const Case cases[] = {
      {"result only", "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":null}'\nsleep 300\n", std::nullopt},
      {"error with a message", "echo '{\"id\":2,\"error\":{\"code\":-32000,\"message\":\"Access denied\"}}'\n",
       "Google sign-in didn't work: Access denied"},
      {"error whose message is a number", "echo '{\"id\":2,\"error\":{\"message\":42}}'\n",
       "Google sign-in didn't work: unknown error"},
      {"null error", "echo '{\"id\":2,\"error\":null}'\n", "Google sign-in didn't work: unknown error"},
      {"id 2 as text is not the answer", "echo '{\"id\":\"2\",\"result\":{}}'\n",
       "Gemini CLI stopped before the sign-in finished."},
      {"output ends first", "exit 0\n", "Gemini CLI stopped before the sign-in finished."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalStagesFixture fixture;
    auto tool = fixture.script("bin/gemini", gemini_script(c.answer));
    auto result = fixture.run(fixture.stages->run_sign_in(fixture.job(AgentKind::gemini), AgentKind::gemini, tool, "/usr/bin:/bin"));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().message;
    }
    // Both requests are written with keys in sorted order: initialize with protocolVersion 1, then
    // authenticate with methodId oauth-personal.
    EXPECT_EQ(fixture.read(tool.string() + ".in"),
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},"protocolVersion":1}})"
              "\n"
              R"({"id":2,"jsonrpc":"2.0","method":"authenticate","params":{"methodId":"oauth-personal"}})"
              "\n");
    EXPECT_EQ(fixture.manager->snapshot().login_url, std::nullopt);
  }
}

// Without a browser, Gemini CLI prints its address and asks for the code on the protocol's own streams.
TEST(RunSignIn, GeminiWithoutABrowserTakesThePastedCode) {
  LocalStagesFixture fixture;
  // The id 1 answer arrives on the same line as the code prompt, after a terminal control
  // sequence, so the reader must find the JSON inside the line rather than at its start.
  auto tool = fixture.script(
      "bin/gemini",
      "read first; read second\n"
      "echo 'Please visit the following URL to authorize the application:'\n"
      "echo 'https://accounts.example/o/oauth2/auth?x=1'\n"
      "printf '\\033[1GEnter the authorization code: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\\n'\n"
      "read code; echo \"$code\" > \"$0.code\"\n"
      "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":null}'\nsleep 300\n");
  auto run = fixture.start(
      fixture.stages->run_sign_in(fixture.job(AgentKind::gemini), AgentKind::gemini, tool, "/usr/bin:/bin"));
  ASSERT_TRUE(testing::wait_until([&] { return fixture.manager->snapshot().accepts_code; }));
  // The address is taken from its own line, not from the line that announces it.
  EXPECT_EQ(fixture.manager->snapshot().login_url, "https://accounts.example/o/oauth2/auth?x=1");
  auto submitted = boost::asio::co_spawn(fixture.app.runtime().executor(), fixture.manager->submit_code("4/0AbC"),
                                         boost::asio::use_future);
  EXPECT_EQ(submitted.get(), AgentActionResult::done);
  auto result = run.get();
  EXPECT_TRUE(result) << result.error().message;
  EXPECT_EQ(fixture.read(tool.string() + ".code"), "4/0AbC\n");
  EXPECT_FALSE(fixture.manager->snapshot().accepts_code);
  EXPECT_EQ(fixture.manager->snapshot().login_url, std::nullopt);
}

TEST(RunSignIn, AMissingToolFailsWithTheSystemText) {
  LocalStagesFixture fixture;
  for (auto kind : {AgentKind::claude, AgentKind::gemini}) {
    auto result = fixture.run(fixture.stages->run_sign_in(fixture.job(kind), kind, fixture.temp.path() / "none", "/bin"));
    ASSERT_FALSE(result);
    // The message is the system's own text for the failed start, and it is the same for both
    // kinds.
    EXPECT_EQ(result.error().message, "No such file or directory");
  }
}

}  // namespace
}  // namespace orvane
