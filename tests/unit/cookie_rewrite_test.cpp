/*
 * Tables of header values pin down cookie renaming in both directions. On the way to the service,
 * names stored under a plain prefix get their __Host- or __Secure- prefix back. Set-Cookie values
 * coming back lose those prefixes, drop Domain, Secure and Partitioned, and have SameSite=None
 * turned into Lax. A last test pins which header values count as plain visible ASCII.
 */
#include "server/cookie_rewrite.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(CookieRewrite, RenamesCookiesTowardTheService) {
  // Only a name that begins exactly with a prefix is renamed, and only the name: the last case's
  // value keeps its prefix text. Pieces are trimmed and rejoined with "; ", so an empty piece
  // between two semicolons survives as an empty piece.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"orvane_host__sid=s1; theme=dark", "__Host-sid=s1; theme=dark"},
      {"orvane_secure__refresh=r1", "__Secure-refresh=r1"},
      {"  a=1 ;b=2  ", "a=1; b=2"},
      {"a=1;", "a=1; "},
      {"a=1;;b=2", "a=1; ; b=2"},
      {"", ""},
      {"xorvane_host__sid=1", "xorvane_host__sid=1"},
      {"orvane_host__", "__Host-"},
      {"orvane_secure__x=orvane_host__y", "__Secure-x=orvane_host__y"},
  };
  for (auto [incoming, outgoing] : cases) {
    SCOPED_TRACE(incoming);
    EXPECT_EQ(cookie_toward_service(incoming), outgoing);
  }
}

TEST(CookieRewrite, RewritesSetCookieTowardTheWebView) {
  // Attributes match case-insensitively and by whole name, with blanks around "=" allowed: DOMAIN
  // and secure=1 go, while Domainish and Securely stay. SameSite=None in any spelling becomes Lax,
  // Strict is kept, and empty trailing pieces vanish.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"__Secure-refresh=r1; Path=/; Domain=api.orvane.io; Secure; HttpOnly; SameSite=None",
       "orvane_secure__refresh=r1; Path=/; HttpOnly; SameSite=Lax"},
      {"__Host-sid=abc; Path=/; Secure; HttpOnly; SameSite=None", "orvane_host__sid=abc; Path=/; HttpOnly; SameSite=Lax"},
      {"theme=dark; SameSite=Strict", "theme=dark; SameSite=Strict"},
      {"theme=dark; Partitioned; Max-Age=60", "theme=dark; Max-Age=60"},
      {"a=1; samesite=none", "a=1; SameSite=Lax"},
      {"a=1; SameSite = NONE", "a=1; SameSite=Lax"},
      {"a=1;  Expires=Wed, 21 Oct 2026 07:28:00 GMT ;;", "a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
      {"a=1; DOMAIN=x; SECURE; secure=1", "a=1"},
      {"a=1; Domainish=x; Securely", "a=1; Domainish=x; Securely"},
      {"  __Host-x=1  ", "orvane_host__x=1"},
      {"__Secure-__Host-x=1", "orvane_secure____Host-x=1"},
      {"", ""},
  };
  for (auto [incoming, outgoing] : cases) {
    SCOPED_TRACE(incoming);
    EXPECT_EQ(set_cookie_toward_web_view(incoming), outgoing);
  }
}

TEST(CookieRewrite, PlainHeaderValuesAreVisibleAscii) {
  // Tab counts as plain, while control bytes and bytes at or above 0x7F do not.
  EXPECT_TRUE(is_plain_header_value("a=1; b=2\tc"));
  EXPECT_TRUE(is_plain_header_value(""));
  EXPECT_FALSE(is_plain_header_value("a=\xC3\xA9"));
  EXPECT_FALSE(is_plain_header_value("a=\x01"));
  EXPECT_FALSE(is_plain_header_value("a=\x7F"));
}

}  // namespace
}  // namespace orvane
