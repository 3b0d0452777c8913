/*
 * Creates a throwaway Ed25519 key pair with libsodium and writes texts in the minisign formats. A
 * public-key file holds a key line: a two-letter algorithm tag, the random eight-byte key id and
 * the key. A signature file holds a signature line in the same shape, then a global signature over
 * that signature plus the trusted comment, so a verifier can check the comment too.
 */
#include "support/minisign_signer.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace orvane::testing {

// A view over the same bytes, without copying; it is valid only while the text is.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts the NUL that sodium_bin2base64 writes; dropping it leaves
  // only the Base64 characters.
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

MinisignSigner::MinisignSigner() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string MinisignSigner::public_key_base64() const {
  std::string key = "Ed";
  key.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  key.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
  // Encoded twice: first the key line inside the file, then the whole file.
  return base64("untrusted comment: minisign public key\n" + base64(key) + "\n");
}

std::string MinisignSigner::sign(std::span<const unsigned char> data, std::string_view trusted_comment,
                                 bool prehashed) const {
  std::array<unsigned char, 64> signature{};
  // With prehashing the 64-byte BLAKE2b digest of the data is signed and the tag becomes "ED";
  // otherwise the data itself is signed under "Ed".
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), secret_key_.data());
  }
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  line.append(reinterpret_cast<const char*>(signature.data()), signature.size());

  // The global signature covers the 64 signature bytes followed directly by the trusted comment
  // text.
  std::vector<unsigned char> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), secret_key_.data());

  return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" +
         base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
}

std::string MinisignSigner::sign_base64(std::span<const unsigned char> data, std::string_view trusted_comment,
                                        bool prehashed) const {
  return base64(sign(data, trusted_comment, prehashed));
}

}  // namespace orvane::testing
