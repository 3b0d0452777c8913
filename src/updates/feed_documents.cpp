/*
 * Parses the two feed documents with the strict JSON object parser and copies out only checked
 * fields; each missing or mistyped field becomes an error that names it.
 */
#include "updates/feed_documents.hpp"

#include "platform/json_strict.hpp"

#include <utility>

namespace orvane {

Result<UiManifest> parse_ui_manifest(std::string_view text) {
  auto document = parse_json_object_strict(text);
  if (!document) return std::unexpected(Error{"invalid UI manifest: " + document.error().message});
  UiManifest manifest;
  // Looks up a required field and returns a pointer into the parsed document, valid while
  // `document` lives, or an error naming the field.
  auto field = [&](const char* name) -> Result<const nlohmann::json*> {
    auto found = document->find(name);
    if (found == document->end()) return std::unexpected(Error{std::string("invalid UI manifest: missing field \"") + name + "\""});
    return &*found;
  };
  auto build = field("build");
  if (!build) return std::unexpected(build.error());
  // is_number_unsigned rejects negative numbers, fractions and strings, so "build": -1 or "7"
  // fails rather than wrapping or converting.
  if (!(*build)->is_number_unsigned()) {
    return std::unexpected(Error{"invalid UI manifest: \"build\" is not an unsigned 64-bit integer"});
  }
  manifest.build = (*build)->get<std::uint64_t>();
  // The three string fields share one loop; each pair holds a field name and where its value goes,
  // and the first missing or non-string field ends the parse.
  for (auto [name, target] : {std::pair{"url", &manifest.url}, std::pair{"signature", &manifest.signature},
                              std::pair{"minAppVersion", &manifest.min_app_version}}) {
    auto value = field(name);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) {
      return std::unexpected(Error{std::string("invalid UI manifest: \"") + name + "\" is not a string"});
    }
    *target = (*value)->get<std::string>();
  }
  return manifest;
}

Result<AppRelease> parse_release_document(std::string_view text) {
  auto document = parse_json_object_strict(text);
  if (!document) return std::unexpected(Error{"invalid release document: " + document.error().message});
  AppRelease release;
  auto version = document->find("version");
  // A document without "version" falls back to "name"; when both exist, "version" wins.
  if (version == document->end()) version = document->find("name");
  if (version == document->end() || !version->is_string()) {
    return std::unexpected(Error{"invalid release document: no version"});
  }
  release.version = version->get<std::string>();

  const nlohmann::json* location = nullptr;
  // The platform entry is used only when "platforms" is an object holding the portable key;
  // otherwise a top-level "url" makes the whole document the location.
  if (auto platforms = document->find("platforms"); platforms != document->end() && platforms->is_object()) {
    if (auto entry = platforms->find(std::string(kPortableTarget)); entry != platforms->end()) location = &*entry;
  }
  if (!location && document->contains("url")) location = &*document;
  // A platform entry that isn't an object, or neither an entry nor a top-level url, means no
  // package for this platform.
  if (!location || !location->is_object()) {
    return std::unexpected(Error{"the release has no package for " + std::string(kPortableTarget)});
  }
  auto url = location->find("url");
  auto signature = location->find("signature");
  // Both fields must be strings in the chosen location; one of them at the top level can't
  // complete a platform entry.
  if (url == location->end() || !url->is_string() || signature == location->end() || !signature->is_string()) {
    return std::unexpected(Error{"invalid release document: the package needs a url and a signature"});
  }
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return release;
}

}  // namespace orvane
