// The private Node.js runtime: downloaded once, checked against the pinned checksum, unpacked into the data
// directory.

#include "agent_setup/agent_texts.hpp"
#include "agent_setup/local_stages.hpp"
#include "platform/app_handle.hpp"
#include "platform/archive.hpp"
#include "platform/async_gate.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <exception>
#include <limits>
#include <span>
#include <system_error>

namespace orvane {

namespace asio = boost::asio;

namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

bool runtime_present(const std::filesystem::path& bin) {
  std::error_code error;
  if (!std::filesystem::exists(bin / "node", error)) return false;
  // npm is a symbolic link into the runtime's own modules; a dangling one means a broken runtime.
  (void)std::filesystem::status(bin / "npm", error);
  return !error;
}

// Unpacks the archive into a scratch directory and moves its top directory into place, so that an interrupted
// unpack never leaves a half-written runtime under the name the next job looks for.
Result<void> unpack(std::span<const unsigned char> archive, const std::filesystem::path& runtime_directory,
                    const std::string& directory_name) {
  std::error_code error;
  std::filesystem::create_directories(runtime_directory, error);
  if (error) return std::unexpected(Error::from(error));
  const auto scratch = runtime_directory / ".tmp-node";
  const auto install = runtime_directory / directory_name;
  std::filesystem::remove_all(scratch, error);
  if (auto extracted = extract_tar_gz(archive, scratch); !extracted) return extracted;
  std::filesystem::remove_all(install, error);
  std::filesystem::rename(scratch / directory_name, install, error);
  if (error) return std::unexpected(Error::from(error));
  std::filesystem::remove_all(scratch, error);
  return {};
}

}  // namespace

asio::awaitable<Result<std::filesystem::path>> LocalStages::ensure_node_runtime(const SetupJob&,
                                                                               std::filesystem::path data_directory) {
  const auto& release = options_.node;
  const auto runtime_directory = data_directory / "runtime";
  const auto bin = runtime_directory / release.directory_name() / "bin";
  if (runtime_present(bin)) co_return bin;

  auto client = HttpClient::create(HttpClientOptions{.connect_timeout = options_.download_connect_timeout,
                                                     .total_timeout = options_.download_timeout,
                                                     .follow_redirects = true,
                                                     .max_redirects = 10});
  if (!client) co_return std::unexpected(client.error());
  HttpRequest request;
  request.url = release.download_url();
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (const int status = (*response)->status(); status >= 400 && status <= 599) {
    co_return std::unexpected(Error{"The requested URL returned error: " + std::to_string(status)});
  }
  auto body = co_await (*response)->read_all(std::numeric_limits<std::size_t>::max());
  if (!body) co_return std::unexpected(body.error());
  response->reset();

  if (sha256_hex(*body) != release.sha256) co_return std::unexpected(Error{std::string(agent_texts::kChecksumMismatch)});

  // A job superseded during its download may still reach this point; the two must not share the scratch
  // directory. The second one finds the first one's runtime and keeps it.
  auto pass = co_await unpack_gate_->enter();
  if (runtime_present(bin)) co_return bin;
  const auto name = release.directory_name();
  auto archive = std::span(reinterpret_cast<const unsigned char*>(body->data()), body->size());
  Result<void> unpacked = std::unexpected(Error{std::string(agent_texts::kNodeDidNotUnpack)});
  try {
    unpacked = co_await asio::co_spawn(
        app_.runtime().blocking(),
        [&]() -> asio::awaitable<Result<void>> { co_return unpack(archive, runtime_directory, name); },
        asio::use_awaitable);
  } catch (const std::exception& error) {
    unpacked = std::unexpected(Error{error.what()});
  }
  if (!unpacked) co_return std::unexpected(unpacked.error());

  std::error_code error;
  if (!std::filesystem::exists(bin / "node", error)) {
    co_return std::unexpected(Error{std::string(agent_texts::kNodeDidNotUnpack)});
  }
  co_return bin;
}

}  // namespace orvane
