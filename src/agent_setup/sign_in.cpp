// Whether the agent tool is signed in with its provider, and the tool's own sign-in.

#include "agent_setup/agent_manager.hpp"
#include "agent_setup/agent_texts.hpp"
#include "agent_setup/local_stages.hpp"
#include "agent_setup/output_text.hpp"
#include "platform/app_handle.hpp"
#include "platform/line_queue.hpp"
#include "platform/runtime.hpp"
#include "base/url_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace orvane {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Returns an empty string when the file cannot be opened, so a missing settings or credentials
// file finds no marker and counts as not signed in. Binary mode keeps the bytes unchanged for the
// searches.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The standard input of a running sign-in tool. A write that the tool does not take within the limit fails, so
// the request that brought the code gets its answer even from a tool that never reads.
class PipeInput final : public SigninInput {
 public:
  // Takes sole ownership of the write end of the tool's standard input. The limit bounds each
  // write_all call on its own, not the whole sign-in.
  PipeInput(asio::posix::stream_descriptor stream, std::chrono::milliseconds limit)
      : stream_(std::move(stream)), limit_(limit) {}

  // Races the write against a timer with the || operator, which ends whichever side is still
  // running once the other completes. If the timer wins (index 1), the answer is timed_out;
  // otherwise it is the write's own result.
  asio::awaitable<Result<void>> write_all(std::string bytes) override {
    asio::steady_timer deadline(stream_.get_executor(), limit_);
    auto outcome = co_await (orvane::write_all(stream_, std::move(bytes)) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return std::unexpected(Error::from(std::make_error_code(std::errc::timed_out)));
    co_return std::get<0>(outcome);
  }

 private:
  // Once the last shared owner releases this object, this descriptor closes and the tool sees its
  // input end.
  asio::posix::stream_descriptor stream_;
  std::chrono::milliseconds limit_;
};

// as_tuple turns the cancellation that || delivers to the losing timer into a plain completion
// rather than an exception.
asio::awaitable<void> timer_wait(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Every message ends in a line feed, matching the line-by-line reading of the tool's answers
// below.
constexpr std::string_view kInitializeMessage =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},"protocolVersion":1}})"
    "\n";
// await_answer waits for the answer carrying this id 2. Changing the id here means changing that
// check too.
constexpr std::string_view kAuthenticateMessage =
    R"({"id":2,"jsonrpc":"2.0","method":"authenticate","params":{"methodId":"oauth-personal"}})"
    "\n";

}  // namespace

// Gemini is judged from its files without running the tool. GEMINI_CLI_HOME replaces the home
// directory as the base. Both conditions must hold: the settings name "oauth-personal" and the
// credentials contain a refresh_token. The other kinds run their own status command.
asio::awaitable<bool> LocalStages::is_signed_in(AgentKind kind, std::filesystem::path tool, std::string search_path) {
  if (kind == AgentKind::gemini) {
    std::filesystem::path base = home_directory();
    if (auto gemini_home = environment("GEMINI_CLI_HOME")) base = *gemini_home;
    auto settings = read_text(base / ".gemini" / "settings.json");
    auto credentials = read_text(base / ".gemini" / "oauth_creds.json");
    co_return settings.find("\"oauth-personal\"") != std::string::npos &&
        credentials.find("refresh_token") != std::string::npos;
  }

  ProcessOptions options;
  options.program = tool;
  options.environment.emplace_back("PATH", search_path);
  // Every process in this file is started with this same children_ value.
  options.groups = children_;
  if (kind == AgentKind::codex) {
    options.arguments = {std::string("login"), std::string("status")};
  } else {
    options.arguments = {std::string("auth"), std::string("status"), std::string("--json")};
  }
  // If the status command cannot run, the answer is no rather than an error.
  auto run = co_await run_and_capture(std::move(options));
  if (!run) co_return false;

  if (kind == AgentKind::codex) {
    // Both streams are searched, and utf8_lossy means invalid bytes cannot stop the search. A
    // nonzero exit fails the check even when "Logged in" was printed.
    auto text = utf8_lossy(run->output) + utf8_lossy(run->error_output);
    co_return run->status.success() && text.find("Logged in") != std::string::npos;
  }
  // Parsing with exceptions off yields a discarded value on bad JSON, which is not an object.
  // loggedIn must be the boolean true; the string "true" counts as no.
  auto document = nlohmann::json::parse(run->output, nullptr, false);
  if (!document.is_object()) co_return false;
  auto logged_in = document.find("loggedIn");
  co_return logged_in != document.end() && logged_in->is_boolean() && logged_in->get<bool>();
}

asio::awaitable<Result<void>> LocalStages::run_sign_in(const SetupJob& job, AgentKind kind, std::filesystem::path tool,
                                                      std::string search_path) {
  if (kind == AgentKind::gemini) co_return co_await sign_in_with_gemini(job, std::move(tool), std::move(search_path));
  co_return co_await sign_in_with_commands(job, kind, std::move(tool), std::move(search_path));
}

// Runs the tool's login command with a piped standard input and offers that input to the manager.
// Only claude is marked as accepting a pasted code. Lines from standard output and standard error
// are merged; any login address in them is offered, and every line is appended to the output.
asio::awaitable<Result<void>> LocalStages::sign_in_with_commands(const SetupJob& job, AgentKind kind,
                                                                std::filesystem::path tool, std::string search_path) {
  auto& manager = *job.manager;
  const auto generation = job.generation;
  auto executor = co_await asio::this_coro::executor;

  ProcessOptions options;
  options.program = tool;
  options.environment.emplace_back("PATH", search_path);
  options.input = ChildInput::pipe;
  options.groups = children_;
  if (kind == AgentKind::codex) {
    options.arguments = {std::string("login")};
  } else {
    options.arguments = {std::string("auth"), std::string("login"), std::string("--claudeai")};
  }
  auto spawned = ChildProcess::spawn(executor, options);
  if (!spawned) co_return std::unexpected(spawned.error());
  auto child = std::move(*spawned);

  // Moves the pipe out of the child and then empties the child's slot, so only the PipeInput holds
  // the descriptor.
  auto input = std::make_shared<PipeInput>(std::move(*child->input()), options_.code_write_limit);
  child->input().reset();
  manager.offer_signin_input(generation, input);
  manager.set_accepts_code(generation, kind == AgentKind::claude);

  std::vector<asio::posix::stream_descriptor> streams;
  streams.push_back(std::move(*child->output()));
  streams.push_back(std::move(*child->error_output()));
  auto lines = LineQueue::start(executor, std::move(streams));

  auto read_all_lines = [&]() -> asio::awaitable<void> {
    while (auto line = co_await lines->next()) {
      if (auto url = find_login_url(*line)) manager.offer_login_url(generation, std::move(*url));
      manager.append_output(*line);
    }
  };
  // The && waits until every line has been read and the process has exited. The || ends both of
  // those when sign_in_limit elapses first, giving index 1.
  auto finished = co_await ((read_all_lines() && child->wait()) || timer_wait(options_.sign_in_limit));

  // Runs after both an exit and a timeout, so the status always loses its code box and address.
  // The input is withdrawn from the manager before this reference is dropped.
  manager.withdraw_signin_input(*input);
  input.reset();
  manager.set_accepts_code(generation, false);
  manager.clear_login_url(generation);
  lines->close();
  child.reset();

  // Only a timeout is an error here. The tool's exit status is not examined.
  if (finished.index() == 1) co_return std::unexpected(Error{std::string(agent_texts::kSignInTookTooLong)});
  co_return Result<void>{};
}

// Starts the tool with --acp, writes the initialize and authenticate requests, and then reads
// standard output until the answer with id 2 arrives. Meanwhile a detached loop copies standard
// error into the output.
asio::awaitable<Result<void>> LocalStages::sign_in_with_gemini(const SetupJob& job, std::filesystem::path tool,
                                                              std::string search_path) {
  auto& manager = *job.manager;
  auto executor = co_await asio::this_coro::executor;

  ProcessOptions options;
  options.program = tool;
  options.arguments.emplace_back("--acp");
  options.environment.emplace_back("PATH", search_path);
  options.input = ChildInput::pipe;
  options.groups = children_;
  auto spawned = ChildProcess::spawn(executor, options);
  if (!spawned) co_return std::unexpected(spawned.error());
  auto child = std::move(*spawned);
  // Without both pipes the requests cannot be written and the answer cannot be read.
  if (!child->input() || !child->output()) co_return std::unexpected(Error{std::string(agent_texts::kGeminiDidNotStart)});

  std::vector<asio::posix::stream_descriptor> error_stream;
  error_stream.push_back(std::move(*child->error_output()));
  auto error_lines = LineQueue::start(executor, std::move(error_stream));
  // The loop holds its own shared copies of the queue and the manager, so it does not depend on
  // this frame. finish closes error_lines, the queue it reads.
  asio::co_spawn(
      executor,
      [error_lines, manager = job.manager]() -> asio::awaitable<void> {
        while (auto line = co_await error_lines->next()) manager->append_output(*line);
      },
      asio::detached);

  std::vector<asio::posix::stream_descriptor> output_stream;
  output_stream.push_back(std::move(*child->output()));
  auto output_lines = LineQueue::start(executor, std::move(output_stream));

  std::shared_ptr<PipeInput> input;
  // Every exit after the streams are set up passes through here. The input is withdrawn and the
  // code box and address are cleared only if the PipeInput was created, that is, once both
  // requests were written.
  auto finish = [&](Result<void> outcome) {
    if (input) {
      manager.withdraw_signin_input(*input);
      input.reset();
      manager.set_accepts_code(job.generation, false);
      manager.clear_login_url(job.generation);
    }
    // This covers a write failure, when the pipe is still in the child's slot.
    child->input().reset();
    output_lines->close();
    error_lines->close();
    child.reset();
    return outcome;
  };

  // These writes use the raw pipe with no time limit, before the PipeInput exists. A failure of
  // either one ends the sign-in with that error.
  for (auto message : {kInitializeMessage, kAuthenticateMessage}) {
    auto written = co_await write_all(*child->input(), std::string(message));
    if (!written) co_return finish(std::unexpected(written.error()));
  }

  // Without a browser to open, Gemini CLI prints its sign-in address and asks for the authorization code on the
  // same standard output and input that carry the protocol. The address is offered like the other tools' and
  // the input, which carries nothing more of ours after the two requests, takes the pasted code.
  input = std::make_shared<PipeInput>(std::move(*child->input()), options_.code_write_limit);
  child->input().reset();
  // Keeps the input from being offered more than once. If the manager refuses the offer, it stays
  // false and a later prompt line tries again.
  bool offered_input = false;

  auto await_answer = [&]() -> asio::awaitable<Result<void>> {
    while (auto line = co_await output_lines->next()) {
      auto message = nlohmann::json::parse(*line, nullptr, false);
      if (!message.is_object()) {
        // A prompt printed without a line feed puts terminal codes and text in front of the next message.
        std::string_view text = *line;
        // For example, the line "Enter code: {"id":2,"result":{}}" splits into the prompt "Enter
        // code: " and the message. If the part from the first brace is not an object, the whole
        // line stays text.
        if (auto brace = text.find('{'); brace != std::string_view::npos) {
          message = nlohmann::json::parse(text.substr(brace), nullptr, false);
          if (message.is_object()) text = text.substr(0, brace);
        }
        // The prompt may stay without its line feed until the code arrives, so the address alone opens the input.
        auto url = find_login_url(text);
        if (url) manager.offer_login_url(job.generation, std::move(*url));
        // Either a login address or the phrase "authorization code" opens the input.
        if (!offered_input && (url || text.find("authorization code") != std::string_view::npos)) {
          offered_input = manager.offer_signin_input(job.generation, input);
          // The code box shows only if the manager took the input.
          manager.set_accepts_code(job.generation, offered_input);
        }
        manager.append_output(text);
        if (!message.is_object()) continue;
      }
      auto id = message.find("id");
      // Only the answer to authenticate ends the wait. The initialize answer, notifications and a
      // string id "2" are all skipped.
      if (id == message.end() || !id->is_number_integer() || id->get<std::int64_t>() != 2) continue;
      auto error = message.find("error");
      // Any answer without an error member counts as success, whatever its result holds.
      if (error == message.end()) co_return Result<void>{};
      // Used when the error is not an object or has no string message.
      std::string reason = "unknown error";
      if (error->is_object()) {
        auto text = error->find("message");
        if (text != error->end() && text->is_string()) reason = text->get<std::string>();
      }
      co_return std::unexpected(Error{agent_texts::google_sign_in_failed(reason)});
    }
    // The output ended before the answer arrived.
    co_return std::unexpected(Error{std::string(agent_texts::kGeminiStoppedEarly)});
  };
  auto answer = co_await (await_answer() || timer_wait(options_.sign_in_limit));
  if (answer.index() == 1) co_return finish(std::unexpected(Error{std::string(agent_texts::kSignInTookTooLong)}));
  co_return finish(std::get<0>(std::move(answer)));
}

}  // namespace orvane
