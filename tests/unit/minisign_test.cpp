/*
 * Checks verify_minisign_base64, which takes the public key and the signature as Base64 text along
 * with the signed bytes. The first test uses fixture files signed by the minisign tool in both the
 * pre-hashed and the legacy form. The second builds signatures with a test signer and spoils each
 * one in a single way, pinning a distinct message for each failure.
 */
#include "platform/minisign.hpp"
#include "support/minisign_signer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orvane {
namespace {

using testing::base64;
using testing::bytes_of;

std::string fixture(std::string_view name) {
  // Read whole and in binary mode, so line endings reach the verifier unchanged.
  std::ifstream in(std::string(ORVANE_TEST_FIXTURES) + "/" + std::string(name), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Signatures the minisign tool made with the development key, pre-hashed and legacy.
TEST(Minisign, VerifiesWhatTheMinisignToolSigned) {
  auto key = base64(fixture("updater_dev.pub"));
  auto data = fixture("minisign/data.txt");
  for (auto name : {"minisign/data.txt.minisig", "minisign/data.txt.legacy.minisig"}) {
    SCOPED_TRACE(name);
    auto signature = base64(fixture(name));
    auto verified = verify_minisign_base64(key, signature, bytes_of(data));
    EXPECT_TRUE(verified.has_value()) << verified.error().message;
    // Appending one byte must fail with the generic verification message, not with one of the
    // format errors.
    auto changed = verify_minisign_base64(key, signature, bytes_of(data + "x"));
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().message, "signature verification failed");
  }
}

TEST(Minisign, RefusesEachKindOfBadSignatureWithItsOwnText) {
  testing::MinisignSigner signer, stranger;
  const std::string data = "the archive bytes";
  auto key = signer.public_key_base64();
  auto good = signer.sign(bytes_of(data), "timestamp:1 file:ui.tar.gz");

  // The same signature with the trusted comment changed, leaving both signature lines alone.
  auto retitled = good;
  // Both texts are 11 characters long, so only the comment's content changes and the rest of the
  // layout stays in place.
  retitled.replace(retitled.find("timestamp:1"), 11, "timestamp:2");

  // Decodes the second line, the signature line, overwrites the second byte of the two that name
  // the algorithm, and puts the re-encoded line back between the untouched lines.
  auto swap_algorithm = [&](std::string text) {
    auto start = text.find('\n') + 1;
    auto line = *decode_base64(text.substr(start, text.find('\n', start) - start));
    line[1] = 'x';
    return text.substr(0, start) + base64(line) + text.substr(text.find('\n', start));
  };

  struct Case {
    std::string label, key, signature, error;
  };
  // Base64 must be strictly padded and must decode to UTF-8 text. Cutting at the newline before
  // the final one drops the last line and leaves three. An empty key decodes to empty text and
  // fails on its lines, while %%%% fails as Base64.
  const Case cases[] = {
      {"another key", key, stranger.sign_base64(bytes_of(data)),
       "the signature was made with another key than the updater key"},
      {"trusted comment changed", key, base64(retitled), "the trusted comment doesn't match its signature"},
      {"not base64", key, "not base64!", "the signature is not valid Base64 text"},
      {"base64 without padding", key, base64(good).substr(0, base64(good).size() - 1),
       "the signature is not valid Base64 text"},
      {"not utf-8", key, base64("\xff\xfe"), "the signature is not valid Base64 text"},
      {"three lines", key, base64(good.substr(0, good.rfind('\n', good.size() - 2))),
       "invalid signature: expected four lines with an untrusted and a trusted comment"},
      {"unknown algorithm", key, base64(swap_algorithm(good)), "invalid signature: unsupported algorithm"},
      {"empty key", "", signer.sign_base64(bytes_of(data)), "invalid public key: expected a comment line and a key line"},
      {"key not base64", "%%%%", signer.sign_base64(bytes_of(data)), "the updater public key is not valid Base64 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto verified = verify_minisign_base64(c.key, c.signature, bytes_of(data));
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().message, c.error);
  }

  // The signer can make both forms, so both of the verifier's paths are checked against a freshly
  // made key.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "pre-hashed" : "legacy");
    EXPECT_TRUE(verify_minisign_base64(key, signer.sign_base64(bytes_of(data), "c", prehashed), bytes_of(data)));
  }
}

}  // namespace
}  // namespace orvane
