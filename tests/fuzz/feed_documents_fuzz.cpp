// The update feed's documents (the UI manifest and the application's release document) as the network may send
// them: any bytes give a value or an error, never an exception or a crash, and a document written from what was
// read reads back as the same value.

#include "fuzz_check.hpp"
#include "updates/feed_documents.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

using orvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto manifest = orvane::parse_ui_manifest(input)) {
    nlohmann::json written{{"build", manifest->build},
                           {"url", manifest->url},
                           {"signature", manifest->signature},
                           {"minAppVersion", manifest->min_app_version}};
    auto again = orvane::parse_ui_manifest(written.dump());
    check(again.has_value() && *again == *manifest, "a manifest written from what was read reads back the same");
  } else {
    check(!manifest.error().message.empty(), "a refused manifest says why");
  }

  if (auto release = orvane::parse_release_document(input)) {
    nlohmann::json package{{"url", release->url}, {"signature", release->signature}};
    nlohmann::json written{{"version", release->version},
                           {"platforms", {{std::string(orvane::kPortableTarget), package}}}};
    auto again = orvane::parse_release_document(written.dump());
    check(again.has_value() && *again == *release, "a release written from what was read reads back the same");
  } else {
    check(!release.error().message.empty(), "a refused release document says why");
  }
  return 0;
}
