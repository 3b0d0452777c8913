// The minisign reader, over the public-key and signature files the update feed and the settings carry. Any text
// gives a parsed value or an error, never a crash; and when a signature does verify (the seeds hold genuine
// ones), changing a single byte of the data makes it fail.

#include "fuzz_check.hpp"
#include "platform/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

using orvane::fuzz::check;

namespace {

// tests/fixtures/updater_dev.pub: the key the development feed signs with.
constexpr std::string_view kDevelopmentKey =
    "untrusted comment: minisign public key A8866B9AF40748A9\n"
    "RWSpSAf0mmuGqE9ATK4EHhB1HIorSdOMfRQiKEhVZ8G4l5Hdwwid/hJ4\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  (void)orvane::MinisignPublicKey::parse(input);
  (void)orvane::decode_base64(input);

  // The input up to the first NUL is a signature file, the rest the signed data.
  auto split = input.find('\0');
  auto signature_text = input.substr(0, split);
  auto signed_data = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
  auto signature = orvane::MinisignSignature::parse(signature_text);
  if (!signature) return 0;
  check(signature->trusted_comment.find('\n') == std::string::npos, "a trusted comment is one line");

  static const auto key = orvane::MinisignPublicKey::parse(kDevelopmentKey);
  check(key.has_value(), "the development key reads");
  std::string bytes(signed_data);
  auto as_bytes = [&] { return std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()); };
  if (orvane::minisign_verify(*key, *signature, as_bytes()) && !bytes.empty()) {
    bytes[bytes.size() / 2] ^= 0x01;
    check(!orvane::minisign_verify(*key, *signature, as_bytes()), "a changed byte breaks a valid signature");
  }
  return 0;
}
