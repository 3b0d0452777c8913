/*
 * Exercises the compressed bundle of web client files served from inside the executable.
 * BundleImage::compress or create builds an image, and bundle() hands out a reference to an
 * EmbeddedBundle. Its contains() matches exact keys only. Its lookup() maps a request path to
 * bytes and a content type: it decodes percent escapes, trims trailing slashes, tries the .html
 * and /index.html forms, then falls back to /index.html. The type comes from sniffing leading
 * bytes first, then from the requested name.
 */
#include "base/embedded_bundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/embedded_ui_bundle.hpp"
#include "base/brotli.hpp"
#include "base/url_text.hpp"

namespace orvane {
namespace {

using namespace std::string_literals;

constexpr std::string_view kIndex = "<!doctype html>\n<html><body><div id=\"root\"></div></body></html>\n";
constexpr std::string_view kAbout = "<!DOCTYPE html><title>About</title>\n";
// Blank lines and spaces before the tag still sniff as HTML.
constexpr std::string_view kDocs = "\n  <html lang=\"en\"><p>Docs</p></html>\n";
// Starts with a brace, which sniffs as nothing, so its type comes from the .json name.
constexpr std::string_view kVersion = "{\"version\":\"0.6.8\",\"uiBuild\":20261129141811}\n";
// Built with the s suffix because the bytes contain NUL characters, which would end a plain C
// string literal early.
const std::string kWebp = "RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0"s;
constexpr std::string_view kScript = "import{a as b}from\"./vendor.js\";b();\n";
// Starts like an HTML comment, which would make it HTML if the name did not say SVG.
constexpr std::string_view kLogo = "<!-- logo -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
// kRepairedPage is this page after the lossy UTF-8 repair that lookup applies to entries under an
// .html key.
const std::string kBrokenPage = "<p>caf\xE9 \xE2\x82</p>\n";
const std::string kRepairedPage = "<p>caf\xEF\xBF\xBD \xEF\xBF\xBD</p>\n";
// Same kind of invalid byte, but in a .txt file, which must come back unchanged.
const std::string kBrokenText = "caf\xE9\n";

// Compresses plain files into an image and reports a compression error as a non-fatal test failure
// that carries its message.
BundleImage make_bundle(const std::vector<BundleImage::File>& files) {
  auto image = BundleImage::compress(files);
  if (!image) ADD_FAILURE() << image.error().message;
  return std::move(*image);
}

// Laid out like the web client's build output.
class EmbeddedBundleTest : public testing::Test {
 protected:
  // /docs holds only an index.html and /assets only a hashed script; the fallback cases rely on
  // that layout, and the last key is non-ASCII so that escaped requests can reach it.
  BundleImage image_ = make_bundle({
      {"/index.html", std::string(kIndex)},
      {"/about.html", std::string(kAbout)},
      {"/docs/index.html", std::string(kDocs)},
      {"/ui-version.json", std::string(kVersion)},
      {"/team/pm-96.webp", kWebp},
      {"/assets/index-Cr6jDjkv.js", std::string(kScript)},
      {"/logo.svg", std::string(kLogo)},
      {"/broken.html", kBrokenPage},
      {"/broken.txt", kBrokenText},
      {"/\xE2\x82\xAC.txt", "euro"},
  });
  // Declared after image_, because members initialise in declaration order and this reference
  // needs the image built first.
  const EmbeddedBundle& bundle_ = image_.bundle();
};

TEST_F(EmbeddedBundleTest, ResolvesRequestPathsWithFallbacks) {
  struct Case {
    std::string_view url_path;
    std::string_view bytes;
    std::string_view content_type;
  };
  // Trailing slashes and one extra leading slash are dropped, but three leading slashes are not.
  // /about resolves through /about.html and /docs through /docs/index.html. An escape that decodes
  // to invalid text, or does not decode at all, falls back to the index page like any other miss.
  const Case cases[] = {
      {"/", kIndex, "text/html"},
      {"", kIndex, "text/html"},
      {"/index.html", kIndex, "text/html"},
      {"/index.html/", kIndex, "text/html"},
      // None of /assets, /assets.html and /assets/index.html exists.
      {"/assets/", kIndex, "text/html"},
      {"/ui-version.json", kVersion, "application/json"},
      {"/ui-version.json/", kVersion, "application/json"},
      {"//ui-version.json", kVersion, "application/json"},
      {"/team/pm-96.webp", kWebp, "image/webp"},
      {"/team/pm%2D96.webp", kWebp, "image/webp"},
      {"/assets/index-Cr6jDjkv.js", kScript, "text/javascript"},
      // The fallback page is sniffed as HTML before the ".js" of the request is considered.
      {"/missing.js", kIndex, "text/html"},
      {"/about", kAbout, "text/html"},
      {"/about/", kAbout, "text/html"},
      {"/docs", kDocs, "text/html"},
      {"/docs/", kDocs, "text/html"},
      {"/%E2%82%AC.txt", "euro", "text/plain"},
      {"/%FF", kIndex, "text/html"},
      {"/%zz", kIndex, "text/html"},
      {"/logo.svg", kLogo, "image/svg+xml"},
      // Only files found under an .html key are repaired; other text is served byte for byte.
      {"/broken.html", kRepairedPage, "text/html"},
      {"/broken", kRepairedPage, "text/html"},
      {"/broken.txt", kBrokenText, "text/plain"},
      // Keys are case-sensitive and "/" + the path only.
      {"/Index.html", kIndex, "text/html"},
      {"///ui-version.json", kIndex, "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.url_path)));
    // Never empty in this fixture because /index.html exists, so every miss still returns the
    // fallback page.
    const auto file = bundle_.lookup(c.url_path);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->bytes, c.bytes);
    EXPECT_EQ(file->content_type, c.content_type);
  }
}

TEST_F(EmbeddedBundleTest, ContainsOnlyExactKeys) {
  EXPECT_EQ(bundle_.size(), 10U);
  for (const std::string_view key : {"/index.html", "/docs/index.html", "/team/pm-96.webp", "/\xE2\x82\xAC.txt"}) {
    EXPECT_TRUE(bundle_.contains(key)) << key;
  }
  // contains() does none of lookup's work: no decoding, no slash trimming and no .html or index
  // forms.
  for (const std::string_view key : {"", "/", "index.html", "/about", "/docs", "/docs/", "/Index.html",
                                     "/team/pm%2D96.webp", "/%E2%82%AC.txt", "/index.htm", "/index.html/"}) {
    EXPECT_FALSE(bundle_.contains(key)) << key;
  }
}

TEST(EmbeddedBundle, SniffsLeadingBytesBeforeTheExtension) {
  struct Case {
    std::string content;
    std::string_view content_type;
  };
  // Sniffing wins even under a .txt name. HTML is recognised by a doctype, by a known tag ended by
  // a space or ">", or by a comment opener followed by a space, after leading blanks are skipped.
  // A byte-order mark in front stops it. Content that sniffs as nothing falls back to the .txt
  // name's text/plain.
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\0\x01\0"s, "image/gif"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"\0\0\1\0\1\0\x10\x10"s, "image/vnd.microsoft.icon"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"wOFF\0\1\0\0"s, "application/font-woff"},
      {"wOF2\0\1\0\0"s, "application/font-woff"},
      {"%PDF-1.7\n"s, "application/pdf"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/gzip"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"\0\0\0\x18" "ftypmp42"s, "video/mp4"},
      {"\0\0\0\x18" "ftypisom"s, "video/mp4"},
      {"\0\0\0\x18" "ftypheic"s, "text/plain"},
      {"<!DOCTYPE HTML>", "text/html"},
      {"<!doctype html>", "text/html"},
      {" \t\r\n\f<HtMl lang=en>", "text/html"},
      {"<head>", "text/html"},
      {"<body>", "text/html"},
      {"<script type=module>", "text/html"},
      {"<a href=x>", "text/html"},
      {"<p>", "text/html"},
      {"<br>", "text/html"},
      {"<!-- note -->", "text/html"},
      // A tag counts only when a space or ">" ends its name.
      {"<bold>", "text/plain"},
      {"<a", "text/plain"},
      {"<!--note-->", "text/plain"},
      {"<!doctype htmlx>", "text/plain"},
      {"\xEF\xBB\xBF<html>", "text/plain"},
      {"<?xml version=\"1.0\"?>", "text/plain"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "text/plain"},
      {"{\"ok\":true}", "text/plain"},
      {"", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    // One image per case, so the bundle holds only the file under test.
    const BundleImage image = make_bundle({{"/file.txt", c.content}});
    const auto file = image.bundle().lookup("/file.txt");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->content_type, c.content_type);
  }
}

TEST(EmbeddedBundle, TakesTheContentTypeFromTheRequestedNameWhenSniffingFindsNothing) {
  // Every file holds the same words, which sniff as nothing, so only the name decides. Matching is
  // case-sensitive and uses the text after the last dot, or the whole name when there is no dot,
  // as with js. An unknown or missing extension gives text/html.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.bin", "application/octet-stream"}, {"a.css", "text/css"},
      {"a.csv", "text/csv"},                 {"a.html", "text/html"},
      {"a.ico", "image/vnd.microsoft.icon"}, {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"},          {"a.json", "application/json"},
      {"a.jsonld", "application/ld+json"},   {"a.mp4", "video/mp4"},
      {"a.rtf", "application/rtf"},          {"a.svg", "image/svg+xml"},
      {"a.txt", "text/plain"},               {"a.xml", "text/html"},
      {"a.CSS", "text/html"},                {"a.js.map", "text/html"},
      {"LICENSE", "text/html"},              {"v1.2/notes", "text/html"},
      {"js", "text/javascript"},             {"archive.tar.bin", "application/octet-stream"},
  };
  std::vector<BundleImage::File> files;
  for (const auto& [name, _] : cases) files.push_back({"/" + std::string(name), "plain words"});
  const BundleImage image = make_bundle(files);
  for (const auto& [name, content_type] : cases) {
    SCOPED_TRACE(name);
    const auto file = image.bundle().lookup("/" + std::string(name));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->bytes, "plain words");
    EXPECT_EQ(file->content_type, content_type);
  }
}

TEST(EmbeddedBundle, FindsNothingOnlyWithoutAnIndexPage) {
  // With no /index.html there is nothing to fall back to, yet an exact key and the .html form
  // still resolve.
  const BundleImage image = make_bundle({{"/app.js", "run();"}, {"/docs/guide.html", "<p>guide</p>"}});
  for (const std::string_view url_path : {"/", "", "/missing.js", "/docs", "/app.js/x"}) {
    EXPECT_FALSE(image.bundle().lookup(url_path).has_value()) << url_path;
  }
  ASSERT_TRUE(image.bundle().lookup("/app.js").has_value());
  EXPECT_EQ(image.bundle().lookup("/docs/guide")->bytes, "<p>guide</p>");
}

TEST(EmbeddedBundle, TreatsAnUndecodableEntryAsMissingWithoutFallingBack) {
  // create takes entries that are already compressed, together with their expected size, so a
  // cut-off stream and bytes that are not Brotli can be placed in the table.
  const std::string page = brotli_compress(kIndex);
  auto image = BundleImage::create({
      {.key = "/index.html", .compressed = page, .original_size = kIndex.size()},
      {.key = "/truncated.js", .compressed = page.substr(0, page.size() / 2), .original_size = kIndex.size()},
      {.key = "/garbage.js", .compressed = "\xFF\xFF\xFF\xFF not brotli", .original_size = 1},
  });
  ASSERT_TRUE(image.has_value()) << image.error().message;
  // A key whose entry will not decompress is present for contains(), yet lookup yields nothing,
  // and unlike a missing key it does not fall back to the index page.
  for (const std::string_view url_path : {"/truncated.js", "/garbage.js"}) {
    EXPECT_TRUE(image->bundle().contains(url_path));
    EXPECT_FALSE(image->bundle().lookup(url_path).has_value()) << url_path;
  }
  // The index page itself decodes, which shows the fallback stays available next to the broken
  // entries.
  EXPECT_EQ(image->bundle().lookup("/missing.js")->bytes, kIndex);
}

// Enough keys that many share a home slot, which exercises probing, wrap-around at the end of the table and
// misses that have to walk past occupied slots.
TEST(EmbeddedBundle, FindsEveryKeyOfALargeBundle) {
  std::vector<BundleImage::File> files;
  for (int i = 0; i < 3000; ++i) {
    files.push_back({"/assets/chunk-" + std::to_string(i) + ".js", "chunk " + std::to_string(i)});
  }
  const BundleImage image = make_bundle(files);
  const EmbeddedBundle& bundle = image.bundle();
  ASSERT_EQ(bundle.size(), files.size());
  for (const BundleImage::File& file : files) {
    ASSERT_TRUE(bundle.contains(file.key)) << file.key;
    const auto found = bundle.lookup(file.key);
    ASSERT_TRUE(found.has_value()) << file.key;
    ASSERT_EQ(found->bytes, file.bytes);
  }
  // These keys have the same shape as the stored ones but were never added, so each one must miss.
  for (int i = 3000; i < 6000; ++i) {
    ASSERT_FALSE(bundle.contains("/assets/chunk-" + std::to_string(i) + ".js")) << i;
  }
}

TEST(BundleImage, RejectsKeysTheLookupCouldNeverServe) {
  struct Case {
    const char* name;
    std::vector<BundleImage::CompressedFile> files;
    std::string error;
  };
  // The first offending key is quoted in the message; a duplicate is reported when its repeat is
  // reached, and an empty key counts as not starting with /.
  const Case cases[] = {
      {"duplicate", {{"/a.js", "", 0}, {"/b.js", "", 0}, {"/a.js", "", 0}}, "duplicate key \"/a.js\""},
      {"relative", {{"/a.js", "", 0}, {"b.js", "", 0}}, "key \"b.js\" does not start with /"},
      {"empty", {{"", "", 0}}, "key \"\" does not start with /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = BundleImage::create(c.files);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message, c.error);
  }
}

TEST(BundleImage, KeepsServingAfterBeingMoved) {
  // Lookups through the new owner must still find the original page after both move construction
  // and move assignment, and assignment must replace the target's old contents.
  BundleImage first = make_bundle({{"/index.html", std::string(kIndex)}});
  BundleImage moved = std::move(first);
  EXPECT_EQ(moved.bundle().lookup("/")->bytes, kIndex);
  BundleImage assigned = make_bundle({{"/index.html", "<p>other</p>"}});
  assigned = std::move(moved);
  EXPECT_EQ(assigned.bundle().lookup("/")->bytes, kIndex);
}

// The bundle the executable ships, checked against the web client's build output it was made from: this is what
// catches a generator that writes offsets, sizes or the blob itself wrongly.
TEST(EmbeddedUiBundle, HoldsEveryFileOfTheWebClientUnchanged) {
  namespace fs = std::filesystem;
  // The directory the shipped bundle was generated from, supplied as a macro.
  const fs::path dist = ORVANE_WEB_DIST;
  const EmbeddedBundle& bundle = embedded_ui_bundle();
  std::size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The key form contains() expects: "/" plus the path relative to the directory, with forward
    // slashes.
    const std::string key = "/" + entry.path().lexically_relative(dist).generic_string();
    SCOPED_TRACE(key);
    ASSERT_TRUE(bundle.contains(key));
    // A "%" in a name would be decoded by the lookup; such a file is reachable only through its escaped path.
    if (key.find('%') != std::string::npos) continue;
    std::ifstream stream(entry.path(), std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(stream), {});
    // .html files are compared after the same lossy UTF-8 repair that lookup applies; every other
    // file must match byte for byte.
    if (key.ends_with(".html")) bytes = utf8_lossy(bytes);
    const auto found = bundle.lookup(key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->bytes, bytes);
  }
  // Comparing the count of regular files on disk with size() catches extra keys in the bundle as
  // well as missing ones.
  EXPECT_EQ(bundle.size(), files);
  ASSERT_TRUE(bundle.contains("/index.html"));
  EXPECT_EQ(bundle.lookup("/")->content_type, "text/html");
}

}  // namespace
}  // namespace orvane
