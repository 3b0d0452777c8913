/*
 * Checks the release feed for a newer application version and, for a portable installation this
 * user may replace, downloads, verifies and installs it. check_app_update fetches latest.json,
 * parses it with parse_release_document and goes on only for a strictly greater version. An
 * installation without the portable marker, or one this user can't write, is refused once per
 * version through the shared AppUpdateMemory, so later cycles skip it before downloading anything.
 * The verified package goes to install_portable_tree on the runtime's blocking executor, which
 * unpacks it beside the current tree and swaps the two directories with one rename. A success is
 * recorded in UpdateStatus as the version waiting for a restart.
 */
#include "updates/app_updater.hpp"

#include "updates/feed_documents.hpp"

#include "lib/settings.hpp"
#include "platform/app_handle.hpp"
#include "platform/archive.hpp"
#include "platform/http_client.hpp"
#include "platform/json_strict.hpp"
#include "platform/minisign.hpp"
#include "platform/runtime.hpp"
#include "platform/semver.hpp"
#include "platform/url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace orvane {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

Result<AbsoluteUrl> secure_url(std::string_view text, bool allow_loopback_http) {
  auto url = parse_absolute_url(text);
  if (!url) return std::unexpected(url.error());
  if (url->scheme == "https" || (allow_loopback_http && url->scheme == "http" && url->host == "127.0.0.1")) return url;
  return std::unexpected(Error{"refusing an update address that isn't https: " + url->text});
}

// One GET with the given limits. Any status outside 200–299 is an error, and the body is read with
// a cap of `limit` bytes, so both updater requests can share one client while differing in
// timeouts and size cap.
asio::awaitable<Result<std::string>> fetch(HttpClient& client, const HttpClientOptions& limits,
                                           const std::string& url, std::size_t limit) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"accept", "*/*"}};
  auto response = co_await client.send(std::move(request), limits);
  if (!response) co_return std::unexpected(response.error());
  if (auto status = (*response)->status(); status < 200 || status > 299) {
    co_return std::unexpected(Error{"Download request failed with status: " + std::to_string(status)});
  }
  auto body = co_await (*response)->read_all(limit);
  if (!body) co_return std::unexpected(body.error());
  co_return std::move(*body);
}

// Resolves /proc/self/exe, the link to this process's executable. Any error yields an empty path,
// which check_app_update refuses as an installation it can't replace.
fs::path own_executable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

// Turns an errno value into text that starts with the path, for the rename failure.
Error system_error_text(const fs::path& path, int error) {
  return Error{path.string() + ": " + std::error_code(error, std::generic_category()).message()};
}

// The exchange of the two trees writes the directory that holds them, and the old tree's removal writes the tree.
bool may_replace(const fs::path& root) {
  return ::access(root.parent_path().c_str(), W_OK | X_OK) == 0 && ::access(root.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

// The staging directory is a hidden sibling of the tree in the same parent directory, as the
// exchange needs: for executable /x/tree/run, root is /x/tree and staging is /x/.tree.update.
Result<void> install_portable_tree(const fs::path& executable, std::span<const unsigned char> package) {
  const auto root = executable.parent_path();
  const auto staging = root.parent_path() / ("." + root.filename().string() + ".update");
  std::error_code ignored;
  // Leftovers of an interrupted earlier attempt are cleared first, so extraction starts from an
  // empty directory.
  fs::remove_all(staging, ignored);
  // strip_components drops the package's one top-level directory, so its contents land directly in
  // staging; links inside the tree are allowed.
  if (auto extracted = extract_tar_gz(package, staging, {.allow_inner_symlinks = true, .strip_components = 1});
      !extracted) {
    fs::remove_all(staging, ignored);
    return std::unexpected(extracted.error());
  }
  std::error_code error;
  // symlink_status, not status: the executable must itself be a regular, owner-executable file and
  // not a link to one. The portable marker must also be present, so a package of another kind
  // never replaces the tree.
  auto status = fs::symlink_status(staging / executable.filename(), error);
  if (!fs::is_regular_file(status) || (status.permissions() & fs::perms::owner_exec) == fs::perms::none ||
      !fs::is_regular_file(staging / kPortableMarker, error)) {
    fs::remove_all(staging, ignored);
    return std::unexpected(Error{"the update package is not a portable Orvane installation"});
  }

  // The new tree reaches the disk before it takes the old one's place.
  if (int directory = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); directory >= 0) {
    ::syncfs(directory);
    ::close(directory);
  }
  // One rename swaps the two trees: there is no moment at which the installation's directory is missing or
  // half written.
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
    // errno is saved before remove_all, which may change it.
    int failure = errno;
    fs::remove_all(staging, ignored);
    return std::unexpected(system_error_text(root, failure));
  }
  // The staging path now holds the previous version, which this process keeps running from memory.
  fs::remove_all(staging, ignored);
  return {};
}

asio::awaitable<Result<void>> check_app_update(std::string feed_base_url, std::shared_ptr<UiState> state,
                                               AppUpdateOptions options) {
  auto& status = state->update_status();
  // Once an update is installed and awaits a restart, every later cycle ends here.
  if (status.app_version()) co_return Result<void>{};
  const auto public_key = options.public_key_base64.empty() ? std::string(kUpdaterPublicKey) : options.public_key_base64;
  const auto app_version = options.app_version.empty() ? std::string(kAppVersion) : options.app_version;

  // The release document sits beside the UI manifest, at the feed base plus "/latest.json".
  auto endpoint = secure_url(feed_base_url + "/latest.json", options.allow_loopback_http);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  HttpClientOptions client_options;
  // The small request uses the same timeout to connect and in total.
  client_options.connect_timeout = options.request_timeout;
  client_options.total_timeout = options.request_timeout;
  client_options.follow_redirects = true;
  auto client = HttpClient::create(client_options);
  if (!client) co_return std::unexpected(client.error());

  // The release document is capped at 1 MiB.
  auto document = co_await fetch(**client, client_options, endpoint->text, 1024 * 1024);
  if (!document) co_return std::unexpected(document.error());
  auto release = parse_release_document(*document);
  if (!release) co_return std::unexpected(release.error());
  auto offered = SemanticVersion::parse(release->version);
  if (!offered) co_return std::unexpected(offered.error());
  auto running = SemanticVersion::parse(app_version);
  if (!running) co_return std::unexpected(running.error());
  // An equal or older version ends quietly: offered 1.4.0 against running 1.4.0 returns success
  // with nothing done.
  if (!(*offered > *running)) co_return Result<void>{};

  {
    std::lock_guard lock(options.memory->mutex);
    // A version already refused in this process is neither downloaded nor reported again; any
    // other version is checked afresh.
    if (options.memory->refused_version == release->version) co_return Result<void>{};
  }
  // An installation this process may not replace is told once per version, before anything is downloaded.
  auto refuse = [&](std::string text) {
    // Records the version under the mutex and builds the error that the caller returns, so each
    // refusal text is reported one time.
    std::lock_guard lock(options.memory->mutex);
    options.memory->refused_version = release->version;
    return std::unexpected(Error{std::move(text)});
  };
  auto executable = options.executable.empty() ? own_executable() : options.executable;
  std::error_code error;
  // No resolvable executable, or no marker file beside it, means the installation is not a
  // portable tree.
  if (executable.empty() || !fs::is_regular_file(executable.parent_path() / kPortableMarker, error)) {
    co_return refuse("Orvane " + release->version +
                     " is available. This installation is managed by the system's package manager; update it there "
                     "(for example: sudo apt install --only-upgrade orvane)");
  }
  if (!may_replace(executable.parent_path())) {
    co_return refuse("Orvane " + release->version + " is available, but this user can't change " +
                     executable.parent_path().string() +
                     "; update it the way it was installed, or unpack the new version where you can write");
  }

  auto package_url = secure_url(release->url, options.allow_loopback_http);
  if (!package_url) co_return std::unexpected(package_url.error());
  std::fprintf(stderr, "orvane: installing app update %s\n", release->version.c_str());
  // The package copies the client options but sets the total timeout to zero; it is given up
  // instead on a slow connect or low throughput, per the options.
  auto package_limits = client_options;
  package_limits.connect_timeout = options.package_connect_timeout;
  package_limits.total_timeout = std::chrono::milliseconds(0);
  package_limits.low_speed_bytes_per_second = options.package_low_speed_bytes;
  package_limits.low_speed_time = options.package_low_speed_time;
  auto package = co_await fetch(**client, package_limits, package_url->text, options.max_package_bytes);
  if (!package) co_return std::unexpected(package.error());
  auto bytes = std::span(reinterpret_cast<const unsigned char*>(package->data()), package->size());
  // The key is checked only after the download; an empty key is an error rather than a skipped
  // verification.
  if (public_key.empty()) co_return std::unexpected(Error{"the application settings hold no updater public key"});
  // The signature covers the exact downloaded bytes, and nothing touches the disk until it
  // matches.
  if (auto verified = verify_minisign_base64(public_key, release->signature, bytes); !verified) {
    co_return std::unexpected(verified.error());
  }

  // The blocking install runs on the runtime's blocking executor. The lambda captures by
  // reference, which holds because this coroutine waits for it to finish.
  auto installed = co_await asio::co_spawn(
      state->app().runtime().blocking(),
      [&]() -> asio::awaitable<Result<void>> { co_return install_portable_tree(executable, bytes); },
      asio::use_awaitable);
  if (!installed) co_return std::unexpected(installed.error());
  // An abandoned launch check records nothing; the new version runs from the next launch.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  // A check cancelled after installing leaves the tree already replaced on disk, but the status
  // unset.
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return Result<void>{};
  // The recorded version makes the check at the top end every later cycle.
  status.set_app_version(release->version);
  co_return Result<void>{};
}

}  // namespace orvane
