#pragma once

#include "agent_setup/agent_catalogue.hpp"
#include "platform/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The agent the user chose, kept in the data directory so that the next launch resumes it without asking.

inline constexpr std::string_view kSavedChoiceFileName = "agent.json";

// Accepts one JSON object (surrounding JSON whitespace allowed, nothing after it) holding exactly one member
// "agent" whose value is a kind's id; other members are ignored. Anything else is no choice.
std::optional<AgentKind> parse_saved_choice(std::string_view text);

// The file's content: {"agent":"<id>"}, compact, without a trailing newline.
std::string saved_choice_text(AgentKind kind);

// Nothing when the file is missing, unreadable or not a saved choice.
std::optional<AgentKind> read_saved_choice(const std::filesystem::path& data_directory);

// Replaces the file in one step (see replace_file_atomically). The data directory must exist.
[[nodiscard]] Result<void> write_saved_choice(const std::filesystem::path& data_directory, AgentKind kind);

// Removes the file; a missing file or a failure to remove it is not an error.
void delete_saved_choice(const std::filesystem::path& data_directory);

}  // namespace orvane
