/*
 * Unpacks a gzip-compressed tar archive held in memory into a target directory, always through
 * directory descriptors and the *at calls, never through path strings. extract_tar_gz opens the
 * target and a libarchive reader and hands both to an Extractor, which reads the entries in order.
 * Regular files and hard links are written at once. Directories are created at once but get their
 * mode and time last. Symbolic links, when the options allow them, are held back until every entry
 * is written and are then checked to stay inside the target. Absolute paths, ".." and device files
 * are refused.
 */
#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane {
namespace {

using Components = std::vector<std::string>;

// Symbolic links followed while checking where a link leads, as the kernel's own limit.
constexpr int kMaxLinkExpansions = 40;

// Owns one descriptor and closes it on destruction or reset. It is move-only, and a moved-from
// object holds -1, which the bool test reads as empty.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Joins the first count components with '/', so join({a,b,c}, 2) is "a/b"; this text is the key of
// pending_link_index_ and the name in error messages.
std::string join(const Components& components, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) path += '/';
    path += components[i];
  }
  return path;
}

std::string join(const Components& components) { return join(components, components.size()); }

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

Error entry_error(std::string_view entry, std::string_view problem) {
  return Error{"archive entry " + std::string(entry) + " " + std::string(problem)};
}

// Splits a relative path into its components; "." and empty components vanish. Absolute paths and ".." are not
// split but refused, so that no later step has to reason about where they lead.
Result<Components> split_relative(std::string_view path, std::string_view entry, std::string_view what) {
  if (path.starts_with('/')) return std::unexpected(entry_error(entry, "has an absolute " + std::string(what)));
  Components components;
  std::size_t start = 0;
  // Running while start <= size lets the last piece be seen. "a/./b//c/" gives a, b, c, and an
  // empty path gives no components; "a/../b" is refused even though it would stay inside.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (part == "..") return std::unexpected(entry_error(entry, "has a " + std::string(what) + " that leaves the target"));
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = end + 1;
  }
  return components;
}

// Splits a link target the same way but keeps "..", which resolves_inside walks; a leading '/' is
// lost, so callers test for it themselves.
Components split_link_target(std::string_view target) {
  Components components;
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    auto part = target.substr(start, end - start);
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = end + 1;
  }
  return components;
}

// A directory whose archive mode and time finish_directories applies after all writing is done.
struct PendingDirectory {
  Components path;
  mode_t mode;
  timespec modified;
};

struct PendingLink {
  Components path;
  std::string target;
  bool superseded = false;  // a later entry of the same path replaced it
};

// Writes one archive's entries below root_, the open target directory, and holds the state that
// spans entries: the cached parent directory, the deferred directories and the pending links.
class Extractor {
 public:
  Extractor(FileDescriptor root, const ExtractOptions& options) : root_(std::move(root)), options_(options) {}

  Result<void> extract(archive* reader) {
    archive_entry* entry = nullptr;
    while (true) {
      int status = archive_read_next_header(reader, &entry);
      if (status == ARCHIVE_EOF) break;
      // Only values below ARCHIVE_WARN stop extraction; after a warning the entry is still
      // extracted.
      if (status < ARCHIVE_WARN) return std::unexpected(reader_error(reader));
      if (auto done = extract_entry(reader, entry); !done) return done;
    }
    // Links come after every entry, so no entry is written through one. Directory modes come last,
    // so a read-only directory still receives its contents.
    if (auto done = create_links(); !done) return done;
    return finish_directories();
  }

 private:
  static Error reader_error(archive* reader) {
    const char* text = archive_error_string(reader);
    return Error{text ? std::string(text) : std::string("The archive can't be read")};
  }

  Result<void> extract_entry(archive* reader, archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) return std::unexpected(Error{"The archive holds an entry without a readable name"});
    std::string name = raw_name;
    auto path = split_relative(name, name, "path");
    if (!path) return std::unexpected(path.error());
    // An entry with no more components than are stripped is skipped: with strip_components 1,
    // "pkg/" is dropped and "pkg/bin/tool" becomes "bin/tool".
    if (options_.strip_components > 0) {
      if (path->size() <= options_.strip_components) return {};
      path->erase(path->begin(), path->begin() + static_cast<std::ptrdiff_t>(options_.strip_components));
    }
    if (auto through = check_no_planted_link(*path, name); !through) return through;
    // An entry of any type at the path of an earlier pending link supersedes it, and create_links
    // then skips that link.
    if (auto it = pending_link_index_.find(join(*path)); it != pending_link_index_.end()) {
      // A later entry of the same name replaces the earlier one, as when the archive is extracted in order.
      pending_links_[it->second].superseded = true;
      pending_link_index_.erase(it);
    }

    if (const char* hard_target = archive_entry_hardlink(entry)) return extract_hard_link(*path, name, hard_target);

    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        return extract_file(reader, entry, *path, name);
      case AE_IFDIR:
        return extract_directory(entry, *path, name);
      case AE_IFLNK:
        return defer_link(entry, *path, name);
      default:
        return std::unexpected(entry_error(name, "is a device file, pipe or socket"));
    }
  }

  // An entry must not reach its place through a symbolic link that the archive itself holds: the links are
  // created at the end, and a path through one would land elsewhere than the archive says.
  Result<void> check_no_planted_link(const Components& path, std::string_view name) const {
    // Tests each proper prefix: for a/b/c it looks for pending links at "a" and "a/b". The full
    // path may itself be a link, which this entry then supersedes.
    for (std::size_t length = 1; length < path.size(); ++length) {
      if (pending_link_index_.contains(join(path, length))) {
        return std::unexpected(entry_error(name, "passes through a symbolic link"));
      }
    }
    return {};
  }

  // Opens the directory made of the first `count` components, one component at a time and never following a
  // symbolic link; missing directories are created when `create` is set.
  Result<FileDescriptor> open_directory(const Components& path, std::size_t count, std::string_view name,
                                        bool create) {
    // Every result is a fresh duplicate, so the caller may close it without closing root_ or the
    // cache.
    if (count == 0) {
      int fd = ::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return std::unexpected(entry_error(name, system_text(errno)));
      return FileDescriptor(fd);
    }
    // The cache is used only when its path has exactly count components and they equal the first
    // count components of this path.
    if (cached_ && cached_path_.size() == count && std::equal(cached_path_.begin(), cached_path_.end(), path.begin())) {
      int fd = ::fcntl(cached_.get(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return std::unexpected(entry_error(name, system_text(errno)));
      return FileDescriptor(fd);
    }
    FileDescriptor current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) return std::unexpected(entry_error(name, system_text(errno)));
    for (std::size_t i = 0; i < count; ++i) {
      const char* part = path[i].c_str();
      // O_NOFOLLOW with O_DIRECTORY makes a symbolic link or non-directory at any step fail
      // instead of being followed.
      int fd = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is tolerated, and the second openat decides whether what exists is a usable
        // directory. New directories ask for 0777, reduced by the process umask.
        if (::mkdirat(current.get(), part, 0777) != 0 && errno != EEXIST) {
          return std::unexpected(entry_error(name, system_text(errno)));
        }
        fd = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        int error = errno;
        struct stat info{};
        // A failure caused by a symbolic link gets its own message, whatever errno the open gave.
        if (::fstatat(current.get(), part, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
          return std::unexpected(entry_error(name, "passes through a symbolic link"));
        }
        if (error == ENOTDIR) {
          return std::unexpected(entry_error(name, "needs a directory where " + join(path, i + 1) + " is not one"));
        }
        return std::unexpected(entry_error(name, system_text(error)));
      }
      current = FileDescriptor(fd);
    }
    // The cache keeps its own duplicate, so the returned descriptor and the cache close
    // independently.
    cached_path_.assign(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(count));
    cached_ = FileDescriptor(::fcntl(current.get(), F_DUPFD_CLOEXEC, 0));
    return current;
  }

  // Removes whatever non-directory sits at the name, so that the new entry never writes through it.
  static Result<void> clear_place(int parent, const std::string& leaf, std::string_view name) {
    // unlinkat without AT_REMOVEDIR removes files and links but never a directory, and a name that
    // is already missing is fine.
    if (::unlinkat(parent, leaf.c_str(), 0) == 0 || errno == ENOENT) return {};
    // A directory makes unlinkat fail with EISDIR or EPERM depending on the system; fstatat
    // confirms it is one so the message can say so.
    if (errno == EISDIR || errno == EPERM) {
      struct stat info{};
      if (::fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
        return std::unexpected(entry_error(name, "would replace a directory"));
      }
    }
    return std::unexpected(entry_error(name, system_text(errno)));
  }

  static timespec modification_time(archive_entry* entry) {
    return timespec{.tv_sec = archive_entry_mtime(entry), .tv_nsec = archive_entry_mtime_nsec(entry)};
  }

  // Set-user-id, set-group-id and sticky bits are dropped: an archive decides what its files contain, not who
  // they run as.
  static mode_t permission_bits(archive_entry* entry) { return archive_entry_perm(entry) & 0777; }

  Result<void> extract_file(archive* reader, archive_entry* entry, const Components& path, std::string_view name) {
    if (path.empty()) return std::unexpected(entry_error(name, "has no name"));
    auto parent = open_directory(path, path.size() - 1, name, true);
    if (!parent) return std::unexpected(parent.error());
    const auto& leaf = path.back();
    if (auto cleared = clear_place(parent->get(), leaf, name); !cleared) return cleared;
    // O_EXCL with O_NOFOLLOW only ever creates a new file. Mode 0600 keeps it owner-only until
    // fchmod gives it the archive's permissions.
    FileDescriptor file(
        ::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(entry_error(name, system_text(errno)));

    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      // Each block carries its own offset, so pwrite places it correctly even when a sparse entry
      // skips holes between blocks.
      int status = archive_read_data_block(reader, &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) return std::unexpected(reader_error(reader));
      auto bytes = static_cast<const char*>(block);
      while (size > 0) {
        // A partial write advances the pointer, size and offset, and an interrupted write is
        // retried.
        auto written = ::pwrite(file.get(), bytes, size, offset);
        if (written < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(entry_error(name, system_text(errno)));
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
      }
    }
    // A sparse file may end in a hole that no data block reaches.
    if (archive_entry_size_is_set(entry) && ::ftruncate(file.get(), archive_entry_size(entry)) != 0) {
      return std::unexpected(entry_error(name, system_text(errno)));
    }
    if (::fchmod(file.get(), permission_bits(entry)) != 0) return std::unexpected(entry_error(name, system_text(errno)));
    // UTIME_OMIT leaves the access time alone, so only the modification time comes from the
    // archive.
    timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, modification_time(entry)};
    if (::futimens(file.get(), times) != 0) return std::unexpected(entry_error(name, system_text(errno)));
    return {};
  }

  Result<void> extract_directory(archive_entry* entry, const Components& path, std::string_view name) {
    // "./" names the target itself, whose permissions belong to the caller.
    if (path.empty()) return {};
    auto parent = open_directory(path, path.size() - 1, name, true);
    if (!parent) return std::unexpected(parent.error());
    const auto& leaf = path.back();
    // Created owner-only, with the archive's mode applied in finish_directories. An existing
    // directory is reused; an existing file or link at the name is removed and a directory made in
    // its place.
    if (::mkdirat(parent->get(), leaf.c_str(), 0700) != 0) {
      if (errno != EEXIST) return std::unexpected(entry_error(name, system_text(errno)));
      struct stat info{};
      if (::fstatat(parent->get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(entry_error(name, system_text(errno)));
      }
      if (!S_ISDIR(info.st_mode)) {
        if (auto cleared = clear_place(parent->get(), leaf, name); !cleared) return cleared;
        if (::mkdirat(parent->get(), leaf.c_str(), 0700) != 0) {
          return std::unexpected(entry_error(name, system_text(errno)));
        }
      }
    }
    // Applied at the end: a directory without write permission must still take the entries below it.
    directories_.push_back({path, permission_bits(entry), modification_time(entry)});
    return {};
  }

  Result<void> defer_link(archive_entry* entry, const Components& path, std::string_view name) {
    // Links are refused unless the options allow them. An absolute target is refused here, and a
    // relative one is checked only after all links exist.
    if (!options_.allow_inner_symlinks) return std::unexpected(entry_error(name, "is a symbolic link"));
    if (path.empty()) return std::unexpected(entry_error(name, "has no name"));
    const char* target = archive_entry_symlink(entry);
    if (!target || !*target) return std::unexpected(entry_error(name, "is a symbolic link without a target"));
    if (target[0] == '/') return std::unexpected(entry_error(name, "is a symbolic link that points outside the target"));
    // Maps the joined path to its place in pending_links_ so that later entries can find and
    // supersede it.
    pending_link_index_[join(path)] = pending_links_.size();
    pending_links_.push_back({path, target});
    return {};
  }

  Result<void> extract_hard_link(const Components& path, std::string_view name, std::string_view hard_target) {
    if (path.empty()) return std::unexpected(entry_error(name, "has no name"));
    // The target names another archive entry, so it is split and stripped like an entry path, and
    // one that strips to nothing is refused.
    auto target = split_relative(hard_target, name, "link target");
    if (!target) return std::unexpected(target.error());
    if (target->size() <= options_.strip_components) {
      return std::unexpected(entry_error(name, "is a hard link without a target"));
    }
    target->erase(target->begin(), target->begin() + static_cast<std::ptrdiff_t>(options_.strip_components));
    // A hard link to its own path is skipped; clear_place would otherwise remove the very file it
    // names.
    if (*target == path) return {};
    if (auto through = check_no_planted_link(*target, name); !through) return through;
    if (pending_link_index_.contains(join(*target))) {
      return std::unexpected(entry_error(name, "is a hard link to a symbolic link"));
    }
    // The target's directories are not created, and the target must already be a regular file at
    // that place.
    auto target_parent = open_directory(*target, target->size() - 1, name, false);
    if (!target_parent) return std::unexpected(target_parent.error());
    struct stat info{};
    if (::fstatat(target_parent->get(), target->back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      return std::unexpected(entry_error(name, "is a hard link to something that isn't a file of this archive"));
    }
    auto parent = open_directory(path, path.size() - 1, name, true);
    if (!parent) return std::unexpected(parent.error());
    if (auto cleared = clear_place(parent->get(), path.back(), name); !cleared) return cleared;
    // Without AT_SYMLINK_FOLLOW, linkat links the name itself, which the check above has shown to
    // be a regular file.
    if (::linkat(target_parent->get(), target->back().c_str(), parent->get(), path.back().c_str(), 0) != 0) {
      return std::unexpected(entry_error(name, system_text(errno)));
    }
    return {};
  }

  // Follows the link at `path` through the file system as it now stands, never above the target. A component
  // that does not exist is taken as a plain name.
  bool resolves_inside(const PendingLink& link) const {
    // A relative target is read from the link's parent directory, so resolution starts from the
    // link path without its last component.
    Components resolved(link.path.begin(), link.path.end() - 1);
    auto target = split_link_target(link.target);
    std::deque<std::string> pending(target.begin(), target.end());
    if (link.target.starts_with('/')) return false;
    int expansions = 0;
    std::string buffer(4096, '\0');
    while (!pending.empty()) {
      auto part = std::move(pending.front());
      pending.pop_front();
      // ".." drops one component and fails above the target root. For example, a/l -> "../b"
      // resolves to b, inside, while a top-level l -> "../x" leaves the target.
      if (part == "..") {
        if (resolved.empty()) return false;
        resolved.pop_back();
        continue;
      }
      resolved.push_back(std::move(part));
      // Reading relative to root_ tells whether the path so far is a link. A missing component, or
      // one that is not a link, fails and is kept as a plain name.
      auto length = ::readlinkat(root_.get(), join(resolved).c_str(), buffer.data(), buffer.size());
      if (length < 0) continue;
      // More than kMaxLinkExpansions links, a target that may have been cut off at the buffer's
      // size, or an absolute inner target all count as leaving the target.
      if (++expansions > kMaxLinkExpansions || static_cast<std::size_t>(length) == buffer.size()) return false;
      std::string_view inner(buffer.data(), static_cast<std::size_t>(length));
      if (inner.starts_with('/')) return false;
      // The link's component is replaced by its target's components, which are walked before the
      // rest of the pending path.
      resolved.pop_back();
      auto inner_parts = split_link_target(inner);
      pending.insert(pending.begin(), inner_parts.begin(), inner_parts.end());
    }
    return true;
  }

  // Links are created in archive order, replacing any file or link at their place, and only
  // checked once all of them exist.
  Result<void> create_links() {
    std::vector<const PendingLink*> created;
    for (const auto& link : pending_links_) {
      if (link.superseded) continue;
      auto name = join(link.path);
      auto parent = open_directory(link.path, link.path.size() - 1, name, true);
      if (!parent) return std::unexpected(parent.error());
      if (auto cleared = clear_place(parent->get(), link.path.back(), name); !cleared) return cleared;
      if (::symlinkat(link.target.c_str(), parent->get(), link.path.back().c_str()) != 0) {
        return std::unexpected(entry_error(name, system_text(errno)));
      }
      created.push_back(&link);
    }
    // Checked once all exist, because one link can change where another leads.
    std::optional<Error> refused;
    for (const auto* link : created) {
      if (resolves_inside(*link)) continue;
      if (!refused) refused = entry_error(join(link->path), "is a symbolic link that points outside the target");
    }
    if (refused) {
      // Every link that leads outside is removed, not just the first, but the error names only the
      // first found.
      for (const auto* link : created) {
        if (!resolves_inside(*link)) {
          auto parent = open_directory(link->path, link->path.size() - 1, join(link->path), false);
          if (parent) ::unlinkat(parent->get(), link->path.back().c_str(), 0);
        }
      }
      return std::unexpected(*refused);
    }
    return {};
  }

  Result<void> finish_directories() {
    // Deepest first, so that a directory's time is set after everything inside it has been written.
    std::stable_sort(directories_.begin(), directories_.end(),
                     [](const auto& a, const auto& b) { return a.path.size() > b.path.size(); });
    // With the cache dropped, each directory is opened afresh from the root, one component at a
    // time.
    cached_.reset();
    cached_path_.clear();
    // Equal depths keep archive order, so of two entries for one directory the later one's mode
    // and time are applied last.
    for (const auto& directory : directories_) {
      auto name = join(directory.path);
      auto fd = open_directory(directory.path, directory.path.size(), name, false);
      if (!fd) return std::unexpected(fd.error());
      if (::fchmod(fd->get(), directory.mode) != 0) return std::unexpected(entry_error(name, system_text(errno)));
      timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, directory.modified};
      if (::futimens(fd->get(), times) != 0) return std::unexpected(entry_error(name, system_text(errno)));
    }
    return {};
  }

  FileDescriptor root_;
  const ExtractOptions& options_;
  FileDescriptor cached_;  // the parent directory of the previous entry, which the next one usually shares
  Components cached_path_;
  std::vector<PendingDirectory> directories_;
  std::vector<PendingLink> pending_links_;
  std::map<std::string, std::size_t> pending_link_index_;
};

}  // namespace

// Creates the target directory if needed and accepts only gzip-compressed tar. Entries are written
// as they are read, so a failure part way through leaves what was already extracted.
Result<void> extract_tar_gz(std::span<const unsigned char> archive, const std::filesystem::path& target_directory,
                            const ExtractOptions& options) {
  std::error_code error;
  std::filesystem::create_directories(target_directory, error);
  if (error) return std::unexpected(Error::from(error));
  // Every later file operation is relative to this descriptor, which the extractor takes over.
  FileDescriptor root(::open(target_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(Error{system_text(errno)});

  std::unique_ptr<::archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  if (!reader) return std::unexpected(Error{"The archive reader can't be created"});
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    const char* text = archive_error_string(reader.get());
    return std::unexpected(Error{text ? text : "The archive can't be read"});
  }
  Extractor extractor(std::move(root), options);
  return extractor.extract(reader.get());
}

}  // namespace orvane
