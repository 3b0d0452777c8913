/*
 * Classifies a URL as allowed, to be opened externally, or denied. decide reads the scheme itself.
 * For http and https it parses an origin with libcurl's URL API and compares it with the content
 * origin, which is parsed once at construction. The rules are checked in a fixed order, and the
 * first that matches decides.
 */
#include "lib/navigation_policy.hpp"

#include "platform/ascii.hpp"

#include <curl/curl.h>

#include <memory>

namespace orvane {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};


// The scheme of an absolute URL: a letter followed by letters, digits, "+", "-" or ".", up to the first ":".
std::optional<std::string> scheme_of(std::string_view url) {
  // A URL without a scheme, such as "/path" or "//host:8080/x", has no colon or starts with a
  // non-letter, and decide denies it.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(url[0])) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return lower_ascii(std::string(url.substr(0, colon)));
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string copy{text};
  curl_free(text);
  return copy;
}

}  // namespace

std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed{curl_url()};
  if (!parsed) return std::nullopt;
  std::string text{url};
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(parsed.get(), CURLUPART_HOST, 0);
  auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return Origin{lower_ascii(*scheme), lower_ascii(*host), port.value_or("")};
}

// When the content URL does not parse, content_origin_ is empty and the same-origin rule never
// allows anything.
NavigationPolicy::NavigationPolicy(std::string_view content_url) : content_origin_(origin_of(content_url)) {}

NavigationDecision NavigationPolicy::decide(std::string_view url) const {
  auto scheme = scheme_of(url);
  if (!scheme) return NavigationDecision::deny;
  // Content the web client creates itself. The shell registers no schemes of its own, so there are none to add.
  if (*scheme == "blob" || *scheme == "data" || *scheme == "about") return NavigationDecision::allow;

  auto origin = (*scheme == "http" || *scheme == "https") ? origin_of(url) : std::nullopt;
  if (origin && content_origin_ && *origin == *content_origin_) return NavigationDecision::allow;
  if (origin && origin->scheme == "http" && (origin->host == "localhost" || origin->host == "127.0.0.1")) {
    return NavigationDecision::allow;
  }
  if (*scheme == "https" || *scheme == "http" || *scheme == "mailto") return NavigationDecision::open_externally;
  return NavigationDecision::deny;
}

}  // namespace orvane
