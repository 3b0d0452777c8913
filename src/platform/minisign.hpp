#pragma once

#include "platform/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

// A minisign public key: the key line of a public-key file, algorithm "Ed", key id and Ed25519 key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // Reads the text of a public-key file: an untrusted comment line, then the Base64 of the key.
  [[nodiscard]] static Result<MinisignPublicKey> parse(std::string_view file_text);
};

// A minisign signature file: untrusted comment, signature line, trusted comment, global signature.
struct MinisignSignature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 of the data; "Ed" (legacy): over the data itself
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  [[nodiscard]] static Result<MinisignSignature> parse(std::string_view file_text);
};

// Verifies the data by the minisign rules: the key ids match, the signature covers the data (pre-hashed or
// legacy), and the global signature covers the signature and the trusted comment, so that neither can be
// swapped. Each failure has its own text.
[[nodiscard]] Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                           std::span<const unsigned char> data);

// Standard Base64 (with "=" padding, canonical) to bytes; nothing when the text is not that.
[[nodiscard]] Result<std::string> decode_base64(std::string_view text);

// Decodes the Base64 of a whole public-key file (as the settings keep it) and of a whole signature file (as the
// update feed sends it), then verifies.
[[nodiscard]] Result<void> verify_minisign_base64(std::string_view public_key_base64, std::string_view signature_base64,
                                                  std::span<const unsigned char> data);

}  // namespace orvane
