#pragma once

// Reading what the agent tools and the bridge print.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The pieces of the text between runs of Unicode white space, none of them empty. The text must be valid UTF-8.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The sign-in address a line offers: its first piece of at least 8 bytes that starts with "https://".
std::optional<std::string> find_login_url(std::string_view line);

// The pairing code a bridge line asks the user to confirm: the first piece after "confirm the code" (up to a
// second occurrence of the phrase), when it is shaped like ABCD-1234 (four ASCII letters or digits, a hyphen,
// four more).
std::optional<std::string> find_pairing_code(std::string_view line);

// The part of the bridge's last lines worth quoting when it failed: joined with line feeds, trimmed, without the
// bridge's log prefix in front.
std::string bridge_output_tail(const std::vector<std::string>& lines);

// The last three lines of a tool's standard error, decoded leniently and joined with single spaces.
std::string last_error_lines(std::string_view error_output);

}  // namespace orvane
