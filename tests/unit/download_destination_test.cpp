/*
 * Covers picking a download's file name and finding the user's download folder.
 * choose_download_destination keeps only the last component of the proposed path. If that name is
 * taken, it inserts " (n)" with the lowest free n before the last extension. parse_download_entry
 * and user_download_directory read the XDG_DOWNLOAD_DIR line of a user-dirs.dirs text.
 */
#include "lib/download_destination.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(DownloadDestination, NamesAFreeFileInTheDirectory) {
  struct Case {
    std::string_view proposed;
    std::vector<std::string_view> existing;
    std::string_view chosen;
  };
  // Only the final dot splits off the extension, so archive.tar.gz becomes archive.tar (1).gz. A
  // leading dot belongs to the name, and a trailing dot keeps its empty extension. An empty name,
  // or one with bytes that are not valid UTF-8, becomes download. A gap is reused: with (2) taken,
  // (1) is chosen.
  const Case cases[] = {
      {"/tmp/report.pdf", {}, "report.pdf"},
      {"/tmp/report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"/tmp/report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"/tmp/report.pdf", {"report.pdf", "report (2).pdf"}, "report (1).pdf"},
      {"/tmp/archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"/tmp/.bashrc", {".bashrc"}, ".bashrc (1)"},
      {"/tmp/notes", {"notes"}, "notes (1)"},
      {"/tmp/trailing.", {"trailing."}, "trailing (1)."},
      {"/tmp/", {}, "download"},
      {"", {"download"}, "download (1)"},
      {"/tmp/", {"download", "download (1)"}, "download (2)"},
      {"/tmp/\xFF\xFE.bin", {}, "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    // A fresh directory per case, so names written for one case never count as taken in the next.
    testing::TempDir downloads;
    for (auto name : c.existing) downloads.write(name, "x");
    EXPECT_EQ(choose_download_destination(downloads.path(), c.proposed), downloads.path() / c.chosen);
  }
}

TEST(DownloadDestination, ADanglingLinkIsNotAFreeName) {
  testing::TempDir downloads;
  // A link to nothing still occupies the name, so the check has to look at the entry itself rather
  // than follow the link.
  std::filesystem::create_symlink("/nonexistent/target", downloads.path() / "report.pdf");
  EXPECT_EQ(choose_download_destination(downloads.path(), "/x/report.pdf"), downloads.path() / "report (1).pdf");
}

TEST(DownloadDestination, ReadsTheDownloadEntryOfUserDirs) {
  struct Case {
    std::string_view file;
    std::optional<std::string> directory;
  };
  // Only a double-quoted value that is absolute or starts with $HOME is accepted. $HOME is
  // replaced by the home passed in, backslash escapes are removed, and the key must match exactly.
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My\\ Files\"", "/home/u/My Files"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads", std::nullopt},
      {"XDG_DOWNLOAD_DIRX=\"/x\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto directory = parse_download_entry(c.file, "/home/u");
    ASSERT_EQ(directory.has_value(), c.directory.has_value());
    if (directory) {
      EXPECT_EQ(directory->string(), *c.directory);
    }
  }
}

TEST(DownloadDestination, FindsUserDirsInTheConfigurationDirectory) {
  testing::TempDir home;
  home.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  testing::TempDir config;
  config.write("user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/elsewhere\"\n");

  // With no config directory given, the file is looked for under home/.config.
  EXPECT_EQ(user_download_directory(std::nullopt, home.path().string()), home.path() / "Downloads");
  // An absolute config directory replaces home/.config, while a relative one is ignored.
  EXPECT_EQ(user_download_directory(config.path().string(), home.path().string()), "/elsewhere");
  EXPECT_EQ(user_download_directory("relative", home.path().string()), home.path() / "Downloads");
  // A home without the file yields no folder rather than a default.
  EXPECT_EQ(user_download_directory(std::nullopt, (home.path() / "nobody").string()), std::nullopt);
  EXPECT_EQ(user_download_directory(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace orvane
