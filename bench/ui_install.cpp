// Installs a UI build the way the updater does once the archive has arrived: the archive held once in memory,
// its minisign signature verified with the updater key, then unpacked and moved into place. The peer of
// bench/run_updates is `minisign -V` followed by `tar -xzf` of the same archive.
//
//   bench_ui_install ARCHIVE SIGNATURE_FILE PUBLIC_KEY_FILE UI_DIRECTORY BUILD
#include "updates/ui_updater.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <string>

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64(const std::string& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || sodium_init() < 0) {
    std::fputs("usage: bench_ui_install ARCHIVE SIGNATURE_FILE PUBLIC_KEY_FILE UI_DIRECTORY BUILD\n", stderr);
    return 2;
  }
  std::uint64_t build = 0;
  std::string_view build_text(argv[5]);
  std::from_chars(build_text.data(), build_text.data() + build_text.size(), build);
  const auto archive = read_file(argv[1]);
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
  if (auto verified = orvane::verify_bundle_signature(base64(read_file(argv[3])), bytes, base64(read_file(argv[2])));
      !verified) {
    std::fprintf(stderr, "bench_ui_install: %s\n", verified.error().message.c_str());
    return 1;
  }
  auto installed = orvane::install_ui_build(argv[4], bytes, build, [] { return std::vector<std::uint64_t>{}; });
  if (!installed) {
    std::fprintf(stderr, "bench_ui_install: %s\n", installed.error().message.c_str());
    return 1;
  }
  return 0;
}
