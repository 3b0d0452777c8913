#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Scheme, host and port of a URL, as the URL parser delivers them (lower-case scheme and host, the scheme's
// default port filled in).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url);

enum class NavigationDecision {
  allow,            // the web view navigates
  open_externally,  // hand the URL to the user's default handler and stay where we are
  deny,             // stay where we are, nothing else happens
};

// Which navigations of the main window stay inside it. The window only ever shows the web client from the local
// server; every other web page belongs in the user's browser, and schemes that could reach local files or other
// programs are refused.
class NavigationPolicy {
 public:
  explicit NavigationPolicy(std::string_view content_url);

  NavigationDecision decide(std::string_view url) const;

 private:
  std::optional<Origin> content_origin_;
};

}  // namespace orvane
