/*
 * Tests how UI request paths become files. safe_join maps a request path into a build directory or
 * refuses it. has_extension tells asset paths from route paths by their last segment, and
 * media_type_for picks a content type from the file extension. directory_lookup combines these to
 * read a regular file and its type from a build directory.
 */
#include "server/media_types.hpp"
#include "server/ui_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace orvane {
namespace {

TEST(SafeJoin, KeepsEveryPathInsideTheDirectory) {
  struct Case {
    std::string_view path;
    std::optional<std::string> joined;
  };
  // Empty segments from repeated or trailing slashes are dropped, and both / and the empty path
  // map to the directory itself. A segment that is exactly . or .. is refused, not resolved, and
  // so is a segment with backslashes around ... Names that only contain dots, and a %2F that is
  // still encoded, are kept literally.
  const Case cases[] = {
      {"/index.html", "/b/index.html"},
      {"/assets/app-1.js", "/b/assets/app-1.js"},
      {"//assets///app-1.js/", "/b/assets/app-1.js"},
      {"/", "/b"},
      {"", "/b"},
      {"/a/../index.html", std::nullopt},
      {"/..", std::nullopt},
      {"/./index.html", std::nullopt},
      {"/a\\..\\secret", std::nullopt},
      {"/..%2Fsecret", "/b/..%2Fsecret"},
      {"/...", "/b/..."},
      {"/.hidden", "/b/.hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto joined = safe_join("/b", c.path);
    // Presence is compared first and the test stops on a mismatch, so a refused path is never
    // dereferenced below.
    ASSERT_EQ(joined.has_value(), c.joined.has_value());
    if (joined) {
      EXPECT_EQ(joined->string(), *c.joined);
    }
  }
}

TEST(HasExtension, LooksAtTheLastSegmentOnly) {
  // A dot counts only in the last segment. A dot in an earlier segment does not count, while a
  // leading dot or a trailing dot does. A trailing slash leaves an empty last segment, which has
  // no extension.
  const std::pair<std::string_view, bool> cases[] = {
      {"/index.html", true}, {"/projects/abc/settings", false}, {"/v1.2/settings", false},
      {"/assets/", false},   {"/", false},                      {"/.well-known", true},
      {"/a/b.", true},       {"", false},
  };
  for (auto [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(has_extension(path), expected);
  }
}

TEST(MediaTypes, FromTheExtensionCaseInsensitively) {
  // Case is ignored. Only the last extension counts, so app.js.map is typed by map, and .js and
  // .mjs get different types. No extension, an empty one, an unknown one or one made of non-ASCII
  // bytes all fall back to application/octet-stream.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html"},
      {"page.HTM", "text/html"},
      {"app-123.js", "text/javascript"},
      {"worker.mjs", "application/javascript"},
      {"style.css", "text/css"},
      {"ui-version.json", "application/json"},
      {"app.js.map", "text/plain"},
      {"LICENSE.txt", "text/plain"},
      {"logo.svg", "image/svg+xml"},
      {"logo.PNG", "image/png"},
      {"pm-96.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"inter.woff2", "font/woff2"},
      {"inter.woff", "application/font-woff"},
      {"inter.ttf", "font/ttf"},
      {"core.wasm", "application/wasm"},
      {"site.webmanifest", "application/manifest+json"},
      {"photo.jpeg", "image/jpeg"},
      {"README", "application/octet-stream"},
      {"archive.unknownext", "application/octet-stream"},
      {"file.", "application/octet-stream"},
      {"bad.\xFF\xFE", "application/octet-stream"},
  };
  for (auto [name, type] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(media_type_for(name), type);
  }
}

TEST(DirectoryLookup, ReadsRegularFilesOnly) {
  testing::TempDir build;
  build.write("index.html", "<!doctype html>build");
  build.write("assets/app-1.js", "console.log(1)");
  std::filesystem::create_directories(build.path() / "folder.js");
  std::filesystem::create_symlink(build.path() / "assets/app-1.js", build.path() / "link.js");

  // The bytes and the type come back together, and the type follows media_type_for for the file
  // name.
  auto script = directory_lookup(build.path(), "/assets/app-1.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->bytes, "console.log(1)");
  EXPECT_EQ(script->media_type, "text/javascript");
  EXPECT_TRUE(directory_lookup(build.path(), "/link.js")) << "symbolic links are followed";
  // A directory named like a script, the root itself, a missing file and a path that safe_join
  // refuses all give nothing.
  EXPECT_FALSE(directory_lookup(build.path(), "/folder.js"));
  EXPECT_FALSE(directory_lookup(build.path(), "/"));
  EXPECT_FALSE(directory_lookup(build.path(), "/missing.js"));
  EXPECT_FALSE(directory_lookup(build.path(), "/assets/../index.html"));
}

}  // namespace
}  // namespace orvane
