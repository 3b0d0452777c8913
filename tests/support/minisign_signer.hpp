#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::testing {

// A fresh minisign key pair made in the test, writing the same texts the minisign tool writes.
class MinisignSigner {
 public:
  MinisignSigner();

  // The Base64 of the whole public-key file, as the application's settings keep the updater key.
  std::string public_key_base64() const;
  // The Base64 of a whole signature file over the data, as the update feed carries it.
  std::string sign_base64(std::span<const unsigned char> data, std::string_view trusted_comment = "timestamp:0",
                          bool prehashed = true) const;
  // The signature file itself.
  std::string sign(std::span<const unsigned char> data, std::string_view trusted_comment = "timestamp:0",
                   bool prehashed = true) const;

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

std::span<const unsigned char> bytes_of(std::string_view text);
std::string base64(std::string_view bytes);

}  // namespace orvane::testing
