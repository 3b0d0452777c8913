/*
 * Checks extract_tar_gz against gzip tar archives built in memory with TarBuilder and unpacked
 * into `target` inside a TempDir sandbox whose `outside/victim` file holds "original". Successful
 * cases compare a sorted one-line-per-entry listing of the tree, file contents, modes, link counts
 * and modification times. Refused cases check the exact error text, that the outside file and
 * directory are unchanged, and what is left in the target. Two options are exercised:
 * `strip_components` and `allow_inner_symlinks`.
 */
#include "platform/archive.hpp"
#include "support/tar_builder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::TarBuilder;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Every listed entry below `directory`, with a letter for its type, so that a whole tree compares in one line.
std::string listing(const fs::path& directory) {
  // `symlink_status` reports a link as 'l' instead of the type of what it points to, and the
  // iterator's default options do not follow directory links, so a link to "." does not make the
  // walk loop.
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    auto status = entry.symlink_status();
    char kind = fs::is_symlink(status) ? 'l' : fs::is_directory(status) ? 'd' : fs::is_regular_file(status) ? 'f' : '?';
    lines.push_back(std::string(1, kind) + " " + entry.path().lexically_relative(directory).string());
  }
  // Sorted, so the text does not depend on the order the file system returns entries; an empty
  // tree gives "".
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

mode_t mode_of(const fs::path& path) {
  // `lstat` gives the link's own mode; `info` starts zeroed and the return value is not checked,
  // so a missing path reads as 0.
  struct stat info{};
  ::lstat(path.c_str(), &info);
  // Keeps the permission bits and the set-id and sticky bits, dropping the file type.
  return info.st_mode & 07777;
}

class ArchiveTest : public ::testing::Test {
 protected:
  fs::path target() const { return sandbox_.path() / "target"; }
  fs::path outside() const { return sandbox_.path() / "outside"; }

  // Runs before each test, so every test starts with a fresh victim file and an empty target.
  void SetUp() override {
    sandbox_.write("outside/victim", "original");
    fs::create_directories(target());
  }

  testing::TempDir sandbox_;
};

TEST_F(ArchiveTest, ExtractsFilesDirectoriesAndInnerLinksWithTheirModesAndTimes) {
  // Longer than the new content, so a stale tail would show if the file were overwritten without
  // truncating.
  sandbox_.write("target/index.html", "old content that is longer than the new one");
  // Not in the archive: extraction must leave other files in the target alone.
  sandbox_.write("target/kept.txt", "not in the archive");
  // Entries with "./" prefixes and a link to "." are included; the expected listing has no entries
  // for them.
  auto archive = TarBuilder()
                     .directory("./")
                     .directory("lib/", 0750, 1600000000)
                     .file("lib/cli.js", "#!/usr/bin/env node\n", 0755, 1650000000)
                     .file("./index.html", "<p>new</p>", 0640)
                     .file("deep/er/still/asset.css", "body{}")
                     .symlink("bin/tool", "../lib/cli.js")
                     .symlink("here", ".")
                     .hard_link("lib/cli-copy.js", "lib/cli.js")
                     .gzip();

  auto result = extract_tar_gz(archive, target());
  ASSERT_TRUE(result.has_value()) << result.error().message;

  EXPECT_EQ(listing(target()),
            "d bin\nd deep\nd deep/er\nd deep/er/still\nd lib\nf deep/er/still/asset.css\nf index.html\nf kept.txt\n"
            "f lib/cli-copy.js\nf lib/cli.js\nl bin/tool\nl here\n");
  EXPECT_EQ(read(target() / "index.html"), "<p>new</p>");
  // Reading through the relative link reaches the content of lib/cli.js.
  EXPECT_EQ(read(target() / "bin/tool"), "#!/usr/bin/env node\n");
  EXPECT_EQ(fs::read_symlink(target() / "bin/tool"), "../lib/cli.js");
  EXPECT_EQ(fs::hard_link_count(target() / "lib/cli.js"), 2u);
  EXPECT_EQ(mode_of(target() / "lib/cli.js"), 0755u);
  EXPECT_EQ(mode_of(target() / "index.html"), 0640u);
  EXPECT_EQ(mode_of(target() / "lib"), 0750u);

  struct stat info{};
  ASSERT_EQ(::stat((target() / "lib/cli.js").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1650000000);
  ASSERT_EQ(::stat((target() / "lib").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1600000000) << "set after the entries inside it were written";
}

TEST_F(ArchiveTest, CreatesAMissingTargetAndDropsSetIdBits) {
  // Mode 06755 carries set-user-id and set-group-id; only 0755 is expected to remain.
  auto archive = TarBuilder().file("run", "x", 06755).gzip();
  auto fresh = sandbox_.path() / "not/yet/there";
  ASSERT_TRUE(extract_tar_gz(archive, fresh).has_value());
  EXPECT_EQ(mode_of(fresh / "run"), 0755u);
}

// Each archive tries to write or point outside the target. It must fail with its own text, leave the file
// outside untouched, and leave nothing in the target that leads out.
TEST_F(ArchiveTest, RefusesEveryWayOut) {
  // An absolute path to the outside file, reused for the absolute-path cases.
  auto victim = (sandbox_.path() / "outside/victim").string();
  struct Case {
    std::string label;
    TarBuilder archive;
    std::string error;
    std::string left_in_target;  // listing() of the target afterwards
  };
  std::vector<Case> cases;
  // In every case the refused entry itself never appears in `left_in_target`.
  cases.push_back({"absolute path", TarBuilder().file(victim, "owned"),
                   "archive entry " + victim + " has an absolute path", ""});
  cases.push_back({"dot dot", TarBuilder().file("../outside/victim", "owned"),
                   "archive entry ../outside/victim has a path that leaves the target", ""});
  cases.push_back({"dot dot in the middle", TarBuilder().file("a/../../outside/victim", "owned"),
                   "archive entry a/../../outside/victim has a path that leaves the target", ""});
  cases.push_back({"write through a planted link",
                   TarBuilder().symlink("escape", "../outside").file("escape/victim", "owned"),
                   "archive entry escape/victim passes through a symbolic link", ""});
  cases.push_back({"write through a planted inner link",
                   TarBuilder().directory("d/").symlink("link", "d").file("link/file", "x"),
                   "archive entry link/file passes through a symbolic link", "d d\n"});
  cases.push_back({"absolute link", TarBuilder().symlink("escape", outside().string()),
                   "archive entry escape is a symbolic link that points outside the target", ""});
  cases.push_back({"link up", TarBuilder().file("ok", "x").symlink("up", ".."),
                   "archive entry up is a symbolic link that points outside the target", "f ok\n"});
  cases.push_back({"link out through another link",
                   TarBuilder().symlink("self", ".").symlink("sub/escape", "../self/.."),
                   "archive entry sub/escape is a symbolic link that points outside the target", "d sub\nl self\n"});
  cases.push_back({"link made outward by a later link",
                   TarBuilder().symlink("escape", "later/..").symlink("later", "."),
                   "archive entry escape is a symbolic link that points outside the target", "l later\n"});
  cases.push_back({"hard link out", TarBuilder().hard_link("grab", "../outside/victim"),
                   "archive entry grab has a link target that leaves the target", ""});
  cases.push_back({"absolute hard link", TarBuilder().hard_link("grab", victim),
                   "archive entry grab has an absolute link target", ""});
  cases.push_back({"hard link through a planted link",
                   TarBuilder().symlink("escape", "../outside").hard_link("grab", "escape/victim"),
                   "archive entry grab passes through a symbolic link", ""});
  cases.push_back({"hard link to a planted link",
                   TarBuilder().symlink("escape", "../outside/victim").hard_link("grab", "escape"),
                   "archive entry grab is a hard link to a symbolic link", ""});
  cases.push_back({"device", TarBuilder().device("null"), "archive entry null is a device file, pipe or socket", ""});
  cases.push_back({"fifo", TarBuilder().fifo("pipe"), "archive entry pipe is a device file, pipe or socket", ""});

  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a newly made empty target, so one case's leftovers cannot change the next
    // one's listing.
    fs::remove_all(target());
    fs::create_directories(target());
    auto result = extract_tar_gz(c.archive.gzip(), target());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(read(victim), "original");
    // The outside directory still holds only the victim, so nothing was created beside it either.
    EXPECT_EQ(listing(outside()), "f victim\n");
    EXPECT_EQ(listing(target()), c.left_in_target);
  }
}

// Links already on disk, from an earlier extraction or planted by someone else, are never written through.
TEST_F(ArchiveTest, NeverWritesThroughALinkAlreadyInTheTarget) {
  // A directory link and a file link already sit in the target before extraction, both leading
  // outside.
  fs::create_directory_symlink(outside(), target() / "planted");
  fs::create_symlink(outside() / "victim", target() / "file");

  auto through = extract_tar_gz(TarBuilder().file("planted/victim", "owned").gzip(), target());
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().message, "archive entry planted/victim passes through a symbolic link");

  // A file of the same name as a link replaces the link instead of following it.
  ASSERT_TRUE(extract_tar_gz(TarBuilder().file("file", "replaced").gzip(), target()).has_value());
  EXPECT_EQ(read(target() / "file"), "replaced");
  EXPECT_FALSE(fs::is_symlink(target() / "file"));
  EXPECT_EQ(read(outside() / "victim"), "original");
}

TEST_F(ArchiveTest, StripsLeadingComponentsFromNamesAndHardLinkTargets) {
  // With one component stripped, "node-v1/" itself becomes empty and leaves no entry, and the hard
  // link's target is stripped the same way.
  auto archive = TarBuilder()
                     .directory("node-v1/")
                     .file("node-v1/bin/node", "binary", 0755)
                     .hard_link("node-v1/bin/node-again", "node-v1/bin/node")
                     .symlink("node-v1/bin/npm", "../lib/npm-cli.js")
                     .file("node-v1/lib/npm-cli.js", "cli")
                     .gzip();
  ASSERT_TRUE(extract_tar_gz(archive, target(), {.strip_components = 1}).has_value());
  EXPECT_EQ(listing(target()), "d bin\nd lib\nf bin/node\nf bin/node-again\nf lib/npm-cli.js\nl bin/npm\n");
  // The symlink's own target is not stripped: "../lib/npm-cli.js" from bin reaches lib/npm-cli.js.
  EXPECT_EQ(read(target() / "bin/npm"), "cli");
  EXPECT_EQ(fs::hard_link_count(target() / "bin/node"), 2u);
}

TEST_F(ArchiveTest, RefusesLinksWhenAskedTo) {
  auto archive = TarBuilder().file("a", "x").symlink("b", "a").gzip();
  auto result = extract_tar_gz(archive, target(), {.allow_inner_symlinks = false});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "archive entry b is a symbolic link");
  // `symlink_status` so that even a dangling link named b would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "b")));
}

TEST_F(ArchiveTest, ReportsDataThatIsNoArchive) {
  // Only a non-empty message is required here, not any exact wording.
  const std::string garbage = "this is not gzip";
  auto bytes = std::span(reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size());
  auto result = extract_tar_gz(bytes, target());
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_EQ(listing(target()), "");

  // A truncated archive fails instead of leaving a short file that looks complete.
  auto archive = TarBuilder().file("big", std::string(100000, 'x')).gzip();
  // Half of the compressed bytes, so the stream ends inside the large file's data.
  archive.resize(archive.size() / 2);
  EXPECT_FALSE(extract_tar_gz(archive, target()).has_value());
}

}  // namespace
}  // namespace orvane
