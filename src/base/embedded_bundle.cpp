/*
 * Serves files out of a bundle whose keys and compressed bodies share one blob and are found
 * through an open-addressing slot table. BundleImage::create sorts and validates the files, packs
 * them into the blob, and fills the slot table by linear probing while recording the longest probe
 * run. EmbeddedBundle::find replays the same probing, bounded by that run. lookup turns a request
 * path into up to four candidate keys, decompresses the first entry found, repairs ill-formed
 * UTF-8 in HTML files, and labels the bytes with a content type sniffed from their leading bytes
 * or taken from the requested path's extension.
 */
#include "base/embedded_bundle.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>

#include "base/brotli.hpp"
#include "base/url_text.hpp"

namespace orvane {
namespace {

// Only `text` is lowered, so `prefix` must already be lower case, as every entry of kHtmlOpenings
// is; "<HTML>" thus matches "<html".
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char expected, char actual) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return expected == lower(actual);
  });
}

// The tags that make a browser take an unlabelled document for HTML. Each counts only when followed by a space or
// ">", so "<bold" or "<a1" do not.
constexpr std::array kHtmlOpenings = {
    std::string_view("<!doctype html"), std::string_view("<html"),   std::string_view("<head"),
    std::string_view("<script"),        std::string_view("<iframe"), std::string_view("<h1"),
    std::string_view("<div"),           std::string_view("<font"),   std::string_view("<table"),
    std::string_view("<a"),             std::string_view("<style"),  std::string_view("<title"),
    std::string_view("<b"),             std::string_view("<body"),   std::string_view("<br"),
    std::string_view("<p"),             std::string_view("<!--"),
};

// Leading whitespace is skipped first, so "\n  <div>" counts. Empty or all-whitespace content
// never counts, and neither does a bare "<div" at the very end, because a byte must follow the
// tag.
bool looks_like_html(std::string_view content) {
  const std::size_t start = content.find_first_not_of(" \t\n\f\r");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = content.substr(start);
  return std::ranges::any_of(kHtmlOpenings, [rest](std::string_view opening) {
    return starts_with_ignoring_case(rest, opening) && rest.size() > opening.size() &&
           (rest[opening.size()] == ' ' || rest[opening.size()] == '>');
  });
}

struct Signature {
  std::size_t offset;
  std::string_view bytes;
  std::string_view content_type;
};

// Binary formats recognised by their first bytes. Text formats other than HTML are left to the extension, which
// names them better than any guess from a few bytes of text.
constexpr std::array kSignatures = {
    Signature{0, std::string_view("\x89PNG\r\n\x1A\n", 8), "image/png"},
    Signature{0, "GIF87a", "image/gif"},
    Signature{0, "GIF89a", "image/gif"},
    Signature{0, "\xFF\xD8\xFF", "image/jpeg"},
    Signature{0, std::string_view("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
    Signature{0, "wOFF", "application/font-woff"},
    Signature{0, "wOF2", "application/font-woff"},
    Signature{0, "%PDF-", "application/pdf"},
    Signature{0, "PK\x03\x04", "application/zip"},
    Signature{0, "\x1F\x8B\x08", "application/gzip"},
    Signature{0, std::string_view("\0asm", 4), "application/wasm"},
    Signature{4, "ftypmp4", "video/mp4"},
    Signature{4, "ftypisom", "video/mp4"},
};

// Signatures are tried in table order and the first match wins; WebP and HTML are checked only
// after every fixed signature fails. For the offset-4 MP4 entries the first four bytes are
// ignored, so "\0\0\0\x20ftypisom" matches.
std::optional<std::string_view> sniff_content_type(std::string_view content) {
  for (const Signature& signature : kSignatures) {
    if (content.size() >= signature.offset && content.substr(signature.offset).starts_with(signature.bytes)) {
      return signature.content_type;
    }
  }
  // RIFF's four size bytes sit between the two tags.
  if (content.size() >= 12 && content.starts_with("RIFF") && content.substr(8, 4) == "WEBP") return "image/webp";
  if (looks_like_html(content)) return "text/html";
  return std::nullopt;
}

// The extension is everything after the last dot of the whole path, or the whole path when there
// is no dot. Matching is exact and case-sensitive, so "app.JS" falls through to HTML like any
// unknown extension.
std::string_view content_type_for_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes = {{
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  // Client-side routes ("/settings") have no extension and are served as the HTML page that handles them.
  for (const auto& [known, content_type] : kTypes) {
    if (extension == known) return content_type;
  }
  return "text/html";
}

// For "logo.svg" sniffing is skipped entirely. For "page" holding PNG bytes, the sniffed
// "image/png" wins over the extension table's HTML default. The ".svg" test is case-sensitive.
std::string content_type_for(std::string_view content, std::string_view requested_path) {
  // SVG is XML text that may well open with an HTML-looking tag, so the name wins.
  if (!requested_path.ends_with(".svg")) {
    if (const auto sniffed = sniff_content_type(content)) return std::string(*sniffed);
  }
  return std::string(content_type_for_extension(requested_path));
}

// "/" + path, except that a path already absolute (a request for "//x") is used as it stands.
std::string key_for(std::string_view path, std::string_view suffix = {}) {
  std::string key;
  if (!path.starts_with('/')) key.push_back('/');
  key.append(path);
  key.append(suffix);
  return key;
}

}  // namespace

std::string_view EmbeddedBundle::key_of(const BundleEntry& entry) const {
  return {reinterpret_cast<const char*>(blob_.data()) + entry.offset, entry.key_size};
}

// Probing starts at hash & mask, which equals hash modulo the slot count only because create makes
// that count a power of two. An empty slot ends the search early, since insertion never steps past
// one. Otherwise at most max_probe_ slots are read, the longest run create needed, so a key not
// found within that many slots is not in the table.
const BundleEntry* EmbeddedBundle::find(std::string_view key) const {
  const std::size_t mask = slots_.size() - 1;
  const std::size_t home = static_cast<std::size_t>(bundle_key_hash(key)) & mask;
  for (std::size_t probe = 0; probe < max_probe_; ++probe) {
    const std::uint32_t slot = slots_[(home + probe) & mask];
    if (slot == kEmptyBundleSlot) return nullptr;
    const BundleEntry& entry = entries_[slot];
    if (key_of(entry) == key) return &entry;
  }
  return nullptr;
}

std::optional<BundleFile> EmbeddedBundle::lookup(std::string_view url_path) const {
  // Only one trailing slash is dropped. "/docs/" becomes "/docs", and after decoding and losing
  // its leading slash, P is "docs"; "/a%20b" gives P "a b".
  if (url_path.ends_with('/')) url_path.remove_suffix(1);
  std::string path = percent_decode_lossy(url_path);
  // "/" and "" both arrive here empty and become "index.html", so the first candidate is
  // "/index.html" itself.
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }

  // Candidates are tried in order and the first present key wins, so for P "docs" a file "docs"
  // beats "docs.html", which beats "docs/index.html". The last candidate makes any unknown route
  // serve the index page.
  const std::array candidates = {key_for(path), key_for(path, ".html"), key_for(path, "/index.html"),
                                 std::string("/index.html")};
  const BundleEntry* entry = nullptr;
  std::string_view key;
  for (const std::string& candidate : candidates) {
    entry = find(candidate);
    if (entry) {
      key = candidate;
      break;
    }
  }
  if (!entry) return std::nullopt;

  const std::string_view compressed(
      reinterpret_cast<const char*>(blob_.data()) + entry->offset + entry->key_size, entry->compressed_size);
  auto bytes = brotli_decompress(compressed, entry->original_size);
  // The generator decompressed every entry once before embedding it, so this fails only in a damaged executable.
  // Serving the next fallback in its place would hide that; "not found" is the honest answer.
  if (!bytes) return std::nullopt;
  // The key actually served decides this, so index.html served for "/settings" is repaired while a
  // found ".js" file is returned byte for byte.
  if (key.ends_with(".html") && !is_valid_utf8(*bytes)) *bytes = utf8_lossy(*bytes);

  // P, not `key`, is passed, so an unknown route whose bytes sniff as nothing still ends at the
  // extension table's HTML default.
  std::string content_type = content_type_for(*bytes, path);
  return BundleFile{.bytes = std::move(*bytes), .content_type = std::move(content_type)};
}

// bundle_ is declared after the three vectors, so it is initialised last and takes spans over the
// members just moved into, not over the parameters.
BundleImage::BundleImage(std::vector<unsigned char> blob, std::vector<BundleEntry> entries,
                         std::vector<std::uint32_t> slots, std::uint32_t max_probe)
    : blob_(std::move(blob)),
      entries_(std::move(entries)),
      slots_(std::move(slots)),
      max_probe_(max_probe),
      bundle_(blob_, entries_, slots_, max_probe_) {}

// Sorting makes duplicate keys adjacent, so one adjacent_find pass detects them.
Result<BundleImage> BundleImage::create(std::vector<CompressedFile> files) {
  std::ranges::sort(files, {}, &CompressedFile::key);
  if (const auto duplicate = std::ranges::adjacent_find(files, {}, &CompressedFile::key); duplicate != files.end()) {
    return std::unexpected(Error{"duplicate key \"" + duplicate->key + "\""});
  }

  // Each check runs before the append, so the blob never grows past UINT32_MAX bytes and every
  // narrowing cast below is exact.
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  std::vector<unsigned char> blob;
  std::vector<BundleEntry> entries;
  entries.reserve(files.size());
  for (const CompressedFile& file : files) {
    if (!file.key.starts_with('/')) return std::unexpected(Error{"key \"" + file.key + "\" does not start with /"});
    if (file.original_size > kLimit || blob.size() + file.key.size() + file.compressed.size() > kLimit) {
      return std::unexpected(Error{"the bundle does not fit 32-bit offsets at \"" + file.key + "\""});
    }
    entries.push_back({.offset = static_cast<std::uint32_t>(blob.size()),
                       .key_size = static_cast<std::uint32_t>(file.key.size()),
                       .compressed_size = static_cast<std::uint32_t>(file.compressed.size()),
                       .original_size = static_cast<std::uint32_t>(file.original_size)});
    blob.insert(blob.end(), file.key.begin(), file.key.end());
    blob.insert(blob.end(), file.compressed.begin(), file.compressed.end());
  }

  // At most half full, so that probe sequences stay a slot or two long.
  const std::size_t slot_count = std::bit_ceil(2 * entries.size());
  std::vector<std::uint32_t> slots(slot_count, kEmptyBundleSlot);
  std::uint32_t max_probe = 0;
  // Entry numbers line up with `files` because both are in sorted order, so files[index].key is
  // the key of entries[index].
  for (std::uint32_t index = 0; index < entries.size(); ++index) {
    std::size_t position = static_cast<std::size_t>(bundle_key_hash(files[index].key)) & (slot_count - 1);
    // probes counts the home slot as 1, plus one for each occupied slot stepped over. That is
    // exactly how many slots find reads before reaching this entry, so the maximum bounds every
    // lookup.
    std::uint32_t probes = 1;
    while (slots[position] != kEmptyBundleSlot) {
      position = (position + 1) & (slot_count - 1);
      ++probes;
    }
    slots[position] = index;
    max_probe = std::max(max_probe, probes);
  }
  return BundleImage(std::move(blob), std::move(entries), std::move(slots), max_probe);
}

// Each file is compressed at the given quality and keeps its uncompressed size for the
// decompression hint. Validation is left to create, so a bad key is reported only after every file
// has been compressed.
Result<BundleImage> BundleImage::compress(std::span<const File> files, int quality) {
  std::vector<CompressedFile> compressed;
  compressed.reserve(files.size());
  for (const File& file : files) {
    compressed.push_back({.key = file.key,
                          .compressed = brotli_compress(file.bytes, quality),
                          .original_size = file.bytes.size()});
  }
  return create(std::move(compressed));
}

}  // namespace orvane
