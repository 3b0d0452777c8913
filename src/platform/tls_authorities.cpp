#include "platform/tls_authorities.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace orvane {

namespace {

const char* variable_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

void apply_certificate_authorities(CURL* easy) {
  // Read per transfer: the environment is the process's, fixed from launch, and getenv is cheap.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  if (const char* directory = std::getenv("SSL_CERT_DIR"); directory && *directory) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, directory);
  }
}

bool load_certificate_authorities(SSL_CTX* context) {
  // Loaded one at a time: a missing file must not keep the directory from being used, nor the other way round.
  const char* file = variable_or("SSL_CERT_FILE", X509_get_default_cert_file());
  const char* directory = variable_or("SSL_CERT_DIR", X509_get_default_cert_dir());
  bool loaded_file = SSL_CTX_load_verify_locations(context, file, nullptr) == 1;
  bool loaded_directory = SSL_CTX_load_verify_locations(context, nullptr, directory) == 1;
  return loaded_file || loaded_directory;
}

}  // namespace orvane
