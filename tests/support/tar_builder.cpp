/*
 * Collects tar entries in the order they are added and renders them with libarchive as a
 * gzip-compressed restricted-pax archive in one memory buffer. The adders only append; gzip() can
 * be called repeatedly and writes each entry's name, kind, permissions and time unchanged.
 */
#include "support/tar_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>

namespace orvane::testing {

TarBuilder& TarBuilder::file(std::string name, std::string content, mode_t mode, std::time_t modified) {
  entries_.push_back({Entry::Kind::file, std::move(name), std::move(content), mode, modified});
  return *this;
}

TarBuilder& TarBuilder::directory(std::string name, mode_t mode, std::time_t modified) {
  entries_.push_back({Entry::Kind::directory, std::move(name), {}, mode, modified});
  return *this;
}

TarBuilder& TarBuilder::symlink(std::string name, std::string target) {
  // Links, devices and FIFOs get fixed permissions and the same fixed time the header uses as its
  // default.
  entries_.push_back({Entry::Kind::symlink, std::move(name), std::move(target), 0777, 1700000000});
  return *this;
}

TarBuilder& TarBuilder::hard_link(std::string name, std::string target) {
  entries_.push_back({Entry::Kind::hard_link, std::move(name), std::move(target), 0644, 1700000000});
  return *this;
}

TarBuilder& TarBuilder::device(std::string name) {
  entries_.push_back({Entry::Kind::device, std::move(name), {}, 0600, 1700000000});
  return *this;
}

TarBuilder& TarBuilder::fifo(std::string name) {
  entries_.push_back({Entry::Kind::fifo, std::move(name), {}, 0600, 1700000000});
  return *this;
}

std::vector<unsigned char> TarBuilder::gzip() const {
  // The buffer is sized up front because the memory writer cannot grow it: 4096 bytes plus, for
  // each entry, twice its content and 2048. Two 100-byte files give 4096 + 2·(200 + 2048) = 8592.
  std::size_t capacity = 4096;
  for (const auto& entry : entries_) capacity += entry.content.size() * 2 + 2048;
  std::vector<unsigned char> buffer(capacity);
  std::size_t used = 0;

  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
  archive_write_set_format_pax_restricted(writer.get());
  archive_write_add_filter_gzip(writer.get());
  // The writer fills buffer and keeps the count of bytes written so far in used.
  if (archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer.get()));
  }
  for (const auto& e : entries_) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_mtime(entry.get(), e.modified, 0);
    switch (e.kind) {
      case Entry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Kind::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case Entry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case Entry::Kind::hard_link:
        // A hard link is written as a regular entry with no size, carrying only the target name.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      case Entry::Kind::device:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        // The character device gets a fixed major and minor number; no data is written for it.
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
      case Entry::Kind::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    archive_entry_set_perm(entry.get(), e.mode);
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(writer.get()));
    }
    // Only files write data; for the other kinds content holds a link target or nothing.
    if (e.kind == Entry::Kind::file && !e.content.empty()) {
      archive_write_data(writer.get(), e.content.data(), e.content.size());
    }
  }
  // Closing flushes the gzip trailer, so used is final only after it.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer.get()));
  buffer.resize(used);
  return buffer;
}

}  // namespace orvane::testing
