#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Reads application/x-www-form-urlencoded text (a query string): "&" separates pairs, "=" separates name and
// value, "+" is a space, %XX escapes are decoded, and bytes that do not form UTF-8 become U+FFFD. Empty pieces
// between two "&" are skipped. Pairs keep their order and repeats.
FormPairs form_decode(std::string_view text);

// Writes pairs as application/x-www-form-urlencoded text: letters, digits and "*-._" stay, a space becomes "+",
// every other byte becomes %XX with upper-case hexadecimal digits.
std::string form_encode(const FormPairs& pairs);
std::string form_encode_component(std::string_view text);

// The first `count` Unicode characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count);

}  // namespace orvane
