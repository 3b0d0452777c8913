#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace orvane {

namespace {

Error last_system_error() { return Error::from(std::error_code(errno, std::system_category())); }

// One name per process and per write, so that neither another instance of the application nor a second write
// of this one can share the temporary file with this write.
std::filesystem::path temporary_beside(const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  auto name = "." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter.fetch_add(1));
  return file.parent_path() / name;
}

Result<void> write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_system_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view bytes) {
  auto temporary = temporary_beside(file);
  int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (descriptor < 0) return std::unexpected(last_system_error());

  auto written = write_all(descriptor, bytes);
  // Without the flush a crash soon after the rename can leave the new name pointing at an empty file.
  if (written && ::fsync(descriptor) != 0) written = std::unexpected(last_system_error());
  if (::close(descriptor) != 0 && written) written = std::unexpected(last_system_error());
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = std::unexpected(last_system_error());
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }

  // Makes the rename itself durable; the content is already safe either way, so a failure here changes nothing.
  auto directory = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  if (int handle = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); handle >= 0) {
    ::fsync(handle);
    ::close(handle);
  }
  return {};
}

}  // namespace orvane
