/*
 * Chooses which web client build to show. The build number embedded in the executable is compared
 * with numbered directories in the UI directory, and a downloaded build wins only when its number
 * is higher.
 */
#include "lib/ui_build_choice.hpp"

#include "base/embedded_bundle.hpp"
#include "base/url_text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <system_error>

namespace orvane {

std::optional<std::uint64_t> parse_ui_version_build(std::string_view json) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object. Only
  // non-negative integers count: {"build": 12} gives 12, while -1, 12.5 or "12" give nothing.
  auto document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  auto build = document.find("build");
  if (build == document.end() || !build->is_number_unsigned()) return std::nullopt;
  return build->get<std::uint64_t>();
}

std::uint64_t embedded_build_number(const EmbeddedBundle& bundle) {
  auto file = bundle.lookup("/ui-version.json");
  if (!file) return 0;
  return parse_ui_version_build(file->bytes).value_or(0);
}

std::optional<std::uint64_t> parse_build_directory_name(std::string_view name) {
  // std::from_chars accepts no sign, so one '+' is removed here. "+123" gives 123, while "+",
  // "++1", "12a" and anything above 2^64-1 give nothing.
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (error != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return number;
}

std::optional<UiBuild> choose_ui_build(const std::filesystem::path& ui_directory, std::uint64_t embedded_build) {
  std::error_code error;
  std::filesystem::directory_iterator entries{ui_directory, error};
  if (error) return std::nullopt;

  std::optional<UiBuild> chosen;
  for (auto entry = entries; entry != std::filesystem::directory_iterator{}; entry.increment(error)) {
    if (error) break;
    const auto name = entry->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    auto number = parse_build_directory_name(name);
    // At or below the embedded build is skipped. A missing or unreadable ui-version.json counts as
    // 0, so then any directory numbered 1 or more qualifies.
    if (!number || *number <= embedded_build) continue;
    std::error_code status_error;
    if (!std::filesystem::is_regular_file(entry->path() / "index.html", status_error)) continue;
    // On equal numbers (say "123" and "+123") the entry listed later wins.
    if (!chosen || *number >= chosen->build) chosen = UiBuild{entry->path(), *number};
  }
  return chosen;
}

}  // namespace orvane
