#pragma once

#include <filesystem>

namespace orvane::testing {

// Keeps this process from changing a directory's entries while the object lives: permission bits for an ordinary
// user, the immutable attribute for root, whom permission bits do not stop. holds() is false where neither could
// be set (root on a file system without the attribute); a test then has nothing to show and skips.
class UnwritableDirectory {
 public:
  explicit UnwritableDirectory(std::filesystem::path path);
  ~UnwritableDirectory();
  UnwritableDirectory(const UnwritableDirectory&) = delete;
  UnwritableDirectory& operator=(const UnwritableDirectory&) = delete;

  bool holds() const { return holds_; }

 private:
  bool set_immutable(bool on) const;

  std::filesystem::path path_;
  bool holds_ = false;
};

}  // namespace orvane::testing
