/*
 * Tests run_bridge, the stage that starts the bridge through node and follows its output to move
 * the agent status through pairing, running and reconnecting, and that ends the bridge's process
 * group on disconnect or stop. BridgeFixture puts a node that runs its arguments with sh in place
 * of the real one, and a bridge script whose body each test supplies. The script logs every start
 * and its own pid in the directory of the file ORVANE_BRIDGE_CONFIG names. Because the job runs on
 * its own, tests poll manager->snapshot() with wait_until. They end the job with disconnect or
 * stop and wait on its future.
 */
#include "support/local_stages_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::LocalStagesFixture;
using testing::process_alive;
using testing::wait_until;

// The bridge is a shell script in place of orvane-bridge.js, run by a fake node that hands it its arguments.
// It records each start (arguments and PATH) and its process id beside the file ORVANE_BRIDGE_CONFIG names.
struct BridgeFixture : LocalStagesFixture {
  std::filesystem::path node_bin = temp.path() / "node/bin";
  // The starts, pid and child files the scripts write are read from this file's directory.
  std::filesystem::path config = data / "bridge" / "bridge.json";

  // delay becomes the fixture's reconnect_delay; exit_grace is passed through to the fixture and
  // is lowered or raised only by the exit tests.
  explicit BridgeFixture(std::string_view body, std::chrono::milliseconds delay = 10s,
                         std::chrono::milliseconds exit_grace = 3s)
      : LocalStagesFixture({.reconnect_delay = delay}, exit_grace) {
    // exec replaces the fake node with sh, so the pid the script writes is the process the stage
    // started. The script's $1, $2 and $3 are the arguments after its path: kind, "--server" and
    // the backend origin.
    script("node/bin/node", "exec /bin/sh \"$@\"\n");
    script("my resources/orvane-bridge.js",
           "dir=$(dirname \"$ORVANE_BRIDGE_CONFIG\")\nmkdir -p \"$dir\"\n"
           "echo \"$1 $2 $3 $PATH\" >> \"$dir/starts\"\necho $$ > \"$dir/pid\"\n" +
               std::string(body));
  }

  std::future<std::optional<Error>> start_bridge(AgentKind kind = AgentKind::codex) {
    return start(stages->run_bridge(job(kind), kind, node_bin, "/sp:/usr/bin:/bin", data));
  }

  // The starts file gets one line per start, so the line feeds count the starts.
  int starts() const {
    auto text = read(config.parent_path() / "starts");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // Reads the latest start's pid; callers wait for a running status first, because std::stol
  // throws on an empty file.
  pid_t pid() const { return static_cast<pid_t>(std::stol(read(config.parent_path() / "pid"))); }
  AgentStatus status() const { return manager->snapshot(); }
};

// The first line has a colon after "code" and is not taken as a pairing code. ABCD-1234 is shown
// while pairing. Once the configuration holds a deviceId and "Connected." is printed, the step is
// running, the code is cleared, and the device id comes from the file.
TEST(RunBridge, PairsThenRunsWithTheDeviceId) {
  BridgeFixture fixture(
      "echo '[orvane] To connect this computer, confirm the code: WXYZ-0000 at x'\n"
      "echo '[orvane] To connect this computer, confirm the code ABCD-1234 at http://127.0.0.1/connect'\n"
      "read nothing\n"  // standard input is connected to nothing: this read ends at once
      "sleep 0.3\n"
      "printf '{\"deviceId\":\"dev_1\",\"deviceToken\":\"t\"}' > \"$ORVANE_BRIDGE_CONFIG\"\n"
      "echo '[orvane] Connected.'\nexec sleep 300\n");
  auto run = fixture.start_bridge(AgentKind::claude);

  ASSERT_TRUE(wait_until([&] { return fixture.status().step == AgentStep::pairing; }));
  auto status = fixture.status();
  EXPECT_EQ(status.code, "ABCD-1234");
  EXPECT_EQ(status.detail, "Confirming this computer…");

  ASSERT_TRUE(wait_until([&] { return fixture.status().step == AgentStep::running; }));
  status = fixture.status();
  EXPECT_EQ(status.code, std::nullopt);
  EXPECT_EQ(status.device_id, "dev_1");
  EXPECT_EQ(status.detail, "Claude Code is connected with your Claude account");
  EXPECT_EQ(fixture.read(fixture.config.parent_path() / "starts"),
            "claude --server http://127.0.0.1:9 /sp:/usr/bin:/bin\n");
  // The bridge must lead its own group, which is how disconnect reaches the processes it started.
  EXPECT_EQ(getpgid(fixture.pid()), fixture.pid()) << "the bridge leads its own process group";

  fixture.manager->disconnect();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  // A disconnect gives no error.
  EXPECT_EQ(run.get(), std::nullopt) << "a disconnect is no failure";
  EXPECT_TRUE(wait_until([&] { return !process_alive(fixture.pid()); }));
}

// ABCD1234 has no hyphen, and ABC-12345 has its hyphen misplaced, so neither is a code. Every line
// still holds "Connected.", so each case reaches running. A device id is taken only when deviceId
// is a string in valid JSON.
TEST(RunBridge, LinesThatAreNoPairingCodeFallThroughToTheOtherTests) {
  struct Case {
    std::string_view name;
    std::string line;
    std::optional<std::string> device_id;  // from the configuration the case writes first
    std::string config;
  };
  const Case cases[] = {
      {"no hyphen, then connected", "confirm the code ABCD1234 Connected.", "dev_2", R"({"deviceId":"dev_2"})"},
      {"hyphen misplaced", "confirm the code ABC-12345 Connected.", std::nullopt, R"({"deviceId":7})"},
      {"configuration not JSON", "Connected.", std::nullopt, "{not json"},
      {"no configuration", "Connected.", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is written before the line is printed, so it is already there when the
    // bridge reports connected.
    BridgeFixture fixture((c.config.empty() ? std::string() : "printf '%s' '" + c.config + "' > \"$ORVANE_BRIDGE_CONFIG\"\n") +
                          "echo '" + c.line + "'\nexec sleep 300\n");
    auto run = fixture.start_bridge();
    ASSERT_TRUE(wait_until([&] { return fixture.status().step == AgentStep::running; }));
    EXPECT_EQ(fixture.status().code, std::nullopt);
    EXPECT_EQ(fixture.status().device_id, c.device_id);
    fixture.manager->disconnect();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  }
}

// The message is the kind's failure line plus the output tail, with leading spaces and repeated
// "[orvane]" prefixes stripped ("Can't reach the service") and the trailing space of " detail "
// dropped. A 429 answer is replaced by the rate-limit advice.
TEST(RunBridge, ABridgeThatEndsBeforeConnectingFailsTheJob) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"no output", "exit 1\n", "Codex couldn't connect."},
      {"output tail without the log prefix", "echo '  [orvane][orvane] Can'\"'\"'t reach the service'\necho ' detail '\nexit 1\n",
       "Codex couldn't connect.\nCan't reach the service\n detail"},
      {"rate limited", "echo '[orvane] Pairing failed'\necho '[orvane] The Orvane service answered 429'\nexit 1\n",
       "Codex couldn't connect.\nToo many connection attempts from this computer. Wait a minute, then try again."},
      {"reconnecting only changes the detail", "echo 'Reconnecting'\nexit 1\n", "Codex couldn't connect.\nReconnecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture fixture(c.body);
    // get blocks until the job ends, which happens because each body exits.
    auto result = fixture.start_bridge().get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->message, c.message);
  }
}

// Without the script the fake node's sh fails, and that is still reported under the bridge's own
// failure line.
TEST(RunBridge, AMissingScriptIsTheBridgesOwnFailure) {
  BridgeFixture fixture("");
  std::filesystem::remove(fixture.temp.path() / "my resources/orvane-bridge.js");
  auto result = fixture.start_bridge().get();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->message.starts_with("Codex couldn't connect.\n")) << result->message;
}

// The 400 ms delay is long enough to see one start after the kill, then a second start with a new
// pid.
TEST(RunBridge, AConnectedBridgeKilledFromOutsideIsRestartedAfterTheDelay) {
  // exec makes sleep the recorded process, so killing that pid kills the bridge.
  BridgeFixture fixture("echo 'Connected.'\nexec sleep 300\n", 400ms);
  auto run = fixture.start_bridge();
  ASSERT_TRUE(wait_until([&] { return fixture.status().step == AgentStep::running; }));
  const auto first = fixture.pid();

  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return fixture.status().detail == "Connection lost, reconnecting…"; }));
  EXPECT_EQ(fixture.status().step, AgentStep::connecting);
  EXPECT_EQ(fixture.starts(), 1) << "not before the delay";
  ASSERT_TRUE(wait_until([&] { return fixture.starts() == 2 && fixture.status().step == AgentStep::running; }));
  EXPECT_NE(fixture.pid(), first);

  // stop ends the job as cleanly as disconnect: no error.
  fixture.manager->stop();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run.get(), std::nullopt);
}

TEST(RunBridge, DisconnectEndsTheBridgeAndEverythingItStarted) {
  // The script ignores TERM, and its background sleep shares its process group, so both ending
  // shows that the whole group is ended.
  BridgeFixture fixture(
      "trap '' TERM\n"  // the bridge itself ignores the polite signal: it must still go
      "sleep 300 & echo $! > \"$(dirname \"$ORVANE_BRIDGE_CONFIG\")/child\"\n"
      "echo 'Connected.'\nwait\n");
  auto run = fixture.start_bridge();
  ASSERT_TRUE(wait_until([&] { return fixture.status().step == AgentStep::running; }));
  const auto bridge = fixture.pid();
  const auto child = static_cast<pid_t>(std::stol(fixture.read(fixture.config.parent_path() / "child")));
  ASSERT_TRUE(process_alive(child));

  fixture.manager->disconnect();
  EXPECT_TRUE(wait_until([&] { return !process_alive(bridge) && !process_alive(child); }));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run.get(), std::nullopt);
  // After a disconnect the status returns to idle.
  EXPECT_EQ(fixture.status().step, AgentStep::idle);
}

// The application's exit: the runtime stops right after it, so nothing may be left for a timer to finish.
TEST(RunBridge, ExitEndsEverythingTheSetupStartedBeforeItReturns) {
  // The bridge's agent and a status check in flight both ignore the terminate signal, as do their children.
  BridgeFixture fixture(
      "trap '' TERM\n"
      "sleep 300 & echo $! > \"$(dirname \"$ORVANE_BRIDGE_CONFIG\")/child\"\n"
      "echo 'Connected.'\nwait\n",
      10s, 300ms);
  // The grace here is 300 ms, so stop need not wait long for processes that ignore TERM.
  auto run = fixture.start_bridge();
  ASSERT_TRUE(wait_until([&] { return fixture.status().step == AgentStep::running; }));
  auto check_pids = fixture.temp.path() / "check";
  // The fake codex records its own pid and its background child's pid for the status check started
  // below.
  auto tool = fixture.script("bin/codex", "trap '' TERM\nsleep 300 & echo \"$$ $!\" > '" + check_pids.string() +
                                              "'\nwait\n");
  auto check = fixture.start(fixture.stages->is_signed_in(AgentKind::codex, tool, "/usr/bin:/bin"));
  ASSERT_TRUE(wait_until([&] { return fixture.read(check_pids).ends_with('\n'); }));
  std::vector<pid_t> pids{fixture.pid(),
                          static_cast<pid_t>(std::stol(fixture.read(fixture.config.parent_path() / "child")))};
  std::istringstream check_text(fixture.read(check_pids));
  for (pid_t pid; check_text >> pid;) pids.push_back(pid);
  // The four processes are the bridge, its child, the checking tool and the tool's child.
  ASSERT_EQ(pids.size(), 4u);
  for (auto pid : pids) ASSERT_TRUE(process_alive(pid)) << pid;

  fixture.manager->stop();
  // Checked once, with no waiting: stop must have ended all four before it returned.
  for (auto pid : pids) EXPECT_FALSE(process_alive(pid)) << pid << " still runs once stop() has returned";
  ASSERT_EQ(check.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(check.get());
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run.get(), std::nullopt);
}

// The grace is 60 s, but the script does not ignore TERM, so stop must return as soon as the group
// ends.
TEST(RunBridge, ExitWaitsOnlyAsLongAsTheProcessesTakeToEnd) {
  BridgeFixture fixture(
      "sleep 300 & echo $! > \"$(dirname \"$ORVANE_BRIDGE_CONFIG\")/child\"\n"
      "echo 'Connected.'\nwait\n",
      10s, 60s);
  auto run = fixture.start_bridge();
  ASSERT_TRUE(wait_until([&] { return fixture.status().step == AgentStep::running; }));
  const auto child = static_cast<pid_t>(std::stol(fixture.read(fixture.config.parent_path() / "child")));

  // stop runs on another thread so the test can bound how long it takes.
  auto stopped = std::async(std::launch::async, [&] { fixture.manager->stop(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "stop() waited for the grace, not for the group";
  EXPECT_FALSE(process_alive(child));
  EXPECT_FALSE(process_alive(fixture.pid()));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
}

// 8388608 bytes is 8 MiB of "x". Then come 200 lines of 500 zero-padded digits, so the reader must
// cap both the number of lines it keeps and their length.
TEST(RunBridge, AFloodOfOutputKeepsOnlyShortRecentLines) {
  // 8 MiB without a line feed, then many long lines, then the connection.
  BridgeFixture fixture(
      "head -c 8388608 /dev/zero | tr '\\0' 'x'\necho\n"
      "i=0; while [ $i -lt 200 ]; do printf '%0500d\\n' $i; i=$((i+1)); done\n"
      "echo 'Connected.'\nexec sleep 300\n");
  auto run = fixture.start_bridge();
  // Reading the flood takes time, so this wait is allowed 20 s.
  ASSERT_TRUE(wait_until([&] { return fixture.status().step == AgentStep::running; }, 20s));
  auto output = fixture.manager->recent_output();
  // Of all those lines, exactly kRecentOutputLines are kept, each cut to at most
  // kRecentOutputLineCharacters.
  EXPECT_EQ(output.size(), kRecentOutputLines);
  for (const auto& line : output) EXPECT_LE(line.size(), kRecentOutputLineCharacters);
  fixture.manager->disconnect();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace orvane
