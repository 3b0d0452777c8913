/*
 * Checks read_regular_file against whatever can stand at a path: regular files, links, pipes,
 * devices, directories and nothing at all. Each case builds its object in a fresh temporary
 * directory. It then expects either the exact content or the exact error message.
 */
#include "platform/read_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Each case puts something in the file's place. Only a regular file within the limit is read; everything else
// must be refused at once, without blocking and without reading it.
TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit) {
  struct Case {
    const char* name;
    // Builds the object at the given path; the directory is passed for the cases that write
    // through it.
    std::function<void(const testing::TempDir&, const fs::path&)> make;
    std::size_t limit;
    // Set when the read must succeed with exactly these bytes; nullopt means it must fail with the
    // error below.
    std::optional<std::string> content;
    std::string error;
  };
  // Opening a named pipe for reading waits for a writer and /dev/zero never ends, so both must be
  // refused by type before any read. A dangling link reports the same system message as a missing
  // file.
  const Case cases[] = {
      {"regular file", [](const testing::TempDir& d, const fs::path& p) { d.write(p.filename().string(), "{\"agent\":\"codex\"}"); }, 64,
       "{\"agent\":\"codex\"}", ""},
      {"empty file", [](const testing::TempDir& d, const fs::path& p) { d.write(p.filename().string(), ""); }, 64, "", ""},
      {"exactly the limit", [](const testing::TempDir& d, const fs::path& p) { d.write(p.filename().string(), std::string(64, 'x')); }, 64,
       std::string(64, 'x'), ""},
      {"one byte over the limit", [](const testing::TempDir& d, const fs::path& p) { d.write(p.filename().string(), std::string(65, 'x')); },
       64, std::nullopt, "file too large"},
      {"huge sparse file", [](const testing::TempDir& d, const fs::path& p) {
         // Resizing an empty file makes it 300 MB long without writing the data, so only a check
         // on its size, not a read that far, can refuse it.
         d.write(p.filename().string(), "");
         fs::resize_file(p, 300'000'000);
       },
       kSmallFileLimit, std::nullopt, "file too large"},
      {"link to a regular file", [](const testing::TempDir& d, const fs::path& p) {
         d.write("real", "linked");
         // The relative target resolves beside the link, so the link reaches the file named real
         // in the same directory.
         fs::create_symlink("real", p);
       },
       64, "linked", ""},
      {"named pipe", [](const testing::TempDir&, const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 64, std::nullopt,
       "not a regular file"},
      {"link to /dev/zero", [](const testing::TempDir&, const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 64, std::nullopt,
       "not a regular file"},
      {"directory", [](const testing::TempDir&, const fs::path& p) { fs::create_directory(p); }, 64, std::nullopt, "not a regular file"},
      {"missing", [](const testing::TempDir&, const fs::path&) {}, 64, std::nullopt, "No such file or directory"},
      {"dangling link", [](const testing::TempDir&, const fs::path& p) { fs::create_symlink("nowhere", p); }, 64, std::nullopt,
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so no case sees another case's file.
    testing::TempDir directory;
    auto file = directory.path() / "record.json";
    c.make(directory, file);
    auto read = read_regular_file(file, c.limit);
    if (c.content) {
      // On an unexpected failure the error message is printed with the assertion.
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace orvane
