#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The web view lives on a plain-http loopback origin, where browsers refuse cookies named "__Host-..." or
// "__Secure-...", cookies marked Secure, and cookies for another domain. The relay therefore renames the
// service's cookies on their way to the web view and back, and softens the attributes that tie them to the
// service's secure origin.

// One "cookie" header value on its way to the service: loopback names back to the service's own.
std::string cookie_toward_service(std::string_view value);

// One "set-cookie" value on its way to the web view: the name renamed; Domain, Secure and Partitioned left
// out; SameSite=None turned into SameSite=Lax; every other attribute kept as it was.
std::string set_cookie_toward_web_view(std::string_view value);

// Whether the bytes may stand in a header value: visible ASCII, space and tab only.
bool is_plain_header_value(std::string_view value);

}  // namespace orvane
