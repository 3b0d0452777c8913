// Finding the agent tool on the search path, and installing it with npm when it is missing.

#include "agent_setup/agent_texts.hpp"
#include "agent_setup/local_stages.hpp"
#include "agent_setup/output_text.hpp"
#include "platform/async_gate.hpp"
#include "base/url_text.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <system_error>

namespace orvane {

namespace asio = boost::asio;

// The order decides which copy wins: the private Node.js bin comes first so its node and npm are
// found before any other, then the agents prefix npm installs into, then install places under
// home, then system directories, and last the inherited PATH.
std::string LocalStages::compose_search_path(const std::filesystem::path& node_bin,
                                             const std::filesystem::path& data_directory) {
  // With neither HOME nor USERPROFILE set this is empty, and the home entries become relative
  // paths such as ".local/bin".
  const auto home = home_directory();
  std::vector<std::string> entries = {
      node_bin.string(),
      (data_directory / "agents" / "bin").string(),
      (home / ".local/bin").string(),
      (home / ".claude/local").string(),
      (home / ".npm-global/bin").string(),
      (home / ".volta/bin").string(),
      (home / ".bun/bin").string(),
      "/opt/homebrew/bin",
      "/usr/local/bin",
      "/usr/bin",
      "/bin",
      "/usr/sbin",
      "/sbin",
      "/snap/bin",
  };
  // Each inherited entry is kept as it stands, including an empty one from "a::b" or from a
  // trailing colon.
  if (auto inherited = environment("PATH")) {
    std::string_view rest = *inherited;
    for (;;) {
      auto end = rest.find(':');
      entries.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  // An entry with ":" in it cannot be written into PATH without changing what it names.
  for (const auto& entry : entries) {
    // The whole path is refused as an empty string; e.g. a home of "/x:y" makes every home entry
    // fail this check.
    if (entry.find(':') != std::string::npos) return {};
  }
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return utf8_lossy(joined);
}

// Returns the first directory, in order, that holds an entry with this name; existence alone
// counts, so a directory or a file that cannot run matches too.
std::optional<std::filesystem::path> LocalStages::find_tool(std::string_view command, std::string_view search_path) {
  for (;;) {
    auto end = search_path.find(':');
    // An empty entry yields just the command, which is then looked up relative to the working
    // directory.
    auto candidate = std::filesystem::path(search_path.substr(0, end)) / command;
    std::error_code error;
    // An error while checking, such as a directory that cannot be read, counts as absent and the
    // search moves on.
    if (std::filesystem::exists(candidate, error)) return candidate;
    if (end == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(end + 1);
  }
}

asio::awaitable<Result<void>> LocalStages::install_tool(AgentKind kind, std::filesystem::path node_bin,
                                                       std::filesystem::path data_directory,
                                                       std::string search_path) {
  // With --prefix, npm puts the tool's commands under agents/bin, the second entry
  // compose_search_path lists.
  const auto prefix = data_directory / "agents";
  std::error_code created;
  std::filesystem::create_directories(prefix, created);
  // An existing directory is not an error; any other failure stops before npm is started.
  if (created) co_return std::unexpected(Error::from(created));

  // Held for the rest of this call, so a second job's install into the same prefix waits here
  // until this one has finished.
  auto pass = co_await install_gate_->enter();
  // npm reads nothing from us; with the terminal as its input, a prompt would stop it for good in its
  // background process group.
  ProcessOptions options;
  options.program = node_bin / "npm";
  for (const char* argument : {"install", "--global", "--no-fund", "--no-audit", "--prefix"}) {
    options.arguments.emplace_back(argument);
  }
  options.arguments.push_back(prefix.string());
  options.arguments.emplace_back(agent_info(kind).npm_package);
  options.environment.emplace_back("PATH", search_path);
  // npm's process group is recorded in children_, so abandon_children can end it and whatever it
  // started.
  options.groups = children_;
  auto run = co_await run_and_capture(std::move(options));
  if (!run) co_return std::unexpected(run.error());
  // A failing exit quotes at most npm's last three error lines after the sentence.
  if (!run->status.success()) {
    co_return std::unexpected(Error{"Couldn't install " + std::string(agent_info(kind).display_name) + ". " +
                                    last_error_lines(run->error_output)});
  }
  co_return Result<void>{};
}

}  // namespace orvane
