/*
 * Opens a path as a regular file under a size limit and reads it whole. read_regular_file runs
 * open_regular_file, which checks the type and size on the open descriptor, then read_whole, which
 * fills a buffer of the size recorded at opening.
 */
#include "platform/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvane {

namespace {

Error system_error() { return Error::from(std::error_code(errno, std::system_category())); }

}  // namespace

void FileDescriptor::reset() {
  // A negative value means there is no descriptor, so a failed open is never closed; setting -1
  // makes a second reset do nothing.
  if (value_ >= 0) ::close(value_);
  value_ = -1;
}

Result<RegularFile> open_regular_file(const std::filesystem::path& file, std::size_t limit) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer.
  FileDescriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (!descriptor) return std::unexpected(system_error());
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0) return std::unexpected(system_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(Error{"not a regular file"});
  auto size = static_cast<std::size_t>(status.st_size);
  if (size > limit) return std::unexpected(Error{"file too large"});
  return RegularFile{.descriptor = std::move(descriptor), .size = size};
}

Result<std::string> read_whole(RegularFile& file) {
  std::string bytes(file.size, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto count = ::read(file.descriptor.get(), bytes.data() + filled, bytes.size() - filled);
    // A read cut short by a signal is retried, not reported.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(system_error());
    // Zero bytes before the recorded size means the file shrank after opening, so the string is
    // cut to what was read.
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  bytes.resize(filled);
  return bytes;
}

Result<std::string> read_regular_file(const std::filesystem::path& file, std::size_t limit) {
  auto opened = open_regular_file(file, limit);
  if (!opened) return std::unexpected(opened.error());
  return read_whole(*opened);
}

}  // namespace orvane
