#pragma once

// The web client's files, compiled into the executable.
//
// A bundle maps keys ("/" + the file's path below the web client's build output, e.g. "/assets/index-Cr6jDjkv.js")
// to Brotli-compressed file contents. The build-time generator (tools/bundle_generator.cpp) lays out one blob that
// holds every key followed by its compressed bytes, a table of entries pointing into the blob, and an
// open-addressing hash table of entry numbers. All three are constant-initialised static data, so a bundle costs
// nothing at startup and an EmbeddedBundle is only a view of them.
//
// Both sides hash keys with bundle_key_hash and probe linearly from `hash & (slot count - 1)`; the generator records
// the longest probe sequence it needed, which bounds every lookup, hit or miss, by a build-time constant.
//
// An EmbeddedBundle never changes after construction, so any thread may use it at any time.

#include "platform/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct BundleFile {
  std::string bytes;
  std::string content_type;
};

// FNV-1a, 64-bit. Fixed forever within one build: the generator bakes its values into the slot table.
constexpr std::uint64_t bundle_key_hash(std::string_view key) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : key) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// One file. Its key starts at `offset` in the blob and its compressed bytes follow the key directly.
struct BundleEntry {
  std::uint32_t offset;
  std::uint32_t key_size;
  std::uint32_t compressed_size;
  std::uint32_t original_size;
};

// A slot of the hash table holds an index into the entries, or this.
inline constexpr std::uint32_t kEmptyBundleSlot = 0xFFFFFFFF;

class EmbeddedBundle {
 public:
  // Requires: `slots.size()` is a power of two larger than `entries.size()`, every entry lies inside `blob`, and
  // each key can be found from its home slot within `max_probe` slots. BundleImage::create produces exactly this.
  constexpr EmbeddedBundle(std::span<const unsigned char> blob, std::span<const BundleEntry> entries,
                           std::span<const std::uint32_t> slots, std::uint32_t max_probe) noexcept
      : blob_(blob), entries_(entries), slots_(slots), max_probe_(max_probe) {}

  // Resolves a request path the way the web client's routes expect and decompresses the file found:
  //  - one trailing "/" is dropped, the rest is percent-decoded (ill-formed UTF-8 becomes U+FFFD), an empty path
  //    means "index.html", and one leading "/" is dropped; call the result P;
  //  - the keys tried are "/P", "/P.html", "/P/index.html" and finally "/index.html";
  //  - a file whose key ends in ".html" is returned as valid UTF-8 (ill-formed sequences become U+FFFD);
  //  - the content type comes from the file's leading bytes (images, fonts, HTML, ...), except for paths ending in
  //    ".svg", and otherwise from P's extension, HTML when the extension is unknown. It describes what the request
  //    asked for, so a missing script served as index.html is still sniffed as HTML.
  // Returns nothing only when not even "/index.html" exists, or when the file found cannot be decompressed.
  std::optional<BundleFile> lookup(std::string_view url_path) const;

  // Exact key lookup, without decompressing.
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  std::size_t size() const { return entries_.size(); }

 private:
  const BundleEntry* find(std::string_view key) const;
  std::string_view key_of(const BundleEntry& entry) const;

  std::span<const unsigned char> blob_;
  std::span<const BundleEntry> entries_;
  std::span<const std::uint32_t> slots_;
  std::uint32_t max_probe_;
};

// A bundle built at run time that owns its storage: the generator builds one and writes its tables out as source,
// and tests build small ones directly.
class BundleImage {
 public:
  struct CompressedFile {
    std::string key;
    std::string compressed;
    std::size_t original_size;
  };
  struct File {
    std::string key;
    std::string bytes;
  };

  // Fails on a key that does not start with "/", a duplicate key, or a blob that would outgrow 32-bit offsets.
  // Entries are kept in key order so that the same files always give the same tables.
  [[nodiscard]] static Result<BundleImage> create(std::vector<CompressedFile> files);
  [[nodiscard]] static Result<BundleImage> compress(std::span<const File> files, int quality = 11);

  BundleImage(BundleImage&&) = default;
  BundleImage& operator=(BundleImage&&) = default;
  BundleImage(const BundleImage&) = delete;
  BundleImage& operator=(const BundleImage&) = delete;

  const EmbeddedBundle& bundle() const { return bundle_; }
  std::span<const unsigned char> blob() const { return blob_; }
  std::span<const BundleEntry> entries() const { return entries_; }
  std::span<const std::uint32_t> slots() const { return slots_; }
  std::uint32_t max_probe() const { return max_probe_; }

 private:
  BundleImage(std::vector<unsigned char> blob, std::vector<BundleEntry> entries, std::vector<std::uint32_t> slots,
              std::uint32_t max_probe);

  // Vectors, not strings, because a moved vector keeps its buffer and so `bundle_` keeps pointing at live data.
  std::vector<unsigned char> blob_;
  std::vector<BundleEntry> entries_;
  std::vector<std::uint32_t> slots_;
  std::uint32_t max_probe_;
  EmbeddedBundle bundle_;
};

}  // namespace orvane
