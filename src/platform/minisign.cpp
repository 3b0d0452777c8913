/*
 * Parses minisign public-key and signature files and verifies data against them with libsodium.
 * Each file's text is split by lines_of, its Base64 lines are decoded by decode_base64, and the
 * fixed byte layouts are copied into the structs. minisign_verify then checks the key id, the
 * signature over the data, and the global signature over the signature plus the trusted comment.
 * verify_minisign_base64 is the entry point for whole files held as Base64: it decodes them,
 * requires UTF-8, parses both, then verifies.
 */
#include "platform/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvane {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init runs once, inside the static's thread-safe initialisation, and later calls return
// the stored outcome. Every function here that calls libsodium goes through this first.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits into lines, accepting "\n" and "\r\n" ends; a final line may lack its end.
std::vector<std::string_view> lines_of(std::string_view text) {
  // A trailing line feed empties the text and ends the loop, so "a\n" gives one line, not a second
  // empty one, while "a\r\nb" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: below 0x80 one byte, 110xxxxx two,
    // 1110xxxx three, 11110xxx four. A stray continuation byte or 11111xxx gives 0 and ends the
    // check with false.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      // Each following byte must have the continuation pattern 10xxxxxx.
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  ensure_sodium();
  // Every four Base64 characters decode to at most three bytes, so a 4-character text gets a
  // 6-byte buffer, of which 3 bytes can be filled.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // The length check, the libsodium result and the end pointer together require the whole text to
  // be consumed as padded Base64. The ignore set is nullptr, so no character is skipped and a line
  // with a stray space fails.
  if (text.size() % 4 != 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(Error{"invalid Base64 text"});
  }
  // length is the count libsodium actually wrote; the slack from the estimate is dropped.
  bytes.resize(length);
  return bytes;
}

Result<MinisignPublicKey> MinisignPublicKey::parse(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // Only the first two lines are read; anything after the key line is ignored.
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(Error{"invalid public key: expected a comment line and a key line"});
  }
  auto decoded = decode_base64(lines[1]);
  // 42 bytes are two algorithm bytes, an eight-byte key id and the 32-byte key, matching the
  // offsets copied below.
  if (!decoded || decoded->size() != 42) return std::unexpected(Error{"invalid public key: the key line is not a key"});
  if (decoded->compare(0, 2, "Ed") != 0) return std::unexpected(Error{"invalid public key: unsupported algorithm"});
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), decoded->data() + 2, 8);
  std::memcpy(key.key.data(), decoded->data() + 10, 32);
  return key;
}

Result<MinisignSignature> MinisignSignature::parse(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(Error{"invalid signature: expected four lines with an untrusted and a trusted comment"});
  }
  auto line = decode_base64(lines[1]);
  // 74 bytes are two algorithm bytes, an eight-byte key id and the 64-byte signature.
  if (!line || line->size() != 74) return std::unexpected(Error{"invalid signature: the signature line is not a signature"});
  MinisignSignature signature;
  if (line->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (line->compare(0, 2, "Ed") != 0) {
    return std::unexpected(Error{"invalid signature: unsupported algorithm"});
  }
  std::memcpy(signature.key_id.data(), line->data() + 2, 8);
  std::memcpy(signature.signature.data(), line->data() + 10, 64);
  // The text is kept exactly as it appears after the prefix, because minisign_verify feeds these
  // bytes to the global signature check.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected(Error{"invalid signature: the global signature line is not a signature"});
  }
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const unsigned char> data) {
  if (!ensure_sodium()) return std::unexpected(Error{"the signature library can't be initialised"});
  // This is checked first, so a signature from a different key gets its own message instead of a
  // generic verification failure.
  if (key.key_id != signature.key_id) {
    return std::unexpected(Error{"the signature was made with another key than the updater key"});
  }
  int verified = 0;
  if (signature.prehashed) {
    // For "ED" the signed message is the 64-byte unkeyed BLAKE2b digest of the data, so that
    // digest, not the data, is verified.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected(Error{"signature verification failed"});

  // The global signature covers the 64 signature bytes followed directly by the trusted comment,
  // with no separator. Changing either one fails this check.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return std::unexpected(Error{"the trusted comment doesn't match its signature"});
  }
  return {};
}

Result<void> verify_minisign_base64(std::string_view public_key_base64, std::string_view signature_base64,
                                    std::span<const unsigned char> data) {
  auto key_text = decode_base64(public_key_base64);
  // The decoded key file must be UTF-8 text before it is split into lines and parsed.
  if (!key_text || !valid_utf8(*key_text)) return std::unexpected(Error{"the updater public key is not valid Base64 text"});
  auto key = MinisignPublicKey::parse(*key_text);
  if (!key) return std::unexpected(key.error());
  auto signature_text = decode_base64(signature_base64);
  if (!signature_text || !valid_utf8(*signature_text)) {
    return std::unexpected(Error{"the signature is not valid Base64 text"});
  }
  auto signature = MinisignSignature::parse(*signature_text);
  if (!signature) return std::unexpected(signature.error());
  return minisign_verify(*key, *signature, data);
}

}  // namespace orvane
