/*
 * Parses text with libcurl's URL API into its normalised form, scheme and host. Each part is
 * copied out of libcurl's memory and freed through the small deleters.
 */
#include "platform/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace orvane {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

Result<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (auto code = curl_url_get(url, which, &raw, 0); code != CURLUE_OK) {
    return std::unexpected(Error{curl_url_strerror(code)});
  }
  // Frees libcurl's string with curl_free once it is copied.
  std::unique_ptr<char, TextFree> owned(raw);
  return std::string(raw);
}

}  // namespace

Result<AbsoluteUrl> parse_absolute_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::unexpected(Error{"out of memory"});
  std::string owned(text);
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot transfer still parse.
  if (auto code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); code != CURLUE_OK) {
    return std::unexpected(Error{curl_url_strerror(code)});
  }
  AbsoluteUrl result;
  auto whole = part(url.get(), CURLUPART_URL);
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  // All three parts are read first; failures are then reported in the order whole, scheme, host.
  if (!whole) return std::unexpected(whole.error());
  if (!scheme) return std::unexpected(scheme.error());
  if (!host) return std::unexpected(host.error());
  return AbsoluteUrl{.text = *whole, .scheme = *scheme, .host = *host};
}

}  // namespace orvane
