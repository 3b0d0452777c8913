#pragma once

#include <curl/curl.h>

namespace orvane {

// Makes the transfer trust the certificate authorities that SSL_CERT_FILE and SSL_CERT_DIR name, as OpenSSL
// programs do: each variable, when set and not empty, takes the place of the system's own file or directory.
// A company's inspecting proxy, or a test's own authority, is added this way. Unset variables change nothing.
void apply_certificate_authorities(CURL* easy);

}  // namespace orvane
