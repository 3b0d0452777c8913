#pragma once

#include <curl/curl.h>

#include <string>

using SSL_CTX = struct ssl_ctx_st;

namespace orvane {

// Makes the transfer trust the certificate authorities that SSL_CERT_FILE and SSL_CERT_DIR name, as OpenSSL
// programs do: each variable, when set and not empty, takes the place of the system's own file or directory.
// A company's inspecting proxy, or a test's own authority, is added this way. Unset variables change nothing.
void apply_certificate_authorities(CURL* easy);

// The same rule for a TLS context of our own: the file and directory the variables name, each in place of the
// system's own. Returns false when neither source could be loaded (no authority at all: every peer fails).
bool load_certificate_authorities(SSL_CTX* context);

}  // namespace orvane
