/*
 * Drives the local server's control routes over real loopback sockets and compares every answer
 * byte for byte: the agent status and update status reads, the guarded agent actions and the
 * guarded update apply action. Each test starts a server in SetUp on a port the system picks,
 * wired to the fixture's app, agent manager and scripted setup stages, and talks to it only
 * through the probe helpers. The stages let a test hold, fail or script each setup job, and
 * `settle` returns a manager status once a predicate on it holds. After the requests, a test
 * checks the manager's snapshot, the UI state or the stage records to see what the answered
 * requests changed, and what the refused ones left alone.
 */
#include "agent_setup/saved_choice.hpp"
#include "server/control_endpoints.hpp"
#include "server/local_server.hpp"
#include "support/agent_fixture.hpp"
#include "support/http_probe.hpp"
#include "updates/ui_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::ProbeResponse;
using testing::request_text;
using testing::send_raw;

// The exact status document of a manager that has done nothing yet. Field order is part of the
// comparison, because expect_json matches the body as one string and not as parsed JSON.
constexpr std::string_view kInitialAgentStatus =
    R"({"available":true,"agents":["codex","claude","gemini"],"step":"idle","agent":null,"code":null,)"
    R"("login_url":null,"accepts_code":false,"detail":null,"error":null,"device_id":null})";

// Joins the gtest fixture with the agent fixture, which supplies `app`, `manager`, `stages`,
// `data`, `holders`, `settle` and `wait_for_jobs`. Every test gets its own server and manager.
class ControlEndpointsTest : public ::testing::Test, protected testing::AgentFixture {
 protected:
  void SetUp() override {
    ui_state_ = std::make_shared<UiState>(app, std::nullopt, 100, std::nullopt);
    auto started = start_local_server_blocking(app.runtime(), app, ui_state_, manager, {.preferred_port = 0});
    ASSERT_TRUE(started) << started.error().message;
    port_ = started->port;
    host_ = "127.0.0.1:" + std::to_string(port_);
    // Taken after the server starts, so the count includes the reference the server holds.
    holders = manager.use_count();  // with the server's own reference
  }

  // For HEAD the probe is told that no body follows, so it does not wait for the Content-Length
  // bytes the server never sends.
  ProbeResponse get(std::string_view target, std::string_view method = "GET") {
    return send_raw(port_, request_text(method, target, host_), {.head = method == "HEAD"});
  }
  // The guard is a whole header line with its CRLF, or empty. Content-Length is always sent, even
  // for an empty body, so every POST declares its length.
  ProbeResponse post(std::string_view target, std::string_view guard, std::string_view body = {}) {
    auto headers = std::string(guard) + "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return send_raw(port_, request_text("POST", target, host_, headers) + std::string(body));
  }
  // The action string may carry its own query, which is appended unchanged after the action path.
  ProbeResponse agent_action(std::string_view action, std::string_view body = {}) {
    return post("/__orvane/agent/" + std::string(action), "x-orvane-agent: 1\r\n", body);
  }
  // The query is appended as raw text. "" gives the bare path. No body is sent.
  ProbeResponse apply(std::string_view query) {
    return post("/__orvane/updates/apply" + std::string(query), "x-orvane-update: 1\r\n");
  }

  // Every JSON read answer must be 200, typed application/json, marked no-store and exactly the
  // given text.
  static void expect_json(const ProbeResponse& answer, std::string_view body) {
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    EXPECT_EQ(answer.headers["cache-control"], "no-store");
    EXPECT_EQ(answer.body, body);
  }
  // Refusals and answered actions carry only a status: an empty body and no Content-Type.
  static void expect_bare(const ProbeResponse& answer, unsigned status) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.headers.count("content-type"), 0u);
  }

  std::shared_ptr<UiState> ui_state_;
  std::uint16_t port_ = 0;
  std::string host_;
};

TEST_F(ControlEndpointsTest, ReadsAnswerTheDocumentsByteForByte) {
  // A fresh server reports "checking" as true. It turns false only after finish_launch_check, as
  // the next block shows.
  expect_json(get("/__orvane/agent"), kInitialAgentStatus);
  expect_json(get("/__orvane/updates"), R"({"checking":true,"ui":null,"app":null})");

  auto& status = ui_state_->update_status();
  // After the launch check ends and a UI build and app version are offered, "ui" reports the
  // build's number and "app" its version string.
  status.finish_launch_check();
  status.offer_ui_build(UiBuild{"/ui/300", 300});
  status.set_app_version("0.6.9");
  expect_json(get("/__orvane/updates"), R"({"checking":false,"ui":300,"app":"0.6.9"})");

  // HEAD on each read route must match GET: the same type and cache headers, a Content-Length
  // equal to the GET body's size, no body, and a connection left open.
  for (auto target : {"/__orvane/agent", "/__orvane/updates"}) {
    SCOPED_TRACE(target);
    auto full = get(target);
    auto head = get(target, "HEAD");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers["content-type"], "application/json");
    EXPECT_EQ(head.headers["cache-control"], "no-store");
    EXPECT_EQ(head.headers["content-length"], std::to_string(full.body.size()));
    EXPECT_FALSE(head.closed);
  }
}

// The bridge stage publishes a pairing code and a detail line for the job's generation, and then
// fails. The failed status keeps the detail, drops the code, and carries the error with its
// newline and quotes JSON-escaped.
TEST_F(ControlEndpointsTest, AFailedSetupShowsItsErrorWithoutACode) {
  stages->bridge = [this](const SetupJob& job) -> boost::asio::awaitable<std::optional<Error>> {
    manager->set_pairing(job.generation, "ABCD-1234", "Confirming this computer…");
    co_return Error{"Claude Code couldn't connect.\n\"slow down\" said the service"};
  };
  ::testing::internal::CaptureStderr();
  // The connect is answered 202 before the job ends, so the test waits for the failed step before
  // reading the status.
  EXPECT_EQ(agent_action("connect?agent=claude").status, 202u);
  settle([](const AgentStatus& s) { return s.step == AgentStep::failed; });
  ::testing::internal::GetCapturedStderr();
  expect_json(get("/__orvane/agent"),
              R"({"available":true,"agents":["codex","claude","gemini"],"step":"failed","agent":"claude",)"
              R"("code":null,"login_url":null,"accepts_code":false,"detail":"Confirming this computer…",)"
              R"("error":"Claude Code couldn't connect.\n\"slow down\" said the service","device_id":null})");
}

TEST_F(ControlEndpointsTest, RefusesForeignHostsAndMissingGuards) {
  const std::string foreign = "localhost:" + std::to_string(port_);
  constexpr std::string_view kApplyUi = "/__orvane/updates/apply?kind=ui";
  struct Case {
    std::string_view name;
    std::string bytes;
    unsigned status;
  };
  const Case cases[] = {
      {"updates, foreign host", request_text("GET", "/__orvane/updates", foreign), 421},
      {"agent, no host", request_text("GET", "/__orvane/agent", ""), 421},
      {"agent, host without port", request_text("GET", "/__orvane/agent", "127.0.0.1"), 421},
      {"HEAD agent, foreign host", request_text("HEAD", "/__orvane/agent", foreign), 421},
      {"apply without guard", request_text("POST", kApplyUi, host_, "Content-Length: 0\r\n"), 403},
      {"apply, the other guard", request_text("POST", kApplyUi, host_, "x-orvane-agent: 1\r\n"), 403},
      {"apply, foreign host", request_text("POST", kApplyUi, foreign, "x-orvane-update: 1\r\n"), 403},
      {"connect without guard", request_text("POST", "/__orvane/agent/connect?agent=claude", host_), 403},
      {"connect, foreign host",
       request_text("POST", "/__orvane/agent/connect?agent=claude", foreign, "x-orvane-agent: 1\r\n"), 403},
      {"connect, no host", request_text("POST", "/__orvane/agent/connect?agent=claude", "", "x-orvane-agent: 1\r\n"),
       403},
      {"unknown action without guard", request_text("POST", "/__orvane/agent/restart", host_), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HEAD cases are recognised by their first bytes, so the probe does not wait for a body.
    auto answer = send_raw(port_, c.bytes, {.head = c.bytes.starts_with("HEAD")});
    expect_bare(answer, c.status);
  }
  // A default AgentStatus equals the untouched manager, so any refused request that reached the
  // manager would show here.
  EXPECT_EQ(manager->snapshot(), AgentStatus{}) << "no refused request acted";

  // Only the guard's presence counts, under any spelling of its name.
  for (auto guard : {"X-Orvane-Agent: 1\r\n", "x-orvane-agent: \r\n", "x-ORVANE-agent: yes\r\n"}) {
    SCOPED_TRACE(guard);
    // Disconnect on an idle manager still answers 204, which makes it a plain check that the guard
    // passed with an empty or odd value and a mixed-case name.
    EXPECT_EQ(post("/__orvane/agent/disconnect", guard).status, 204u);
  }
}

// Each route answers a method it does not take with 405 and an Allow header naming the methods it
// does take. The agent guard is sent in every case, so the refusal can only come from the method.
TEST_F(ControlEndpointsTest, WrongMethodsGet405WithAllow) {
  struct Case {
    std::string_view method, target, allow;
  };
  const Case cases[] = {
      {"POST", "/__orvane/updates", "GET, HEAD"},   {"PUT", "/__orvane/agent", "GET, HEAD"},
      {"OPTIONS", "/__orvane/agent", "GET, HEAD"},  {"GET", "/__orvane/updates/apply", "POST"},
      {"HEAD", "/__orvane/updates/apply", "POST"},  {"GET", "/__orvane/agent/connect", "POST"},
      {"DELETE", "/__orvane/agent/disconnect", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto answer = send_raw(port_, request_text(c.method, c.target, host_, "x-orvane-agent: 1\r\n"),
                           {.head = c.method == "HEAD"});
    EXPECT_EQ(answer.status, 405u);
    EXPECT_EQ(answer.headers["allow"], c.allow);
    EXPECT_EQ(answer.body, "");
  }
  // None of the refused methods reached the manager.
  EXPECT_EQ(manager->snapshot(), AgentStatus{});
  // A trailing "/" is another path: the web client's files answer it, not the status route.
  EXPECT_NE(get("/__orvane/agent/").headers["content-type"], "application/json");
}

// Only the exact raw query texts are accepted. Case, extra parameters, a trailing "&",
// percent-encoding, a repeated key and a fragment all answer 409. "?kind=app" is 409 here because
// no application update is waiting.
TEST_F(ControlEndpointsTest, ApplyTakesExactlyOneOfTwoQueries) {
  ui_state_->update_status().offer_ui_build(UiBuild{"/ui/300", 300});
  for (auto query : {"", "?", "?kind=UI", "?kind=ui&x=1", "?x=1&kind=ui", "?kind=ui&", "?kind=%75i", "?kind=app",
                     "?kind=app&kind=ui", "?kind=ui#top"}) {
    SCOPED_TRACE(query);
    expect_bare(apply(query), 409);
  }
  EXPECT_EQ(ui_state_->active_build(), std::nullopt) << "no refused apply moved the build";

  // The first apply moves the offered build into the active one and answers 204. A second apply
  // finds nothing offered and answers 409.
  expect_bare(apply("?kind=ui"), 204);
  EXPECT_EQ(ui_state_->active_build(), (UiBuild{"/ui/300", 300}));
  expect_bare(apply("?kind=ui"), 409);
  // After the apply, the updates document no longer reports the offered UI build.
  expect_json(get("/__orvane/updates"), R"({"checking":true,"ui":null,"app":null})");
  // Applying a UI build never restarts the application.
  EXPECT_EQ(app.restarts(), 0);
}

// The rows run in order on one manager, so each row starts from the state the row before left.
// Every job is held in "preparing", so a changed agent stays visible. The "1234" body is sent with
// every action.
TEST_F(ControlEndpointsTest, AgentActionsFollowTheTable) {
  for (auto kind : kAgentKinds) stages->hold(kind);  // every job parks in "preparing"
  struct Case {
    std::string_view action;
    unsigned status;
    std::optional<AgentKind> agent_after;  // checked when the action changed the agent
  };
  // The parameter value must match a kind in lowercase after percent-decoding. Only the first
  // "agent" parameter is read: "codex&claude" picks the first, and a first value of "Codex" is 400
  // whatever follows. The action segment is percent-decoded before matching, so "con%6Eect" is
  // connect, but a decoded "/" or space never matches and gives 404. An undecodable "%FF" is 400.
  // Repair on a running job answers 202 and keeps its agent. Disconnect is 204 even when already
  // idle.
  const Case cases[] = {
      {"repair", 409, std::nullopt},
      {"code", 409, std::nullopt},
      {"connect", 400, std::nullopt},
      {"connect?agent=Claude", 400, std::nullopt},
      {"connect?agent=", 400, std::nullopt},
      {"connect?agent", 400, std::nullopt},
      {"connect?agent=claude+", 400, std::nullopt},
      {"connect?agent=gemini%00", 400, std::nullopt},
      {"connect?agent=%FF", 400, std::nullopt},
      {"connect?agents=codex", 400, std::nullopt},
      {"connect?agent=claude", 202, AgentKind::claude},
      {"connect?x=1&agent=gemini", 202, AgentKind::gemini},
      {"connect?agent=codex&agent=claude", 202, AgentKind::codex},
      {"connect?agent=Codex&agent=claude", 400, AgentKind::codex},
      {"connect?agent=cl%61ude", 202, AgentKind::claude},
      {"connect?%61gent=gemini", 202, AgentKind::gemini},
      {"con%6Eect?agent=codex", 202, AgentKind::codex},
      {"repair", 202, AgentKind::codex},
      {"restart", 404, AgentKind::codex},
      {"CONNECT?agent=codex", 404, AgentKind::codex},
      {"connect%20?agent=codex", 404, AgentKind::codex},
      {"con%2Fnect?agent=codex", 404, AgentKind::codex},
      {"%FF", 400, AgentKind::codex},
      {"disconnect", 204, std::nullopt},
      {"disconnect", 204, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto answer = agent_action(c.action, "1234");
    expect_bare(answer, c.status);
    auto status = manager->snapshot();
    EXPECT_EQ(status.agent, c.agent_after);
    // With the stages holding every job, a set agent means the step is "preparing", and no agent
    // means the step is "idle".
    EXPECT_EQ(status.step, c.agent_after ? AgentStep::preparing : AgentStep::idle);
  }
}

TEST_F(ControlEndpointsTest, CodeBodiesGetTheirAnswers) {
  stages->signed_in.clear();
  stages->sign_in_waits_for_code = true;
  // The existing comment applies to the whole loop below: each delivered code ends its sign-in,
  // and a new connect is needed before the next code.
  stages->sign_in_signs_in = false;  // every sign-in ends unsigned, so each code below needs a new one
  ::testing::internal::CaptureStderr();  // those ends are logged as failures
  // The sign-in is ready for a code once accepts_code turns true. ASSERT fails the test if settle
  // returns without that.
  auto wait_for_sign_in = [&] {
    ASSERT_TRUE(settle([](const AgentStatus& s) { return s.accepts_code; }).accepts_code);
  };
  agent_action("connect?agent=claude");
  wait_for_sign_in();

  // 600 single-byte letters exceed the 512-byte limit for a code, though they stay under the
  // 1024-byte limit for a body.
  const std::string latin(600, 'a');
  struct Refused {
    std::string_view name;
    std::string bytes;
    unsigned status;
  };
  const auto code_request = [&](std::string_view headers) {
    return request_text("POST", "/__orvane/agent/code", host_, "x-orvane-agent: 1\r\n" + std::string(headers));
  };
  // Bodies over 1024 bytes are refused with 413, whether announced by Content-Length or in chunks.
  // Bad chunk framing is also 413. Bodies that can be read but give no usable code are 400: more
  // than 512 bytes, invalid UTF-8, empty, only white space (including the multi-byte spaces
  // shown), or a CR or LF inside.
  const Refused refused[] = {
      {"1025 bytes", code_request("Content-Length: 1025\r\n") + std::string(1025, 'a'), 413},
      {"1025 bytes chunked", code_request("Transfer-Encoding: chunked\r\n") + "401\r\n" + std::string(1025, 'a') +
                                 "\r\n0\r\n\r\n", 413},
      {"a length above the limit", code_request("Content-Length: 5000\r\n") + "abc", 413},
      {"broken chunk framing", code_request("Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n0\r\n\r\n", 413},
      {"600 letters", code_request("Content-Length: 600\r\n") + latin, 400},
      {"513 bytes", code_request("Content-Length: 513\r\n") + std::string(513, 'b'), 400},
      {"1024 bytes that are not UTF-8", code_request("Content-Length: 1024\r\n") + std::string(1024, '\xFF'), 400},
      {"empty", code_request("Content-Length: 0\r\n"), 400},
      {"white space only", code_request("Content-Length: 9\r\n") + " \t\r\n\xC2\xA0\xE3\x80\x80", 400},
      {"line feed inside", code_request("Content-Length: 5\r\n") + "ab\ncd", 400},
      {"carriage return inside", code_request("Content-Length: 5\r\n") + "ab\rcd", 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expect_bare(send_raw(port_, c.bytes), c.status);
  }
  // A body that ends before its announced length cannot be read.
  expect_bare(send_raw(port_, code_request("Content-Length: 10\r\n") + "abc", {.half_close = true}), 413);
  // No refused body reached the sign-in's input.
  EXPECT_TRUE(stages->codes_received().empty());
  EXPECT_TRUE(manager->snapshot().accepts_code) << "the sign-in still waits";

  struct Delivered {
    std::string_view name;
    std::string body;
    std::string written;
  };
  // Accepted codes are trimmed of surrounding white space, including the multi-byte kind, and
  // written with one "\n". An invalid byte is written as the three-byte sequence shown. 256 spaces
  // + 512 'c' + 256 spaces makes exactly 1024 bytes, so it passes the body limit, and after
  // trimming the code is exactly 512 bytes.
  const Delivered delivered[] = {
      {"surrounding white space", "  ABCD-1234\n", "ABCD-1234\n"},
      {"wide white space", "\xC2\xA0" "code\xE3\x80\x80", "code\n"},
      {"not UTF-8", "ab\xFF" "cd", "ab\xEF\xBF\xBD" "cd\n"},
      {"512 bytes in 1024", std::string(256, ' ') + std::string(512, 'c') + std::string(256, ' '),
       std::string(512, 'c') + "\n"},
  };
  for (const auto& c : delivered) {
    SCOPED_TRACE(c.name);
    // Each code ends its sign-in unsigned, so a new connect is needed whenever the previous code
    // closed the sign-in.
    if (!manager->snapshot().accepts_code) {
      agent_action("connect?agent=claude");
      wait_for_sign_in();
    }
    expect_bare(agent_action("code", c.body), 204);
    EXPECT_EQ(stages->codes_received().back(), c.written);
  }
  // After the last code the sign-in ends. A code sent with no sign-in waiting is refused with 409.
  settle([](const AgentStatus& s) { return !s.accepts_code; });
  expect_bare(agent_action("code", "ABCD-1234"), 409);

  // A sign-in that waits but whose input cannot take the code.
  stages->code_writes_fail = true;
  agent_action("connect?agent=claude");
  wait_for_sign_in();
  expect_bare(agent_action("code", "ABCD-1234"), 409);
  ::testing::internal::GetCapturedStderr();
}

// Applying an application update answers 202 first. After kRestartDelay, measured from the
// request, it stops the running bridge once and then restarts the app. The status keeps its
// running step.
TEST_F(ControlEndpointsTest, RestartAnswersWaitsStopsTheBridgeThenRestarts) {
  expect_bare(apply("?kind=app"), 409);  // no application update waits yet
  agent_action("connect?agent=gemini");
  // A bridge must be running so that its stop before the restart can be timed.
  ASSERT_EQ(settle([](const AgentStatus& s) { return s.step == AgentStep::running; }).step, AgentStep::running);
  // Setting an app version is what makes an application update wait, so the apply below is
  // answered 202 instead of 409.
  ui_state_->update_status().set_app_version("0.6.9");

  // The probe helper lingers after an answer to see whether the connection closes; the time the answer
  // arrived is what counts here, so this request is made by hand.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  socket.connect({boost::asio::ip::address_v4::loopback(), port_});
  // Taken before the request is written, so the stop time is measured against the moment of
  // asking.
  auto asked = std::chrono::steady_clock::now();
  boost::asio::write(socket, boost::asio::buffer(request_text("POST", "/__orvane/updates/apply?kind=app", host_,
                                                              "x-orvane-update: 1\r\nContent-Length: 0\r\n")));
  std::string head;
  // Reads only up to the end of the header block. The answer's arrival time is taken as soon as
  // the head arrives.
  boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n");
  auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 202 ")) << head;
  // For 150 ms after the answer, neither the bridge stop nor the restart may have happened.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(stages->bridges().stopped, 0) << "nothing happens during the pause";
  EXPECT_EQ(app.restarts(), 0);

  // Allows up to 3 s for the single restart.
  ASSERT_TRUE(testing::wait_until([&] { return app.restarts() == 1; }, 3s));
  auto stopped = stages->bridges().stop_times;
  ASSERT_EQ(stopped.size(), 1u) << "the bridge is stopped once, before the restart";
  auto restarted = app.restart_times().front();
  // The stop comes no sooner than kRestartDelay after the request, after the answer, and no later
  // than the restart. The restart itself follows the answer within 1 s.
  EXPECT_GE(stopped.front() - asked, kRestartDelay);
  EXPECT_GT(stopped.front(), answered);
  EXPECT_LE(stopped.front(), restarted);
  EXPECT_LT(restarted - answered, 1s);
  EXPECT_EQ(manager->snapshot().step, AgentStep::running) << "stop leaves the status alone";
}

// Many clients at once, connecting, disconnecting and repairing as fast as they can: every request is answered,
// every status read is consistent, and afterwards one bridge at most is left running.
TEST_F(ControlEndpointsTest, ManyClientsNeverDeadlockAndLeaveAConsistentStatus) {
  // Defaults to 5 s. ORVANE_STRESS_SECONDS overrides it, and a value atoi cannot read gives 0,
  // which the max turns into 1 s.
  auto seconds = 5;
  if (const char* wanted = std::getenv("ORVANE_STRESS_SECONDS")) seconds = std::max(1, std::atoi(wanted));
  // With that kind removed from the signed-in set, it needs a sign-in, so statuses with
  // accepts_code and a login URL appear during the run.
  stages->signed_in.erase(AgentKind::claude);  // one sign-in, to bring accepts_code and login_url into play

  std::atomic<int> answered{0}, unanswered{0}, unexpected{0}, inconsistent{0};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::jthread> clients;
  // Eight clients, each seeding its generator with its own index, so each client's sequence of
  // choices repeats from run to run.
  for (int client = 0; client < 8; ++client) {
    clients.emplace_back([&, client] {
      std::mt19937 random(client);
      // The statuses each action may answer with under contention: repair may find nothing to
      // repair and code may find no sign-in waiting, so 409 is allowed for those two only.
      const std::pair<std::string_view, std::vector<unsigned>> actions[] = {
          {"connect?agent=codex", {202}}, {"connect?agent=claude", {202}}, {"connect?agent=gemini", {202}},
          {"disconnect", {204}},          {"repair", {202, 409}},          {"code", {204, 409}},
      };
      while (std::chrono::steady_clock::now() < until) {
        ProbeResponse answer;
        // Reads must always answer 200.
        std::vector<unsigned> allowed{200};
        // Roughly half the requests are actions and half are status reads.
        if (random() % 2 == 0) {
          const auto& [action, statuses] = actions[random() % std::size(actions)];
          // Connection: close gives every request its own connection. The 10 s limit counts a
          // request with no answer as status 0 rather than blocking the client.
          answer = send_raw(port_,
                            request_text("POST", "/__orvane/agent/" + std::string(action), host_,
                                         "x-orvane-agent: 1\r\nConnection: close\r\nContent-Length: 4\r\n") +
                                "1234",
                            {.limit = 10s});
          allowed = statuses;
        } else {
          answer = send_raw(port_, request_text("GET", "/__orvane/agent", host_, "Connection: close\r\n"),
                            {.limit = 10s});
          // Parsing without exceptions: an unparseable body, including the empty body of an
          // unanswered read, is discarded and counts as inconsistent.
          auto status = nlohmann::json::parse(answer.body, nullptr, false);
          bool idle = !status.is_discarded() && status["step"] == "idle";
          // A status is consistent when "idle" holds exactly when no agent is set, all three kinds
          // are listed, no error is reported, and accepts_code is true only during "signing_in".
          bool consistent = !status.is_discarded() && idle == status["agent"].is_null() &&
                            status["agents"].size() == 3 && status["error"].is_null() &&
                            (!status["accepts_code"].get<bool>() || status["step"] == "signing_in");
          if (!consistent) ++inconsistent;
        }
        if (answer.status == 0) {
          ++unanswered;
        } else {
          ++answered;
          if (std::ranges::find(allowed, answer.status) == allowed.end()) ++unexpected;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the counters below are read only after every client has
  // stopped.
  clients.clear();
  std::printf("[          ] %d requests answered in %d s\n", answered.load(), seconds);
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_GT(answered.load(), 0);

  // After a final disconnect the status is the initial document, every bridge that started has
  // stopped, and the saved choice file is gone.
  expect_bare(agent_action("disconnect"), 204);
  expect_json(get("/__orvane/agent"), kInitialAgentStatus);
  EXPECT_TRUE(testing::wait_until([&] { return stages->bridges().started == stages->bridges().stopped; }))
      << stages->bridges().started << " started, " << stages->bridges().stopped << " stopped";
  EXPECT_FALSE(std::filesystem::exists(data / "agent.json"));

  // A fresh connect after the storm must still reach "running" with its device id, and
  // wait_for_jobs must see every superseded job end.
  expect_bare(agent_action("connect?agent=gemini"), 202);
  auto running = settle([](const AgentStatus& s) { return s.step == AgentStep::running; });
  EXPECT_EQ(running.agent, AgentKind::gemini);
  EXPECT_EQ(running.device_id, "device-gemini");
  ASSERT_TRUE(wait_for_jobs(1)) << "every superseded job reaches its end";
  // Exactly one bridge is left running, and the choice is saved to disk.
  EXPECT_EQ(stages->bridges().started - stages->bridges().stopped, 1);
  EXPECT_EQ(read_saved_choice(data), AgentKind::gemini);
  expect_json(get("/__orvane/agent"),
              R"({"available":true,"agents":["codex","claude","gemini"],"step":"running","agent":"gemini",)"
              R"("code":null,"login_url":null,"accepts_code":false,"detail":"Gemini CLI is connected",)"
              R"("error":null,"device_id":"device-gemini"})");
}

}  // namespace
}  // namespace orvane
