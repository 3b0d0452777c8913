#include "server/ui_files.hpp"

#include "platform/app_handle.hpp"
#include "base/embedded_bundle.hpp"
#include "server/host_guard.hpp"
#include "server/media_types.hpp"
#include "updates/ui_state.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace orvane {

namespace asio = boost::asio;

namespace {

bool is_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary | std::ios::ate);
  if (!stream) return std::nullopt;
  auto size = stream.tellg();
  if (size < 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  stream.seekg(0);
  // One sized read; a file that changes length meanwhile is answered with what it held when it was opened.
  stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(stream.gcount()));
  if (stream.bad()) return std::nullopt;
  return bytes;
}

struct Found {
  UiFile file;
  std::string_view cache_control;
};

std::string_view cache_control_for(std::string_view request_path) {
  return request_path.starts_with("/assets/") ? kImmutableCache : kRevalidateCache;
}

std::optional<Found> find_file(const AppState& state, std::string_view path) {
  bool extension = has_extension(path);
  // Copy the record out so that no lock is held while the disk is read.
  auto active = state.ui_state->active_build();

  if (active) {
    if (auto file = directory_lookup(active->directory, path)) {
      return Found{std::move(*file), cache_control_for(path)};
    }
    if (!extension) {
      if (auto file = directory_lookup(active->directory, "/index.html")) {
        return Found{std::move(*file), kRevalidateCache};
      }
    }
  }

  const auto& bundle = state.app_handle.bundle();
  if (auto file = bundle.lookup(path)) {
    return Found{UiFile{std::move(file->bytes), std::move(file->content_type)}, cache_control_for(path)};
  }
  if (!extension) {
    if (auto file = bundle.lookup("/index.html")) {
      return Found{UiFile{std::move(file->bytes), std::move(file->content_type)}, kRevalidateCache};
    }
  }
  return std::nullopt;
}

}  // namespace

bool has_extension(std::string_view path) {
  auto last_slash = path.rfind('/');
  auto segment = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  return segment.find('.') != std::string_view::npos;
}

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& directory, std::string_view path) {
  std::filesystem::path joined = directory;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto end = std::min(rest.find('/'), rest.size());
    auto piece = rest.substr(0, end);
    rest.remove_prefix(end == rest.size() ? end : end + 1);
    if (piece.empty()) continue;
    if (piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos) return std::nullopt;
    joined /= std::filesystem::path(std::string(piece));
  }
  return joined;
}

std::optional<UiFile> directory_lookup(const std::filesystem::path& directory, std::string_view path) {
  auto file = safe_join(directory, path);
  if (!file) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_regular_file(*file, error)) return std::nullopt;
  auto bytes = read_whole_file(*file);
  if (!bytes) return std::nullopt;
  return UiFile{std::move(*bytes), std::string(media_type_for(file->filename().native()))};
}

asio::awaitable<void> serve_ui(Exchange& exchange, const AppState& state) {
  if (!check_host(exchange.request(), state.expected_host)) {
    co_await exchange.respond(http::status::misdirected_request);
    co_return;
  }
  if (exchange.method() != http::verb::get && exchange.method() != http::verb::head) {
    co_await exchange.respond(http::status::method_not_allowed);
    co_return;
  }

  auto found = find_file(state, exchange.path());
  if (!found) {
    co_await exchange.respond(http::status::not_found);
    co_return;
  }
  if (!is_header_value(found->file.media_type)) {
    co_await exchange.respond(http::status::internal_server_error);
    co_return;
  }

  Response response{http::status::ok, exchange.request().version()};
  response.set(http::field::content_type, found->file.media_type);
  response.set(http::field::cache_control, found->cache_control);
  response.body() = std::move(found->file.bytes);
  co_await exchange.respond(std::move(response));
}

}  // namespace orvane
