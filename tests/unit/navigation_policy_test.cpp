#include "lib/navigation_policy.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(NavigationPolicy, DecidesEveryKindOfNavigation) {
  using enum NavigationDecision;
  const std::pair<std::string_view, NavigationDecision> cases[] = {
      // The web client itself, any path or query.
      {"http://127.0.0.1:47823/", allow},
      {"http://127.0.0.1:47823/projects/abc?tab=chat#top", allow},
      {"HTTP://127.0.0.1:47823/dashboard", allow},
      // Content the page makes itself.
      {"blob:http://127.0.0.1:47823/2f1c-77", allow},
      {"data:text/plain,hello", allow},
      {"about:blank", allow},
      // Other loopback servers over plain http, any port.
      {"http://localhost:3000/callback", allow},
      {"http://LOCALHOST/", allow},
      {"http://127.0.0.1:9999/", allow},
      {"http://127.0.0.1/", allow},
      // Everything else on the web goes to the browser, mail to the mail client.
      {"https://localhost:47823/", open_externally},
      {"https://127.0.0.1:47823/", open_externally},
      {"https://example.com/docs", open_externally},
      {"http://example.com/", open_externally},
      {"http://127.0.0.2:47823/", open_externally},
      {"http://localhost.example.com/", open_externally},
      {"mailto:support@orvane.io", open_externally},
      {"MAILTO:support@orvane.io", open_externally},
      // Refused without a trace.
      {"tel:+15551234", deny},
      {"file:///etc/passwd", deny},
      {"ftp://example.com/file", deny},
      {"javascript:alert(1)", deny},
      {"orvane-custom://x", deny},
      {"not a url", deny},
      {"", deny},
  };
  NavigationPolicy policy{"http://127.0.0.1:47823/"};
  for (auto [url, decision] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(policy.decide(url), decision);
  }
}

TEST(NavigationPolicy, ContentOriginIncludesThePort) {
  NavigationPolicy policy{"http://127.0.0.1:40000/"};
  EXPECT_EQ(policy.decide("http://127.0.0.1:40000/x"), NavigationDecision::allow);
  // Same origin rules apply to a content URL that is not on loopback, such as a development server.
  NavigationPolicy remote{"http://dev.example:8080/"};
  EXPECT_EQ(remote.decide("http://dev.example:8080/login"), NavigationDecision::allow);
  EXPECT_EQ(remote.decide("http://dev.example:8081/login"), NavigationDecision::open_externally);
  EXPECT_EQ(remote.decide("http://dev.example/login"), NavigationDecision::open_externally);
}

}  // namespace
}  // namespace orvane
