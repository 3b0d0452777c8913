/*
 * Checks the feed's UI manifest for a newer web-client build, downloads and verifies its archive,
 * installs it as a numbered directory under the UI directory and offers it to UpdateStatus as the
 * waiting build. check_ui_update does the network part and the key check through
 * verify_bundle_signature. install_ui_build does the blocking part on the runtime's blocking
 * executor. It unpacks into .tmp-<build>, checks that ui-version.json names the same build and
 * that index.html exists, renames the directory to <build>, then prunes numbered directories not
 * in use and stray temporaries. A waiting build that the new one replaces is removed later, unless
 * it is the one being served.
 */
#include "updates/ui_updater.hpp"

#include "updates/feed_documents.hpp"

#include "lib/settings.hpp"
#include "lib/ui_build_choice.hpp"
#include "platform/app_handle.hpp"
#include "platform/archive.hpp"
#include "platform/http_client.hpp"
#include "platform/json_strict.hpp"
#include "platform/minisign.hpp"
#include "platform/runtime.hpp"
#include "platform/semver.hpp"
#include "platform/url.hpp"
#include "base/url_text.hpp"
#include "updates/update_status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace orvane {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Errors for a bundle whose contents disagree with its manifest, and for one over
// max_bundle_bytes.
constexpr std::string_view kNoMatch = "UI bundle doesn't match its manifest";
constexpr std::string_view kTooLarge = "UI bundle too large";
// A manifest is a few hundred bytes; a feed that sends megabytes is not sending a manifest.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// ui-version.json is a few dozen bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxUiVersionBytes = 64 * 1024;

// Finds Content-Length, matching the name without regard to case (14 is its length), and accepts
// only a value that parses whole as an unsigned number; "12abc" or a missing header yields
// nothing.
std::optional<std::uint64_t> announced_length(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 14) continue;
    if (!std::equal(name.begin(), name.end(), "content-length",
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      continue;
    }
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size()) return length;
  }
  return std::nullopt;
}

Error status_error(int status, std::string_view url) {
  return Error{"HTTP status " + std::to_string(status) + " for " + std::string(url)};
}

// Reads a body that may not exceed `limit`, stopping as soon as it does.
asio::awaitable<Result<std::string>> read_limited(HttpResponse& response, std::size_t limit,
                                                  std::optional<std::uint64_t> announced, std::string_view too_large) {
  std::string body;
  // Reserves the announced length only when it is within the limit, so a huge announced length
  // can't force a large allocation.
  if (announced && *announced <= limit) body.reserve(*announced);
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    // An empty chunk marks the end of the body.
    if (chunk->empty()) co_return body;
    // Checked before appending: with limit 100, 90 bytes held and a 20-byte chunk, 110 > 100 stops
    // the read without storing the chunk.
    if (body.size() + chunk->size() > limit) co_return std::unexpected(Error{std::string(too_large)});
    body += *chunk;
  }
}

// Reads the file only when it is a regular file no larger than kMaxUiVersionBytes; a stream
// failure other than reaching end of file is an error.
Result<std::string> read_small_file(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::unexpected(Error{"not a regular file"});
  auto size = fs::file_size(file, error);
  if (error) return std::unexpected(Error::from(error));
  if (size > kMaxUiVersionBytes) return std::unexpected(Error{"too large"});
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  if (!in && !in.eof()) return std::unexpected(Error{"unreadable"});
  return content.str();
}

// Errors are ignored; this is used only for cleanup.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

Result<void> verify_bundle_signature(std::string_view public_key_base64, std::span<const unsigned char> archive,
                                     std::string_view signature) {
  // An empty key is an error rather than a skipped check.
  if (public_key_base64.empty()) return std::unexpected(Error{"the application settings hold no updater public key"});
  return verify_minisign_base64(public_key_base64, signature, archive);
}

Result<fs::path> install_ui_build(const fs::path& ui_directory, std::span<const unsigned char> archive,
                                  std::uint64_t build, const std::function<std::vector<std::uint64_t>()>& builds_in_use) {
  std::error_code error;
  fs::create_directories(ui_directory, error);
  if (error) return std::unexpected(Error::from(error));

  // The temporary name carries the build number: build 42 unpacks into .tmp-42 and becomes 42.
  const auto unpack_name = ".tmp-" + std::to_string(build);
  const auto unpack = ui_directory / unpack_name;
  // A leftover from an earlier attempt at the same build is cleared first.
  remove_quietly(unpack);
  // A bundle is plain files: a link in it would only be a way to reach something else.
  if (auto extracted = extract_tar_gz(archive, unpack, {.allow_inner_symlinks = false}); !extracted) {
    return std::unexpected(extracted.error());
  }

  auto version_text = read_small_file(unpack / "ui-version.json");
  if (!version_text) {
    return std::unexpected(Error{"the UI bundle's ui-version.json can't be read: " + version_text.error().message});
  }
  auto version_build = parse_ui_version_build(*version_text);
  if (!version_build) return std::unexpected(Error{"the UI bundle's ui-version.json is invalid"});
  // The unpacked ui-version.json must name the manifest's build and index.html must exist; a
  // mismatch discards the unpacked directory.
  if (*version_build != build || !fs::is_regular_file(unpack / "index.html", error)) {
    remove_quietly(unpack);
    return std::unexpected(Error{std::string(kNoMatch)});
  }

  const auto final_directory = ui_directory / std::to_string(build);
  // An existing directory of the same build is removed first, so the rename can take its name.
  remove_quietly(final_directory);
  fs::rename(unpack, final_directory, error);
  if (error) return std::unexpected(Error::from(error));

  // Asked only now: an apply may have changed the active build while the archive was being unpacked.
  const auto in_use = builds_in_use();
  fs::directory_iterator entries(ui_directory, error);
  // A failed listing still counts as a successful install, since pruning is only cleanup.
  if (error) return final_directory;
  for (auto entry = entries; entry != fs::directory_iterator{}; entry.increment(error)) {
    if (error) break;
    const auto name = utf8_lossy(entry->path().filename().native());
    if (auto number = parse_build_directory_name(name)) {
      // Numbered directories other than the new build and those reported in use are removed.
      if (*number != build && std::ranges::find(in_use, *number) == in_use.end()) remove_quietly(entry->path());
    } else if (name.starts_with(".tmp-") && name != unpack_name) {
      remove_quietly(entry->path());
    }
  }
  return final_directory;
}

asio::awaitable<Result<void>> check_ui_update(std::string feed_base_url, std::shared_ptr<UiState> state,
                                              UiUpdateOptions options) {
  // Without a UI directory there is nowhere to install, so the check does nothing.
  if (!state->ui_directory()) co_return Result<void>{};
  const auto public_key = options.public_key_base64.empty() ? std::string(kUpdaterPublicKey) : options.public_key_base64;
  const auto app_version = options.app_version.empty() ? std::string(kAppVersion) : options.app_version;

  HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.total_timeout = options.request_timeout;
  client_options.follow_redirects = true;
  // Redirects are followed, up to ten.
  client_options.max_redirects = 10;
  auto client = HttpClient::create(client_options);
  if (!client) co_return std::unexpected(client.error());

  const auto manifest_url = feed_base_url + "/ui.json";
  HttpRequest manifest_request;
  manifest_request.url = manifest_url;
  // no-cache asks caches on the way for a fresh manifest.
  manifest_request.headers = {{"accept", "*/*"}, {"cache-control", "no-cache"}};
  auto manifest_response = co_await (*client)->send(std::move(manifest_request));
  if (!manifest_response) co_return std::unexpected(manifest_response.error());
  // Only 4xx and 5xx are errors here; for any other status the body is parsed as the manifest.
  if (auto status = (*manifest_response)->status(); status >= 400 && status <= 599) {
    co_return std::unexpected(status_error(status, manifest_url));
  }
  auto manifest_text = co_await (*manifest_response)->read_all(kMaxManifestBytes);
  if (!manifest_text) co_return std::unexpected(manifest_text.error());
  // The manifest response is released once its body is read, before the bundle request.
  manifest_response->reset();
  auto manifest = parse_ui_manifest(*manifest_text);
  if (!manifest) co_return std::unexpected(manifest.error());

  // Nothing to do when newest_known_build already reaches the manifest's build: 42 known and 42
  // offered ends here.
  if (newest_known_build(*state) >= manifest->build) co_return Result<void>{};

  auto minimum = SemanticVersion::parse(manifest->min_app_version);
  if (!minimum) co_return std::unexpected(minimum.error());
  auto running = SemanticVersion::parse(app_version);
  if (!running) co_return std::unexpected(running.error());
  // A build that needs a newer application is skipped quietly: running 1.2.0 with minAppVersion
  // 1.3.0 returns success.
  if (*running < *minimum) co_return Result<void>{};

  auto url = parse_absolute_url(manifest->url);
  if (!url) co_return std::unexpected(url.error());
  bool local_http = url->scheme == "http" && (url->host == "localhost" || url->host == "127.0.0.1");
  if (url->scheme != "https" && !local_http) {
    co_return std::unexpected(Error{"refusing a UI bundle that isn't https: " + url->text});
  }

  HttpRequest bundle_request;
  bundle_request.url = url->text;
  bundle_request.headers = {{"accept", "*/*"}};
  auto bundle_response = co_await (*client)->send(std::move(bundle_request));
  if (!bundle_response) co_return std::unexpected(bundle_response.error());
  if (auto status = (*bundle_response)->status(); status >= 400 && status <= 599) {
    co_return std::unexpected(status_error(status, url->text));
  }
  auto length = announced_length((*bundle_response)->headers());
  // An announced length over the limit fails before any body is read; a missing or understated one
  // is still caught by read_limited.
  if (length && *length > options.max_bundle_bytes) co_return std::unexpected(Error{std::string(kTooLarge)});
  auto archive = co_await read_limited(**bundle_response, options.max_bundle_bytes, length, kTooLarge);
  if (!archive) co_return std::unexpected(archive.error());
  bundle_response->reset();

  auto bytes = std::span(reinterpret_cast<const unsigned char*>(archive->data()), archive->size());
  // The signature is checked on the archive bytes in memory, before anything is unpacked.
  if (auto verified = verify_bundle_signature(public_key, bytes, manifest->signature); !verified) {
    co_return std::unexpected(verified.error());
  }

  const auto build = manifest->build;
  const auto ui_directory = *state->ui_directory();
  auto& blocking = state->app().runtime().blocking();
  // References in the lambda stay valid because this coroutine waits for the install to finish.
  auto installed = co_await asio::co_spawn(
      blocking,
      [&]() -> asio::awaitable<Result<fs::path>> {
        // builds_in_use is evaluated inside install_ui_build, after the rename, so it sees the
        // current active and waiting builds.
        co_return install_ui_build(ui_directory, bytes, build, [&] { return builds_in_use(*state); });
      },
      asio::use_awaitable);
  if (!installed) co_return std::unexpected(installed.error());

  // An abandoned launch check leaves the installation on disk for the next launch, but records nothing.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return Result<void>{};

  std::fprintf(stderr, "orvane: UI build %llu downloaded\n", static_cast<unsigned long long>(build));
  // offer_ui_build hands back the previous waiting build only when no apply has claimed it.
  if (auto replaced = state->update_status().offer_ui_build(UiBuild{*installed, build})) {
    // Nothing can reach the replaced build any more, unless it is what is being served.
    auto active = state->active_build();
    // The replaced build is removed on the blocking executor unless it is the same directory (the
    // same build installed again) or the active build.
    if (replaced->directory != *installed && (!active || active->build != replaced->build)) {
      asio::post(blocking, [directory = replaced->directory] { remove_quietly(directory); });
    }
  }
  co_return Result<void>{};
}

}  // namespace orvane
