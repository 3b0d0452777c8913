/*
 * Resolves a request path to a web client file and sends it. find_file tries the active build's
 * directory first, then the embedded bundle, and falls back to index.html for paths whose last
 * segment has no dot. Directory files go through safe_join and open_regular_file: small ones are
 * read into memory, while larger ones stay open and are passed to respond_file as a descriptor and
 * size. Paths under /assets/ get the immutable cache header; all other paths and every index.html
 * fallback get no-cache.
 */
#include "server/ui_files.hpp"

#include "platform/app_handle.hpp"
#include "base/embedded_bundle.hpp"
#include "platform/ascii.hpp"
#include "platform/read_file.hpp"
#include "server/media_types.hpp"
#include "updates/ui_state.hpp"

#include <algorithm>
#include <system_error>

namespace orvane {

namespace asio = boost::asio;

namespace {

// Files up to this size are read and sent with their header in one write; larger ones are handed to the kernel
// from the open file, which spares a copy through this process.
constexpr std::size_t kInlineFileLimit = 32 * 1024;

struct OpenedFile {
  RegularFile file;
  std::string media_type;
};

// Returns nothing when a path piece is rejected or the file cannot be opened as a regular file;
// the media type comes from the final file name, e.g. "app.js" for "/js/app.js".
std::optional<OpenedFile> directory_open(const std::filesystem::path& directory, std::string_view path) {
  auto joined = safe_join(directory, path);
  if (!joined) return std::nullopt;
  auto file = open_regular_file(*joined);
  if (!file) return std::nullopt;
  return OpenedFile{std::move(*file), std::string(media_type_for(joined->filename().native()))};
}

// When file is set, bytes is empty, and serve_ui sends the file; cache_control always views one of
// the two header constants.
struct Found {
  std::string media_type;
  std::string_view cache_control;
  std::string bytes;                   // embedded files, and small files of the build directory
  std::optional<RegularFile> file;     // larger files of the build directory
};

std::optional<Found> from_directory(const std::filesystem::path& directory, std::string_view path,
                                    std::string_view cache_control) {
  auto opened = directory_open(directory, path);
  if (!opened) return std::nullopt;
  Found found{.media_type = std::move(opened->media_type), .cache_control = cache_control, .bytes = {}, .file = {}};
  // With a limit of 32768, a 32768-byte file is read inline and a 32769-byte file is sent from its
  // descriptor.
  if (opened->file.size > kInlineFileLimit) {
    found.file = std::move(opened->file);
    return found;
  }
  auto bytes = read_whole(opened->file);
  // A failed read counts as not found, so find_file moves on to its next candidate.
  if (!bytes) return std::nullopt;
  found.bytes = std::move(*bytes);
  return found;
}

std::optional<Found> from_bundle(const EmbeddedBundle& bundle, std::string_view path, std::string_view cache_control) {
  auto file = bundle.lookup(path);
  if (!file) return std::nullopt;
  return Found{.media_type = std::move(file->content_type), .cache_control = cache_control,
               .bytes = std::move(file->bytes), .file = {}};
}

// "/assets/app.js" gets the immutable header; "/index.html" and "/settings" get no-cache.
std::string_view cache_control_for(std::string_view request_path) {
  return request_path.starts_with("/assets/") ? kImmutableCache : kRevalidateCache;
}

std::optional<Found> find_file(const AppState& state, std::string_view path) {
  bool extension = has_extension(path);
  // Copy the record out so that no lock is held while the disk is read.
  auto active = state.ui_state->active_build();

  // Order: build path, build index.html, bundle path, bundle index.html. "/settings" missing from
  // the build gets the build's index.html, while "/x.js" missing from it comes from the bundle.
  if (active) {
    if (auto found = from_directory(active->directory, path, cache_control_for(path))) return found;
    if (!extension) {
      if (auto found = from_directory(active->directory, "/index.html", kRevalidateCache)) return found;
    }
  }

  const auto& bundle = state.app_handle.bundle();
  if (auto found = from_bundle(bundle, path, cache_control_for(path))) return found;
  if (!extension) return from_bundle(bundle, "/index.html", kRevalidateCache);
  return std::nullopt;
}

}  // namespace

// "/app.js" and "/.hidden" give true; "/a.b/c" and "/" give false.
bool has_extension(std::string_view path) {
  auto last_slash = path.rfind('/');
  auto segment = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  return segment.find('.') != std::string_view::npos;
}

// Pieces never contain "/", so each is appended as relative: "/js//app.js" gives
// directory/js/app.js, "/../x" gives nothing, and an empty path gives the directory itself.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& directory, std::string_view path) {
  std::filesystem::path joined = directory;
  std::string_view rest = path;
  while (!rest.empty()) {
    // find returns npos when no slash remains; min clamps it to the end of the remaining path.
    auto end = std::min(rest.find('/'), rest.size());
    auto piece = rest.substr(0, end);
    // Drops the slash along with the piece, except at the end, where there is none.
    rest.remove_prefix(end == rest.size() ? end : end + 1);
    if (piece.empty()) continue;
    if (piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos) return std::nullopt;
    joined /= std::filesystem::path(std::string(piece));
  }
  return joined;
}

// Unlike from_directory, this reads the file whole whatever its size and carries no cache header.
std::optional<UiFile> directory_lookup(const std::filesystem::path& directory, std::string_view path) {
  auto opened = directory_open(directory, path);
  if (!opened) return std::nullopt;
  auto bytes = read_whole(opened->file);
  if (!bytes) return std::nullopt;
  return UiFile{std::move(*bytes), std::move(opened->media_type)};
}

asio::awaitable<void> serve_ui(Exchange& exchange, const AppState& state) {
  // Only GET and HEAD are served; any other method gets 405.
  if (exchange.method() != http::verb::get && exchange.method() != http::verb::head) {
    co_await exchange.respond(http::status::method_not_allowed);
    co_return;
  }

  auto found = find_file(state, exchange.path());
  if (!found) {
    co_await exchange.respond(http::status::not_found);
    co_return;
  }
  // A media type that cannot be a header value gives 500 rather than a malformed header.
  if (!is_header_value(found->media_type)) {
    co_await exchange.respond(http::status::internal_server_error);
    co_return;
  }

  Response response{http::status::ok, exchange.request().version()};
  response.set(http::field::content_type, found->media_type);
  response.set(http::field::cache_control, found->cache_control);
  if (found->file) {
    co_await exchange.respond_file(std::move(response), found->file->descriptor.get(), found->file->size);
    co_return;
  }
  response.body() = std::move(found->bytes);
  co_await exchange.respond(std::move(response));
}

}  // namespace orvane
