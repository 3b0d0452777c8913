/*
 * Translates the reserved cookie-name prefixes between the service's names and the loopback ones,
 * and checks header bytes. Toward the service, each ';'-separated pair is trimmed, renamed if it
 * carries a loopback prefix, and rejoined with "; ". Toward the web view, only the leading
 * name=value is renamed, and the attributes are filtered one by one.
 */
#include "server/cookie_rewrite.hpp"

#include "platform/ascii.hpp"
#include "server/service_contract.hpp"

#include <algorithm>

namespace orvane {

namespace {

constexpr std::string_view kHostPrefix = kServiceHostCookiePrefix;
constexpr std::string_view kSecurePrefix = kServiceSecureCookiePrefix;
constexpr std::string_view kLoopbackHostPrefix = kLoopbackHostCookiePrefix;
constexpr std::string_view kLoopbackSecurePrefix = kLoopbackSecureCookiePrefix;

// Assumes piece starts with from; the result is to followed by everything after that prefix.
std::string renamed(std::string_view piece, std::string_view from, std::string_view to) {
  return std::string(to).append(piece.substr(from.size()));
}

}  // namespace

// An empty value passes; DEL (0x7F), the other control bytes except tab, and every byte from 0x80
// up are refused.
bool is_plain_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
  });
}

std::string cookie_toward_service(std::string_view value) {
  std::string result;
  bool first = true;
  // Empty pieces are kept: "a=1 ;;b=2" becomes "a=1; ; b=2".
  for (;;) {
    auto end = value.find(';');
    auto piece = trim_ascii(value.substr(0, end));
    if (!first) result += "; ";
    first = false;
    if (piece.starts_with(kLoopbackHostPrefix)) {
      result += renamed(piece, kLoopbackHostPrefix, kHostPrefix);
    } else if (piece.starts_with(kLoopbackSecurePrefix)) {
      result += renamed(piece, kLoopbackSecurePrefix, kSecurePrefix);
    } else {
      result += piece;
    }
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return result;
}

std::string set_cookie_toward_web_view(std::string_view value) {
  auto end = value.find(';');
  auto name_value = trim_ascii(value.substr(0, end));
  std::string result;
  if (name_value.starts_with(kHostPrefix)) {
    result = renamed(name_value, kHostPrefix, kLoopbackHostPrefix);
  } else if (name_value.starts_with(kSecurePrefix)) {
    result = renamed(name_value, kSecurePrefix, kLoopbackSecurePrefix);
  } else {
    result = name_value;
  }

  while (end != std::string_view::npos) {
    value.remove_prefix(end + 1);
    end = value.find(';');
    auto attribute = trim_ascii(value.substr(0, end));
    // Empty attributes from ";;" or a trailing ';' are dropped, and the name is compared trimmed
    // and lowercased, so " domain =x" is left out too.
    if (attribute.empty()) continue;
    auto name = lower_ascii(trim_ascii(attribute.substr(0, attribute.find('='))));
    if (name == "domain" || name == "secure" || name == "partitioned") continue;
    // Example: "SameSite=None" and "samesite = NONE" both become "; SameSite=Lax".
    if (name == "samesite" && lower_ascii(attribute).ends_with("none")) {
      result += "; SameSite=Lax";
      continue;
    }
    result += "; ";
    result += attribute;
  }
  return result;
}

}  // namespace orvane
