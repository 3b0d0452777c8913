/*
 * Parses the text with the library's callback parser, which keeps a stack of member-name sets, one
 * per object still open, and records the first name that repeats within one object. The parse
 * always runs to the end, so a syntax error is reported before a repeated name, and a repeated
 * name before a top level that is not an object.
 */
#include "platform/json_strict.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane {

Result<nlohmann::json> parse_json_object_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open_objects.emplace_back();
    if (event == Event::object_end && !open_objects.empty()) open_objects.pop_back();
    // Each name is checked only against its own object's set, so {"a":{"a":1}} passes.
    if (event == Event::key && !open_objects.empty() && !repeated) {
      auto name = parsed.get<std::string>();
      if (!open_objects.back().insert(name).second) repeated = name;
    }
    // Returning true keeps every value in the result.
    return true;
  };
  try {
    auto document = nlohmann::json::parse(text, watch);
    if (repeated) return std::unexpected(Error{"duplicate field \"" + *repeated + "\""});
    if (!document.is_object()) return std::unexpected(Error{"expected a JSON object"});
    return document;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(Error{error.what()});
  }
}

}  // namespace orvane
