/*
 * Checks how the local return pages turn an incoming query into an app path, the exact HTML of the
 * closing pages, and the form encoding helpers beneath them. Queries are decoded into pairs and
 * only known parameters with allowed values are kept. The kept ones are encoded again into the
 * path, so escapes in the output follow form_encode rather than the input.
 */
#include "platform/form_encoding.hpp"
#include "server/return_pages.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ReturnPages, SignInPathFromTheQuery) {
  const std::string long_error(400, 'e');
  // A code is taken only if it is 1 to 128 letters, digits, hyphens or underscores, and the last
  // acceptable one wins. A later empty or bad code therefore leaves an earlier good one in place.
  // The error is used only when no code is; the last error wins and is cut to its first 300
  // characters, so 400 e's become 300.
  const std::pair<std::string, std::string> cases[] = {
      {"code=abc-123_X", "/login?desktopCode=abc-123_X"},
      {"code=", "/login"},
      {"code=&error=access_denied", "/login?oauthError=access_denied"},
      {"code=ok&code=", "/login?desktopCode=ok"},
      {"code=a.b", "/login"},
      {"code=a~b", "/login"},
      {"code=" + std::string(129, 'a'), "/login"},
      {"code=" + std::string(128, 'a'), "/login?desktopCode=" + std::string(128, 'a')},
      {"code=good&code=bad!", "/login?desktopCode=good"},
      {"code=first&code=second", "/login?desktopCode=second"},
      {"error=access+denied", "/login?oauthError=access+denied"},
      {"error=access%20denied&code=ok", "/login?desktopCode=ok"},
      {"code=ok&error=late", "/login?desktopCode=ok"},
      {"error=a%26b%3Dc%2F%C3%A9*-._~", "/login?oauthError=a%26b%3Dc%2F%C3%A9*-._%7E"},
      {"error=" + long_error, "/login?oauthError=" + std::string(300, 'e')},
      {"error=one&error=two", "/login?oauthError=two"},
      {"state=xyz", "/login"},
      {"", "/login"},
  };
  for (const auto& [query, path] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(sign_in_path(query), path);
  }
}

TEST(ReturnPages, ReturnPathKeepsOnlyKnownParameters) {
  // Forty-three letters, digits, hyphens and underscores, which the onboarding code must pass
  // unchanged.
  const std::string pkce = "Abcdefghij-klmnopqrst_uvwxyz0123456789ABCDE";
  struct Case {
    std::string target;
    std::string query;
    std::optional<std::string> path;
  };
  // Targets match exactly, so GitHub or an unknown name gives no path at all. For billing a
  // payment must be pay_ plus at most 64 letters or digits, status=done is dropped while succeeded
  // is kept, and kept parameters stay in query order. For github the page must be /onboarding or
  // one slug of at most 64 characters followed by /connectors, otherwise the path is /dashboard;
  // dot segments, an empty slug, a bare word and two page values all end there. The reason is kept
  // only for github, cut to 300 characters.
  const Case cases[] = {
      {"billing", "checkout=success&payment=pay_ABC123&provider=whop&utm=x",
       "/billing?checkout=success&payment=pay_ABC123&provider=whop"},
      {"billing", "github=connected", "/billing"},
      {"billing", "payment=pay_&payment=pay_A-B&payment=pay_" + std::string(64, 'a'),
       "/billing?payment=pay_&payment=pay_" + std::string(64, 'a')},
      {"billing", "payment=pay_" + std::string(65, 'a'), "/billing"},
      {"billing", "status=succeeded&status=done&checkout=cancel", "/billing?status=succeeded&checkout=cancel"},
      {"github", "page=/acme-team/connectors&github=connected", "/acme-team/connectors?github=connected"},
      {"github", "page=/../connectors&github=connected", "/dashboard?github=connected"},
      {"github", "page=https", "/dashboard"},
      {"github", "page=/onboarding", "/onboarding"},
      {"github", "page=/dashboard&page=/acme/connectors", "/dashboard"},
      {"github", "page=/" + std::string(64, 't') + "/connectors", "/" + std::string(64, 't') + "/connectors"},
      {"github", "page=/" + std::string(65, 't') + "/connectors", "/dashboard"},
      {"github", "page=//connectors", "/dashboard"},
      {"github", "reason=" + std::string(310, 'r') + "&github=error",
       "/dashboard?reason=" + std::string(300, 'r') + "&github=error"},
      {"github", "reason=not+enough%21", "/dashboard?reason=not+enough%21"},
      {"billing", "reason=x", "/billing"},
      {"onboarding", "code=" + pkce, "/onboarding?code=" + pkce},
      {"onboarding", "code=a.b~c", "/onboarding?code=a.b%7Ec"},
      {"onboarding", "code=&code=a+b", "/onboarding"},
      {"onboarding", "provider=whop&provider=other", "/onboarding?provider=whop"},
      {"GitHub", "", std::nullopt},
      {"unknown", "checkout=success", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + "?" + c.query);
    EXPECT_EQ(return_path(c.target, c.query), c.path);
  }
}

TEST(ReturnPages, PagesAreExact) {
  // Compared byte for byte with its length, so any change to the markup must update both checks.
  EXPECT_EQ(all_set_page().size(), 452u);
  EXPECT_EQ(all_set_page(),
            "<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width\"><title>Back to "
            "Orvane</title><body style=\"font-family:-apple-system,system-ui,sans-serif;display:grid;place-items:"
            "center;min-height:90vh;margin:0;color:#1d1b17\"><div style=\"text-align:center;max-width:28rem;padding:"
            "1.5rem\"><h1 style=\"font-weight:500;font-size:1.5rem\">All set</h1><p style=\"color:#6b6760\">You can "
            "close this tab and go back to the Orvane app.</p></div>");
  // Only the title and closing text of the two sign-in pages are pinned, and the unfinished one
  // must end exactly there.
  auto signed_in = sign_in_page(true);
  EXPECT_NE(signed_in.find("<title>Signed in to Orvane</title>"), std::string::npos);
  EXPECT_NE(signed_in.find(">Signed in to Orvane</h1><p style=\"color:#6b6760\">You're signed in. You can close this "
                           "tab and go back to the Orvane app.</p></div>"),
            std::string::npos);
  auto not_finished = sign_in_page(false);
  EXPECT_NE(not_finished.find("<title>Sign-in didn't finish</title>"), std::string::npos);
  EXPECT_TRUE(not_finished.ends_with(
      ">Sign-in didn't finish</h1><p style=\"color:#6b6760\">Go back to the Orvane app to try again. You can close "
      "this tab.</p></div>"));
}

TEST(FormEncoding, DecodesAndEncodesQueryText) {
  // Empty pairs are skipped, a key without = gets an empty value, + decodes to a space and an
  // empty key is kept. An escape giving an invalid byte, such as %FF, comes back as a fixed
  // three-byte sequence.
  EXPECT_EQ(form_decode("a=1&&b=x+y&c&d=%E2%82%AC&e=%FF&=v"),
            (FormPairs{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "\xE2\x82\xAC"}, {"e", "\xEF\xBF\xBD"}, {"", "v"}}));
  // Letters, digits and *-._ stay as they are; spaces become +, while ~ and + themselves are
  // escaped.
  EXPECT_EQ(form_encode({{"a b", "c&d=e"}, {"x", "\xC3\xA9*-._~+"}}), "a+b=c%26d%3De&x=%C3%A9*-._%7E%2B");
  // Counts characters, not bytes: the two-byte sequence counts once, so two characters here are
  // three bytes, and a count past the end returns the whole text.
  EXPECT_EQ(first_characters("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_characters("abc", 10), "abc");
}

}  // namespace
}  // namespace orvane
