#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace orvane::testing {

// Builds a gzip-compressed tar archive in memory, entry by entry, exactly as given: names are not cleaned, so
// tests can write the archives an attacker would.
class TarBuilder {
 public:
  TarBuilder& file(std::string name, std::string content, mode_t mode = 0644, std::time_t modified = 1700000000);
  TarBuilder& directory(std::string name, mode_t mode = 0755, std::time_t modified = 1700000000);
  TarBuilder& symlink(std::string name, std::string target);
  TarBuilder& hard_link(std::string name, std::string target);
  TarBuilder& device(std::string name);
  TarBuilder& fifo(std::string name);

  std::vector<unsigned char> gzip() const;

 private:
  struct Entry {
    enum class Kind { file, directory, symlink, hard_link, device, fifo } kind;
    std::string name;
    std::string content;  // file content, or the link target
    mode_t mode = 0644;
    std::time_t modified = 0;
  };
  std::vector<Entry> entries_;
};

}  // namespace orvane::testing
