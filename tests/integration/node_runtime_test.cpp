/*
 * Integration tests for ensure_node_runtime. Each test builds a gzip tar archive with the system
 * tar command and serves it from a local UpstreamServer held by Site. options_for points
 * LocalStagesOptions at that server, with a sha256 checksum for the archive. Each test then runs
 * the stage through LocalStagesFixture and checks the returned bin path, the requests the server
 * saw and what is left on disk. The cases cover a first install, reuse of an installed runtime,
 * replacement of a broken one, a checksum mismatch, an HTTP error, an archive without the expected
 * top directory and an archive whose entries climb out of the target.
 */
#include "support/local_stages_fixture.hpp"
#include "support/upstream_server.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>

namespace orvane {
namespace {

using testing::LocalStagesFixture;
using testing::UpstreamServer;

// The archive builders, the expected bin path and the expected request target all hard-code
// node-v0.0.1-linux-x64, so changing this version means changing those strings too.
constexpr std::string_view kVersion = "v0.0.1";

// Writes two lowercase hex characters per digest byte, high nibble first, so byte 0xA3 becomes
// "a3" and a SHA-256 digest becomes 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

// A tiny runtime archive made with tar: node-v0.0.1-linux-x64/bin/node (executable) and bin/npm, a symbolic
// link into lib as in the real archive.
std::string runtime_archive(const testing::TempDir& scratch) {
  const auto top = scratch.path() / "tree/node-v0.0.1-linux-x64";
  scratch.write("tree/node-v0.0.1-linux-x64/bin/node", "#!/bin/sh\necho node\n");
  // owner_all gives the owner read, write and execute, so the later owner_exec check shows that
  // the unpack kept the mode.
  std::filesystem::permissions(top / "bin/node", std::filesystem::perms::owner_all);
  scratch.write("tree/node-v0.0.1-linux-x64/lib/node_modules/npm/bin/npm-cli.js", "// npm\n");
  // The link target is relative to bin, so removing lib leaves bin/npm dangling; the first test
  // relies on this to simulate a broken runtime.
  std::filesystem::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", top / "bin/npm");
  const auto archive = scratch.path() / "node.tar.gz";
  auto command = "tar -czf '" + archive.string() + "' -C '" + (scratch.path() / "tree").string() + "' node-v0.0.1-linux-x64";
  // An empty string signals that tar failed; callers assert the result is non-empty before using
  // it.
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream file(archive, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

struct Site {
  std::string body;
  int status = 200;
  // The handler reads body and status through this when each request arrives, so tests may set
  // them after the Site is built. Every request gets the same reply, and the connection is then
  // closed.
  UpstreamServer server{[this](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
    connection.write(UpstreamServer::answer(status, "Content-Type: application/gzip\r\n", body));
    connection.close();
  }};
};

// dist is the server origin plus "/dist", and the stage is expected to append
// "/v0.0.1/node-v0.0.1-linux-x64.tar.gz" to it.
LocalStagesOptions options_for(const Site& site, std::string checksum) {
  return LocalStagesOptions{.node = NodeRelease{.version = std::string(kVersion),
                                                .sha256 = std::move(checksum),
                                                .dist = site.server.origin() + "/dist"}};
}

TEST(NodeRuntime, DownloadsVerifiesAndUnpacksOnce) {
  testing::TempDir scratch;
  Site site;
  site.body = runtime_archive(scratch);
  ASSERT_FALSE(site.body.empty());
  LocalStagesFixture fixture(options_for(site, sha256_hex(site.body)));
  // Left over from an interrupted run.
  fixture.temp.write("data/runtime/.tmp-node/node-v0.0.1-linux-x64/stale", "x");

  auto bin = fixture.run(fixture.stages->ensure_node_runtime(fixture.job(), fixture.data));
  ASSERT_TRUE(bin) << bin.error().message;
  EXPECT_EQ(*bin, fixture.data / "runtime/node-v0.0.1-linux-x64/bin");
  EXPECT_EQ(site.server.requests().at(0).target(), "/dist/v0.0.1/node-v0.0.1-linux-x64.tar.gz");
  auto permissions = std::filesystem::status(*bin / "node").permissions();
  EXPECT_NE(permissions & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  EXPECT_TRUE(std::filesystem::is_symlink(*bin / "npm"));
  EXPECT_TRUE(std::filesystem::exists(*bin / "npm"));
  EXPECT_FALSE(std::filesystem::exists(fixture.data / "runtime/.tmp-node"));
  EXPECT_FALSE(std::filesystem::exists(fixture.data / "runtime/node-v0.0.1-linux-x64/stale"));

  // Present: no second request.
  ASSERT_TRUE(fixture.run(fixture.stages->ensure_node_runtime(fixture.job(), fixture.data)));
  // The second call finds the runtime installed, so the count stays at 1.
  EXPECT_EQ(site.server.requests().size(), 1u);

  // A dangling npm means a broken runtime: downloaded and replaced.
  std::filesystem::remove_all(fixture.data / "runtime/node-v0.0.1-linux-x64/lib");
  ASSERT_TRUE(fixture.run(fixture.stages->ensure_node_runtime(fixture.job(), fixture.data)));
  // The dangling npm link triggered a fresh download, which is the second request.
  EXPECT_EQ(site.server.requests().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(*bin / "npm"));
}

TEST(NodeRuntime, RefusesWhatItCannotTrustWithNothingOnDisk) {
  testing::TempDir scratch;
  const auto good = runtime_archive(scratch);
  ASSERT_FALSE(good.empty());
  auto tampered = good;
  // Flipping the low bit of the middle byte keeps the size but changes the digest.
  tampered[tampered.size() / 2] ^= 0x01;

  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"one changed byte", tampered, 200, "The Node.js download didn't match its checksum; refusing it."},
      {"not found", "missing", 404, "The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.body = c.body;
    site.status = c.status;
    // The checksum is always that of the good archive, so the tampered body fails verification,
    // while the 404 case expects the HTTP error text instead.
    LocalStagesFixture fixture(options_for(site, sha256_hex(good)));
    auto bin = fixture.run(fixture.stages->ensure_node_runtime(fixture.job(), fixture.data));
    ASSERT_FALSE(bin);
    EXPECT_EQ(bin.error().message, c.message);
    // On either failure, no runtime directory may be created at all.
    EXPECT_FALSE(std::filesystem::exists(fixture.data / "runtime"));
  }
}

TEST(NodeRuntime, AnArchiveWithoutTheRuntimeDirectoryFails) {
  testing::TempDir scratch;
  scratch.write("tree/other/file", "x");
  const auto archive = scratch.path() / "other.tar.gz";
  ASSERT_EQ(std::system(("tar -czf '" + archive.string() + "' -C '" + (scratch.path() / "tree").string() + "' other").c_str()), 0);
  std::ifstream file(archive, std::ios::binary);
  Site site;
  site.body.assign(std::istreambuf_iterator<char>(file), {});
  LocalStagesFixture fixture(options_for(site, sha256_hex(site.body)));
  auto bin = fixture.run(fixture.stages->ensure_node_runtime(fixture.job(), fixture.data));
  ASSERT_FALSE(bin);
  // The archive unpacks, but the expected top directory is missing, so the error is the system
  // text for a missing path.
  EXPECT_EQ(bin.error().message, "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(fixture.data / "runtime/node-v0.0.1-linux-x64"));
}

// An entry that climbs out of the scratch directory fails the unpack; nothing lands beside it or in place.
TEST(NodeRuntime, AnArchiveWithEntriesEscapingTheTargetIsRefused) {
  testing::TempDir scratch;
  scratch.write("tree/node-v0.0.1-linux-x64/bin/node", "#!/bin/sh\n");
  scratch.write("tree/evil", "x");
  const auto archive = scratch.path() / "evil.tar.gz";
  // With -P, tar keeps the leading ../ that --transform adds to the evil entry, and 2>/dev/null
  // hides tar's warnings about it.
  ASSERT_EQ(std::system(("tar -czPf '" + archive.string() + "' -C '" + (scratch.path() / "tree").string() +
                         "' --transform 's,^evil,../evil,' node-v0.0.1-linux-x64 evil 2>/dev/null").c_str()),
            0);
  std::ifstream file(archive, std::ios::binary);
  Site site;
  site.body.assign(std::istreambuf_iterator<char>(file), {});
  LocalStagesFixture fixture(options_for(site, sha256_hex(site.body)));
  auto bin = fixture.run(fixture.stages->ensure_node_runtime(fixture.job(), fixture.data));
  ASSERT_FALSE(bin);
  // The exact text comes from the unpacker, so only a non-empty message is required.
  EXPECT_FALSE(bin.error().message.empty());
  EXPECT_FALSE(std::filesystem::exists(fixture.data / "runtime/evil"));
  EXPECT_FALSE(std::filesystem::exists(fixture.data / "runtime/node-v0.0.1-linux-x64"));
}

}  // namespace
}  // namespace orvane
