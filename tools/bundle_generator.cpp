// Turns the web client's build output into the bundle the executable embeds (see base/embedded_bundle.hpp).
//
//   orvane_bundle_generator --dist DIR --output-dir DIR --name NAME --depfile FILE
//                           [--cache-dir DIR] [--quality N] [--jobs N]
//
// writes into the output directory:
//   NAME_bundle.bin        the blob: every key followed by its compressed bytes
//   NAME_bundle.S          places the blob in .rodata with .incbin, as the symbol orvane_NAME_bundle_blob
//   NAME_bundle_index.cpp  the entry and slot tables and orvane::embedded_NAME_bundle()
// and a Ninja depfile naming every file and directory read, so that editing, adding or removing a file in the dist
// directory regenerates the bundle. With --cache-dir, compressed files are kept between runs by content, so a web
// build that changed two chunks recompresses two chunks.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/brotli.hpp"
#include "base/embedded_bundle.hpp"

namespace fs = std::filesystem;

namespace orvane {
namespace {

// Quality 11 ships a bundle about 9% smaller than quality 9 and decompresses as fast, but takes about 3 s for a 2 MB
// script where quality 9 takes 0.2 s (a 12 MB bundle: 10-15 s against 1 s on two cores). The cache is what makes
// that affordable: only files that changed since the last run are compressed again.
constexpr int kDefaultQuality = 11;

struct Options {
  fs::path dist;
  fs::path output_dir;
  std::string name;
  fs::path depfile;
  fs::path cache_dir;
  int quality = kDefaultQuality;
  unsigned jobs = 0;
};

struct Input {
  std::string key;
  fs::path path;
  std::uintmax_t size = 0;
};

struct Inputs {
  std::vector<Input> files;
  std::vector<fs::path> directories;
};

constexpr std::string_view kUsage =
    "usage: orvane_bundle_generator --dist DIR --output-dir DIR --name NAME --depfile FILE [--cache-dir DIR] "
    "[--quality 0-11] [--jobs N]";

Result<int> parse_number(std::string_view flag, std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::unexpected(Error{std::string(flag) + " expects a number from " + std::to_string(low) + " to " +
                           std::to_string(high) + ", not \"" + std::string(text) + "\""});
  }
  return value;
}

Result<Options> parse_options(std::span<char* const> arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string_view flag = arguments[i];
    if (i + 1 == arguments.size()) return std::unexpected(Error{std::string(flag) + " needs a value\n" + std::string(kUsage)});
    const std::string_view value = arguments[i + 1];
    if (flag == "--dist") {
      options.dist = value;
    } else if (flag == "--output-dir") {
      options.output_dir = value;
    } else if (flag == "--name") {
      options.name = value;
    } else if (flag == "--depfile") {
      options.depfile = value;
    } else if (flag == "--cache-dir") {
      options.cache_dir = value;
    } else if (flag == "--quality") {
      const auto quality = parse_number(flag, value, 0, 11);
      if (!quality) return std::unexpected(quality.error());
      options.quality = *quality;
    } else if (flag == "--jobs") {
      const auto jobs = parse_number(flag, value, 1, 256);
      if (!jobs) return std::unexpected(jobs.error());
      options.jobs = static_cast<unsigned>(*jobs);
    } else {
      return std::unexpected(Error{"unknown option " + std::string(flag) + "\n" + std::string(kUsage)});
    }
  }
  if (options.dist.empty() || options.output_dir.empty() || options.name.empty() || options.depfile.empty()) {
    return std::unexpected(Error{std::string(kUsage)});
  }
  // The name becomes part of a C++ function name and an assembler symbol.
  const bool name_is_identifier = std::ranges::all_of(options.name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!name_is_identifier) return std::unexpected(Error{"--name takes lower-case letters, digits and _ only"});
  if (options.jobs == 0) options.jobs = std::max(1U, std::thread::hardware_concurrency());
  return options;
}

Result<Inputs> collect_inputs(const fs::path& dist) {
  std::error_code error;
  if (!fs::is_directory(dist, error)) return std::unexpected(Error{dist.string() + " is not a directory"});

  Inputs inputs;
  inputs.directories.push_back(dist);
  fs::recursive_directory_iterator walk(dist, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    if (entry.is_directory(error)) {
      inputs.directories.push_back(entry.path());
      continue;
    }
    if (!entry.is_regular_file(error)) continue;
    std::string key = "/" + entry.path().lexically_relative(dist).generic_string();
    inputs.files.push_back({.key = std::move(key), .path = entry.path(), .size = entry.file_size(error)});
  }
  if (error) return std::unexpected(Error{"cannot list " + dist.string() + ": " + error.message()});
  return inputs;
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream.is_open()) return std::unexpected(Error{"cannot read " + path.string() + ": " + std::strerror(errno)});
  std::string bytes(std::istreambuf_iterator<char>(stream), {});
  if (stream.bad()) return std::unexpected(Error{"cannot read " + path.string() + ": " + std::strerror(errno)});
  return bytes;
}

// Writes through a temporary file so that an interrupted run never leaves a truncated output that looks current.
// Temporary names are unique because two identical files in the dist directory share one cache entry and may be
// written by two workers at once.
Result<void> write_file(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> writes{0};
  fs::path temporary = path;
  temporary += ".tmp" + std::to_string(writes++);
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    stream.close();
    if (!stream) return std::unexpected(Error{"cannot write " + temporary.string() + ": " + std::strerror(errno)});
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) return std::unexpected(Error{"cannot write " + path.string() + ": " + error.message()});
  return {};
}

// Compressed files from earlier runs, named by what was compressed and how. The name comes from a 64-bit hash, so
// every hit is decompressed and compared with the file before it is trusted; a collision costs one recompression.
// An empty directory turns the cache off.
class CompressionCache {
 public:
  CompressionCache(fs::path directory, int quality) : directory_(std::move(directory)), quality_(quality) {}

  Result<void> open() const {
    if (directory_.empty()) return {};
    std::error_code error;
    fs::create_directories(directory_, error);
    if (error) return std::unexpected(Error{"cannot create " + directory_.string() + ": " + error.message()});
    return {};
  }

  // Where the compressed form of `bytes` is kept; empty when the cache is off.
  fs::path entry_for(std::string_view bytes) const {
    if (directory_.empty()) return {};
    char name[64];
    std::snprintf(name, sizeof name, "%016llx-%zu-q%d.br", static_cast<unsigned long long>(bundle_key_hash(bytes)),
                  bytes.size(), quality_);
    return directory_ / name;
  }

  static std::optional<std::string> find(const fs::path& entry, std::string_view bytes) {
    if (entry.empty()) return std::nullopt;
    auto cached = read_file(entry);
    if (!cached) return std::nullopt;
    const auto unpacked = brotli_decompress(*cached, bytes.size());
    if (!unpacked || *unpacked != bytes) return std::nullopt;
    return std::move(*cached);
  }

  static Result<void> store(const fs::path& entry, std::string_view compressed) {
    if (entry.empty()) return {};
    return write_file(entry, compressed);
  }

  // Removes what this run did not use, so the cache holds one bundle's worth and no more.
  Result<void> keep_only(std::span<const fs::path> used) const {
    if (directory_.empty()) return {};
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory_, error)) {
      if (entry.path().extension() == ".br" && std::ranges::find(used, entry.path()) == used.end()) {
        fs::remove(entry.path(), error);
        if (error) break;
      }
    }
    if (error) return std::unexpected(Error{"cannot clean " + directory_.string() + ": " + error.message()});
    return {};
  }

 private:
  fs::path directory_;
  int quality_;
};

// Compresses every file on `jobs` threads. Each result is decompressed and compared once here, so the run-time
// lookup can trust that every entry decodes.
Result<std::vector<BundleImage::CompressedFile>> compress_inputs(const std::vector<Input>& files,
                                                                                      const CompressionCache& cache,
                                                                                      int quality, unsigned jobs) {
  if (auto opened = cache.open(); !opened) return std::unexpected(opened.error());

  // Largest first: the biggest script takes longest, and starting it last would leave the other cores idle.
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, std::ranges::greater{}, [&](std::size_t i) { return files[i].size; });

  std::vector<BundleImage::CompressedFile> compressed(files.size());
  std::vector<fs::path> cache_entries(files.size());
  std::vector<std::string> errors(files.size());
  std::atomic<std::size_t> next{0};
  const auto compress_one = [&](std::size_t index) -> Result<void> {
    const Input& input = files[index];
    auto bytes = read_file(input.path);
    if (!bytes) return std::unexpected(bytes.error());
    cache_entries[index] = cache.entry_for(*bytes);
    std::optional<std::string> packed = CompressionCache::find(cache_entries[index], *bytes);
    if (!packed) {
      packed = brotli_compress(*bytes, quality);
      const auto unpacked = brotli_decompress(*packed, bytes->size());
      if (!unpacked || *unpacked != *bytes) {
        return std::unexpected(Error{input.key + ": the compressed copy does not decompress to the original"});
      }
      if (auto stored = CompressionCache::store(cache_entries[index], *packed); !stored) return stored;
    }
    compressed[index] = {.key = input.key, .compressed = std::move(*packed), .original_size = bytes->size()};
    return {};
  };
  const auto work = [&] {
    for (std::size_t taken = next++; taken < order.size(); taken = next++) {
      if (auto done = compress_one(order[taken]); !done) errors[order[taken]] = std::move(done.error().message);
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < std::min<std::size_t>(jobs, files.size()); ++i) workers.emplace_back(work);
    work();
  }
  for (const std::string& error : errors) {
    if (!error.empty()) return std::unexpected(Error{error});
  }
  if (auto cleaned = cache.keep_only(cache_entries); !cleaned) return std::unexpected(cleaned.error());
  return compressed;
}

std::string assembler_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string assembler_source(std::string_view symbol, const fs::path& blob_path) {
  const std::string name(symbol);
  // CMake runs the C preprocessor over .S files, so comments are written in its syntax.
  return "/* Generated by orvane_bundle_generator. */\n"
         "\t.section .rodata." + name + ",\"a\",@progbits\n"
         "\t.balign 16\n"
         "\t.globl " + name + "\n"
         "\t.hidden " + name + "\n"
         "\t.type " + name + ",@object\n" +
         name + ":\n"
         "\t.incbin " + assembler_string(blob_path.string()) + "\n"
         "\t.size " + name + ",.-" + name + "\n"
         "\t.section .note.GNU-stack,\"\",@progbits\n";
}

std::string index_source(std::string_view name, std::string_view symbol, const BundleImage& image) {
  std::ostringstream out;
  out << "// Generated by orvane_bundle_generator.\n"
         "#include <array>\n"
         "#include <cstdint>\n"
         "#include <span>\n"
         "\n"
         "#include \"base/embedded_bundle.hpp\"\n"
         "\n"
         "extern \"C\" const unsigned char " << symbol << "[];\n"
         "\n"
         "namespace orvane {\n"
         "namespace {\n"
         "\n"
         "constexpr std::array<BundleEntry, " << image.entries().size() << "> kEntries{{\n";
  for (const BundleEntry& entry : image.entries()) {
    out << "    {" << entry.offset << ", " << entry.key_size << ", " << entry.compressed_size << ", "
        << entry.original_size << "},\n";
  }
  out << "}};\n"
         "\n"
         "constexpr std::uint32_t kEmpty = kEmptyBundleSlot;\n"
         "constexpr std::array<std::uint32_t, " << image.slots().size() << "> kSlots{{";
  for (std::size_t i = 0; i < image.slots().size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    if (image.slots()[i] == kEmptyBundleSlot) {
      out << " kEmpty,";
    } else {
      out << ' ' << image.slots()[i] << ',';
    }
  }
  out << "\n}};\n"
         "\n"
         "constinit const EmbeddedBundle kBundle(std::span<const unsigned char>(" << symbol << ", "
      << image.blob().size() << "), kEntries, kSlots, " << image.max_probe() << ");\n"
         "\n"
         "}  // namespace\n"
         "\n"
         "const EmbeddedBundle& embedded_" << name << "_bundle();\n"
         "const EmbeddedBundle& embedded_" << name << "_bundle() { return kBundle; }\n"
         "\n"
         "}  // namespace orvane\n";
  return std::move(out).str();
}

// A path in Make syntax, or nothing when it cannot survive the trip. Ninja's depfile reader ends a name at any
// character outside a small set, and CMake, which rewrites the depfile before Ninja reads it, keeps only the escape
// for spaces (it writes "\#" and "$$" back unescaped). A file left out here is still watched through its directory,
// which changes when files are added or removed, and through the web build's stamp.
std::optional<std::string> depfile_path(const fs::path& path) {
  constexpr std::string_view kPlain = "+,/_.~(){}%=@[]!-";
  std::string escaped;
  for (const char c : fs::absolute(path).lexically_normal().string()) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ' ') {
      escaped += "\\ ";
    } else if (std::isalnum(byte) || byte >= 0x80 || kPlain.find(c) != std::string_view::npos) {
      escaped += c;
    } else {
      return std::nullopt;
    }
  }
  return escaped;
}

Result<std::string> depfile_source(const fs::path& target, const Inputs& inputs) {
  const auto target_path = depfile_path(target);
  if (!target_path) return std::unexpected(Error{"cannot name " + target.string() + " in a depfile; choose a plainer path"});
  std::string text = *target_path + ":";
  const auto add = [&text](const fs::path& path) {
    if (const auto escaped = depfile_path(path)) text += " \\\n  " + *escaped;
  };
  for (const fs::path& directory : inputs.directories) add(directory);
  for (const Input& input : inputs.files) add(input.path);
  text += "\n";
  return text;
}

Result<void> generate(const Options& options) {
  auto inputs = collect_inputs(options.dist);
  if (!inputs) return std::unexpected(inputs.error());
  // The bundle could serve nothing without it; an empty or half-written dist directory is caught here, not by users.
  if (std::ranges::none_of(inputs->files, [](const Input& input) { return input.key == "/index.html"; })) {
    return std::unexpected(Error{options.dist.string() + " has no index.html; build the web client first"});
  }
  const CompressionCache cache(options.cache_dir, options.quality);
  auto compressed = compress_inputs(inputs->files, cache, options.quality, options.jobs);
  if (!compressed) return std::unexpected(compressed.error());
  const auto image = BundleImage::create(std::move(*compressed));
  if (!image) return std::unexpected(image.error());

  const std::string symbol = "orvane_" + options.name + "_bundle_blob";
  const fs::path output_dir = fs::absolute(options.output_dir);
  const fs::path blob_path = output_dir / (options.name + "_bundle.bin");
  const fs::path assembler_path = output_dir / (options.name + "_bundle.S");
  const fs::path index_path = output_dir / (options.name + "_bundle_index.cpp");
  std::error_code error;
  fs::create_directories(output_dir, error);
  if (error) return std::unexpected(Error{"cannot create " + output_dir.string() + ": " + error.message()});

  const auto depfile = depfile_source(index_path, *inputs);
  if (!depfile) return std::unexpected(depfile.error());
  const auto blob = image->blob();
  const std::string assembler = assembler_source(symbol, blob_path);
  const std::string index = index_source(options.name, symbol, *image);
  const std::pair<const fs::path&, std::string_view> outputs[] = {
      {blob_path, {reinterpret_cast<const char*>(blob.data()), blob.size()}},
      {assembler_path, assembler},
      {index_path, index},
      {options.depfile, *depfile},
  };
  for (const auto& [path, text] : outputs) {
    if (auto written = write_file(path, text); !written) return written;
  }

  std::uintmax_t original = 0;
  for (const BundleEntry& entry : image->entries()) original += entry.original_size;
  std::printf("embedded %zu files, %ju bytes as %zu bytes (brotli quality %d)\n", image->entries().size(), original,
              blob.size(), options.quality);
  return {};
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  const auto options = orvane::parse_options(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  if (!options) {
    std::fprintf(stderr, "orvane_bundle_generator: %s\n", options.error().message.c_str());
    return 2;
  }
  if (const auto generated = orvane::generate(*options); !generated) {
    std::fprintf(stderr, "orvane_bundle_generator: %s\n", generated.error().message.c_str());
    return 1;
  }
  return 0;
}
