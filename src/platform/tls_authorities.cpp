#include "platform/tls_authorities.hpp"

#include <cstdlib>

namespace orvane {

void apply_certificate_authorities(CURL* easy) {
  // Read per transfer: the environment is the process's, fixed from launch, and getenv is cheap.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  if (const char* directory = std::getenv("SSL_CERT_DIR"); directory && *directory) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, directory);
  }
}

}  // namespace orvane
