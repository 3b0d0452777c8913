/*
 * Maps a file name to a media type string by looking up the text after its last dot, lower-cased,
 * in a constant table sorted at compile time. A name whose extension is absent from the table gets
 * a generic binary type. Each call copies the extension into a small string and touches no mutable
 * state, so calls are independent of each other.
 */
#include "server/media_types.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace orvane {

namespace {

// Sorted by extension so that a lookup is a binary search. Where a published table lists several types for an
// extension, the first listed is the one used.
constexpr auto kMediaTypes = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"cjs", "application/node"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"manifest", "text/cache-manifest"},
    {"map", "text/plain"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "text/yaml"},
    {"yml", "text/yaml"},
    {"zip", "application/zip"},
});

// The build fails if an entry is added out of order, because the binary search below could
// otherwise miss entries that sit after the misplaced one.
static_assert(std::ranges::is_sorted(kMediaTypes, {}, &std::pair<std::string_view, std::string_view>::first));

// Returned both for names without a dot and for extensions the table lacks; it is the same value
// as the "bin" entry.
constexpr std::string_view kUnknown = "application/octet-stream";

}  // namespace

std::string_view media_type_for(std::string_view file_name) {
  // rfind takes the last dot, so "archive.tar.gz" yields "gz" and a name like ".bashrc" yields
  // "bashrc".
  auto dot = file_name.rfind('.');
  // A name such as "README" has no extension at all.
  if (dot == std::string_view::npos) return kUnknown;
  // Copied so it can be folded in place; a trailing dot ("file.") gives an empty extension, which
  // matches no entry.
  std::string extension{file_name.substr(dot + 1)};
  // Extensions in the table are ASCII, so folding ASCII letters is enough; other bytes simply do not match.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Finds the first entry whose extension is not less than the folded one; "JPG" folds to "jpg"
  // and lands on the "jpg" entry.
  auto found = std::ranges::lower_bound(kMediaTypes, extension, {},
                                        &std::pair<std::string_view, std::string_view>::first);
  // Landing on a neighbour is not a match: "jp" lands on "jpeg", so the key must also compare
  // equal.
  if (found == kMediaTypes.end() || found->first != extension) return kUnknown;
  // The view points into the constant table, so it stays valid after the local extension string is
  // destroyed.
  return found->second;
}

}  // namespace orvane
