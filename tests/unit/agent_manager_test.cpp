/*
 * Checks how AgentManager keeps several setup jobs apart: each connect starts a job with a
 * generation number (two connects here give 1 and 2), and a newer connect, stop or disconnect
 * makes older generations stale. Every write a job makes into the shared status, bridge slot,
 * sign-in input or saved choice carries its generation, and only writes from the current one land.
 * The fixture's `stages` scripts each stage (holding and releasing it, making sign-in wait for a
 * code, failing or slowing code writes) and records the calls made and the bridges started and
 * stopped. `settle` waits on the status, and `submit` hands in a code.
 */
#include "agent_setup/agent_manager.hpp"
#include "agent_setup/saved_choice.hpp"
#include "support/agent_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace orvane {
namespace {

using testing::step_is;

// An input of the test's own, to tell apart which sign-in a code reached.
class LocalInput final : public SigninInput {
 public:
  // Appends instead of replacing and always reports success, so a test can read exactly which
  // input a code reached and how often.
  boost::asio::awaitable<Result<void>> write_all(std::string bytes) override {
    written += bytes;
    co_return Result<void>{};
  }
  std::string written;
};

class AgentManagerTest : public ::testing::Test, protected testing::AgentFixture {
 protected:
  // The predicate is checked again on what `settle` returns, so a status that never reaches the
  // running step for this agent gives false instead of passing.
  bool running(AgentKind kind) {
    auto status = settle([&](const AgentStatus& s) { return s.step == AgentStep::running && s.agent == kind; });
    return status.step == AgentStep::running && status.agent == kind;
  }
};

TEST_F(AgentManagerTest, TwoQuickConnectsLeaveOnlyTheSecondVisible) {
  // Holding claude parks job 1 in a stage, so the gemini connect supersedes a job that is still
  // alive instead of one that has already finished.
  stages->hold(AgentKind::claude);
  manager->connect(AgentKind::claude);
  manager->connect(AgentKind::gemini);
  ASSERT_TRUE(running(AgentKind::gemini));
  // A snapshot of the settled status, to prove the released first job changes nothing afterwards.
  auto settled = status();

  // The first job finishes the stage it was held in, then ends without a trace.
  stages->release(AgentKind::claude);
  ASSERT_TRUE(wait_for_jobs(1)) << "only the second job keeps running";
  EXPECT_EQ(status(), settled);
  EXPECT_EQ(settled.device_id, "device-gemini");
  // The one started bridge is gemini's; no stop means the superseded job did not tear down the
  // current job's bridge either.
  EXPECT_EQ(stages->bridges().started, 1);
  EXPECT_EQ(stages->bridges().stopped, 0);
  // No `run_bridge claude` call shows the released job left before reaching its bridge stage.
  for (const auto& call : stages->calls()) EXPECT_FALSE(call.starts_with("run_bridge claude")) << call;
  EXPECT_EQ(read_saved_choice(data), AgentKind::gemini) << "the superseded job must not save its choice";
}

// What a double click on "Connect" should give: one installation, one sign-in in the browser, one bridge.
TEST_F(AgentManagerTest, AConnectTwiceInAHurryInstallsAndSignsInOnce) {
  // With both emptied, install and sign-in stages have work to do, so the counts below would be 2
  // if both connects did that work.
  stages->tools.clear();
  stages->signed_in.clear();
  stages->hold(AgentKind::claude);
  manager->connect(AgentKind::claude);
  manager->connect(AgentKind::claude);
  stages->release(AgentKind::claude);
  ASSERT_TRUE(running(AgentKind::claude));
  ASSERT_TRUE(wait_for_jobs(1));
  auto calls = stages->calls();
  // Counted over both jobs: exactly one of each shows the second connect of the same agent did not
  // repeat the first one's installation or sign-in.
  EXPECT_EQ(std::ranges::count_if(calls, [](const auto& c) { return c.starts_with("install_tool"); }), 1);
  EXPECT_EQ(std::ranges::count_if(calls, [](const auto& c) { return c.starts_with("run_sign_in"); }), 1);
  EXPECT_EQ(stages->bridges().started, 1);
}

TEST_F(AgentManagerTest, ASupersededJobsWritesNeverLand) {
  stages->hold(AgentKind::codex);
  manager->connect(AgentKind::codex);
  manager->connect(AgentKind::codex);
  // The second connect made generation 1 stale; every stale write below uses 1 and every current
  // write uses 2.
  ASSERT_FALSE(manager->is_current(1));
  ASSERT_TRUE(manager->is_current(2));
  // Let the current job make its first write and park, so that only the writes below change the status.
  settle([](const AgentStatus& s) { return s.detail == "Getting things ready…"; });

  struct Writer {
    std::string_view name;
    std::function<void(AgentManager&, std::uint64_t)> write;
  };
  // `before` is taken again ahead of each entry, so each current write must change something
  // relative to what the entries above it left; `set_detail`, for instance, differs from the
  // parked "Getting things ready…".
  const Writer writers[] = {
      {"set_progress", [](AgentManager& m, std::uint64_t g) { m.set_progress(g, AgentStep::installing, "x"); }},
      {"set_failed", [](AgentManager& m, std::uint64_t g) { m.set_failed(g, "broken"); }},
      {"set_accepts_code", [](AgentManager& m, std::uint64_t g) { m.set_accepts_code(g, true); }},
      {"offer_login_url", [](AgentManager& m, std::uint64_t g) { m.offer_login_url(g, "https://a.example"); }},
      {"set_pairing", [](AgentManager& m, std::uint64_t g) { m.set_pairing(g, "ABCD-1234", "confirm"); }},
      {"set_running", [](AgentManager& m, std::uint64_t g) { m.set_running(g, "device", "connected"); }},
      {"set_detail", [](AgentManager& m, std::uint64_t g) { m.set_detail(g, "Reconnecting…"); }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    auto before = status();
    writer.write(*manager, 1);
    EXPECT_EQ(status(), before) << "stale generation";
    writer.write(*manager, 2);
    EXPECT_NE(status(), before) << "current generation";
  }

  auto stale_bridge = stages->make_bridge();
  // A stale job cannot park its bridge in the manager; the bridge is stopped rather than left
  // running with no owner.
  EXPECT_FALSE(manager->adopt_bridge_process(1, std::move(stale_bridge)));
  EXPECT_EQ(stages->bridges().stopped, 1) << "a superseded job's bridge is stopped at once";
  EXPECT_EQ(manager->take_bridge_process(1), nullptr);

  auto stale_input = std::make_shared<LocalInput>();
  // The stale input is refused, so no input is held and the submit below has nowhere to go.
  EXPECT_FALSE(manager->offer_signin_input(1, stale_input));
  EXPECT_EQ(submit("123"), AgentActionResult::conflict);
  EXPECT_EQ(stale_input->written, "");

  // The directory exists before the stale save, so a missing agent.json afterwards comes from the
  // generation check alone and not from a missing directory.
  std::filesystem::create_directories(data);
  manager->save_choice(1, AgentKind::codex, data);
  EXPECT_FALSE(std::filesystem::exists(data / "agent.json"));
  manager->save_choice(2, AgentKind::codex, data);
  EXPECT_EQ(read_saved_choice(data), AgentKind::codex);
}

TEST_F(AgentManagerTest, DisconnectForgetsTheChoiceStopsTheBridgeAndGoesIdle) {
  manager->connect(AgentKind::gemini);
  ASSERT_TRUE(running(AgentKind::gemini));
  ASSERT_EQ(read_saved_choice(data), AgentKind::gemini);

  manager->disconnect();
  // Disconnect resets the whole status to its default, not just the step.
  EXPECT_EQ(status(), AgentStatus{});
  EXPECT_FALSE(std::filesystem::exists(data / "agent.json"));
  EXPECT_EQ(stages->bridges().stopped, 1);
  // The job ends silently once its bridge is gone; nothing it does afterwards shows.
  ASSERT_TRUE(wait_for_jobs());
  EXPECT_EQ(status(), AgentStatus{});

  manager->disconnect();  // nothing to forget, nothing to stop: still fine
  EXPECT_EQ(status(), AgentStatus{});
  // Still 1: the second disconnect finds no bridge to stop.
  EXPECT_EQ(stages->bridges().stopped, 1);
}

TEST_F(AgentManagerTest, AFailedJobKeepsWhereItGotToButDropsTheCode) {
  // The bridge stage writes every kind of progress under the current generation and then fails, to
  // show which of those writes survive the failure.
  stages->bridge = [this](const SetupJob& job) -> boost::asio::awaitable<std::optional<Error>> {
    manager->offer_login_url(job.generation, "https://sign-in.example/done");
    manager->set_running(job.generation, "device-7", "Gemini CLI is connected");
    manager->set_pairing(job.generation, "ABCD-1234", "Confirming this computer…");
    manager->set_accepts_code(job.generation, true);
    co_return Error{"Gemini CLI couldn't connect."};
  };
  ::testing::internal::CaptureStderr();
  manager->connect(AgentKind::gemini);
  auto failed = settle([](const AgentStatus& s) { return s.step == AgentStep::failed; });
  auto errors = ::testing::internal::GetCapturedStderr();

  // `accepts_code` stays at its default here, so the failure must clear the code acceptance set
  // just before; the login URL, detail and device id are kept.
  AgentStatus expected;
  expected.step = AgentStep::failed;
  expected.agent = AgentKind::gemini;
  expected.login_url = "https://sign-in.example/done";
  expected.detail = "Confirming this computer…";
  expected.error = "Gemini CLI couldn't connect.";
  expected.device_id = "device-7";
  EXPECT_EQ(failed, expected);
  EXPECT_EQ(errors, "orvane agent: Gemini CLI couldn't connect.\n");
}

TEST_F(AgentManagerTest, ACodeReachesOnlyAWaitingSignIn) {
  // Before any connect there is no sign-in, so a code has nothing to reach.
  EXPECT_EQ(submit("123456"), AgentActionResult::conflict) << "nothing waits";

  stages->signed_in.clear();
  stages->sign_in_waits_for_code = true;
  manager->connect(AgentKind::claude);
  // Waits for both, so the sign-in is offering its URL and also holding an input that takes a
  // code.
  auto waiting = settle([](const AgentStatus& s) { return s.accepts_code && s.login_url; });
  EXPECT_EQ(waiting.step, AgentStep::signing_in);
  EXPECT_EQ(waiting.detail, "Sign in with your Claude account in your browser…");
  EXPECT_EQ(waiting.login_url, "https://sign-in.example/claude");

  EXPECT_EQ(submit("abc-123"), AgentActionResult::done);
  // The code reaches the sign-in with a newline appended.
  EXPECT_EQ(stages->codes_received(), std::vector<std::string>{"abc-123\n"});
  auto connected = settle([](const AgentStatus& s) { return s.step == AgentStep::running; });
  // Once running, the code prompt and login URL are cleared and the input the sign-in held is
  // closed.
  EXPECT_FALSE(connected.accepts_code);
  EXPECT_EQ(connected.login_url, std::nullopt);
  EXPECT_TRUE(stages->last_input_closed());
  EXPECT_EQ(submit("late"), AgentActionResult::conflict) << "the sign-in has ended";
  // Still one code: the late submit was refused, not queued.
  EXPECT_EQ(stages->codes_received().size(), 1u);
}

TEST_F(AgentManagerTest, AFailedOrOverlappingWriteIsAConflict) {
  stages->signed_in.clear();
  stages->sign_in_waits_for_code = true;
  // Every code write fails after 100 ms, which gives a window to overlap a second submit.
  stages->code_writes_fail = true;
  stages->code_write_time = std::chrono::milliseconds(100);
  manager->connect(AgentKind::claude);
  settle([](const AgentStatus& s) { return s.accepts_code; });

  // Spawned on the app's executor and left running, so this write is still in progress when the
  // next submit arrives.
  auto first = boost::asio::co_spawn(app.runtime().executor(), manager->submit_code("one"), boost::asio::use_future);
  // 20 ms is well inside the 100 ms write, so the second submit meets a write in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(submit("two"), AgentActionResult::conflict) << "one write at a time";
  EXPECT_EQ(first.get(), AgentActionResult::conflict) << "the write failed";
  // A failed write does not end the sign-in; it keeps waiting for a code.
  EXPECT_EQ(status().step, AgentStep::signing_in) << "the sign-in still waits for a code";
}

// A superseded sign-in must neither take the code meant for the current one nor close its input.
TEST_F(AgentManagerTest, OnlyTheCurrentSignInHoldsTheInput) {
  stages->hold(AgentKind::claude);
  manager->connect(AgentKind::claude);
  auto first = std::make_shared<LocalInput>();
  // While job 1 is held, it holds the sign-in input.
  ASSERT_TRUE(manager->offer_signin_input(1, first));
  // Only a weak reference stays in the test, so expiry below shows the manager itself let go of
  // the first input.
  std::weak_ptr<LocalInput> first_watch = first;
  first.reset();

  manager->connect(AgentKind::claude);
  EXPECT_TRUE(first_watch.expired()) << "connect closes the old sign-in's input";
  auto second = std::make_shared<LocalInput>();
  ASSERT_TRUE(manager->offer_signin_input(2, second));
  auto stale = std::make_shared<LocalInput>();
  EXPECT_FALSE(manager->offer_signin_input(1, stale));
  // Withdrawing an input the manager never took must leave the current one in place, as the
  // successful submit below shows.
  manager->withdraw_signin_input(*stale);

  EXPECT_EQ(submit("code"), AgentActionResult::done);
  EXPECT_EQ(second->written, "code\n");
  EXPECT_EQ(stale->written, "");

  manager->withdraw_signin_input(*second);
  // Once the current input is withdrawn, no input is held and codes are refused.
  EXPECT_EQ(submit("again"), AgentActionResult::conflict);
}

TEST_F(AgentManagerTest, RepairNeedsAChosenAgentAndPairsAgain) {
  // With no agent chosen yet, repair is refused without starting a job or touching the status.
  EXPECT_EQ(manager->repair(), AgentActionResult::conflict);
  EXPECT_EQ(status(), AgentStatus{});
  EXPECT_TRUE(stages->calls().empty()) << "no job started";

  manager->connect(AgentKind::codex);
  ASSERT_TRUE(running(AgentKind::codex));
  std::filesystem::create_directories(data / "bridge");
  // A pairing record with a device id, which repair must delete so that the next bridge pairs from
  // scratch.
  std::ofstream(data / "bridge" / "bridge.json") << R"({"deviceId":"device-codex"})";

  EXPECT_EQ(manager->repair(), AgentActionResult::accepted);
  EXPECT_FALSE(std::filesystem::exists(data / "bridge" / "bridge.json"));
  EXPECT_EQ(stages->bridges().stopped, 1) << "the old bridge is stopped";
  ASSERT_TRUE(running(AgentKind::codex));
  // Two starts: the original bridge and the one started by repair after the old one was stopped.
  EXPECT_EQ(stages->bridges().started, 2);
}

TEST_F(AgentManagerTest, StopSupersedesWithoutChangingTheStatus) {
  manager->connect(AgentKind::claude);
  ASSERT_TRUE(running(AgentKind::claude));
  auto before = status();
  // Stop ends the bridge and makes generation 1 stale, but unlike disconnect it leaves the status
  // as it was.
  manager->stop();
  EXPECT_EQ(stages->bridges().stopped, 1);
  EXPECT_FALSE(manager->is_current(1));
  ASSERT_TRUE(wait_for_jobs());
  EXPECT_EQ(status(), before);
}

TEST_F(AgentManagerTest, RecentOutputKeepsTheLast40LinesOf300Characters) {
  for (int i = 0; i < 45; ++i) manager->append_output("line " + std::to_string(i));
  auto lines = manager->recent_output();
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front(), "line 5");
  EXPECT_EQ(lines.back(), "line 44");

  manager->clear_recent_output();
  std::string accents;
  // Each repetition counts as one character of two bytes: 301 of them make 602 bytes, and the
  // 300-character limit keeps 600.
  for (int i = 0; i < 301; ++i) accents += "\xC3\xA9";
  manager->append_output(accents);
  // The middle byte comes back as the three-byte sequence expected below rather than as itself,
  // while the bytes around it stay.
  manager->append_output("x\xFFy");
  lines = manager->recent_output();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], accents.substr(0, 600)) << "cut by characters, not bytes";
  EXPECT_EQ(lines[1], "x\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace orvane
