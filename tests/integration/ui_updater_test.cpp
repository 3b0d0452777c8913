/*
 * Checks the UI updater end to end against a local feed server: check_ui_update fetches ui.json
 * under the feed path, weighs its build and minAppVersion against the UiState, downloads and
 * verifies the signed archive, and install_ui_build unpacks it into a numbered directory under ui
 * that is then offered as the waiting build. The fixture serves per-path handlers that tests
 * replace at will, signs archives with its own key and fills in the options each check needs.
 * Failures, oversized or slow answers and file system refusals must offer nothing and leave no
 * build directory.
 */
#include "base/embedded_bundle.hpp"
#include "support/fake_app.hpp"
#include "support/minisign_signer.hpp"
#include "support/tar_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_directory.hpp"
#include "support/upstream_server.hpp"
#include "updates/ui_updater.hpp"
#include "updates/update_status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::TarBuilder;
using testing::UpstreamServer;

// The embedded build number given to UiState; an offer equal to it is not taken.
constexpr std::uint64_t kEmbedded = 100;

// Each archive carries ui-version.json with the given build, an assets file and, unless switched
// off, index.html; the updater compares these with the manifest.
std::string bundle_archive(std::uint64_t build, bool with_index = true) {
  TarBuilder tar;
  tar.file("ui-version.json", R"({"build":)" + std::to_string(build) + R"(,"appVersion":"0.6.8"})");
  if (with_index) tar.file("index.html", "<p>build " + std::to_string(build) + "</p>");
  tar.file("assets/app.js", "console.log(1)");
  auto bytes = tar.gzip();
  return std::string(bytes.begin(), bytes.end());
}

std::string names_in(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overload lists a missing directory as empty instead of throwing, so an absent
  // ui directory gives the empty string.
  for (const auto& entry : fs::directory_iterator(directory, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::string text;
  // Each name is followed by one space, so a single build reads "300 ".
  for (const auto& name : names) text += name + " ";
  return text;
}

// The feed: each path answers what the test put there, or 404.
class UiUpdaterTest : public ::testing::Test {
 protected:
  using Handler = std::function<void(UpstreamServer::Connection&)>;

  // Replacing a handler under the lock lets a test change what a path answers while the feed
  // thread is serving.
  void serve(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  void serve(const std::string& path, int status, std::string body) {
    serve(path, [status, body](UpstreamServer::Connection& connection) {
      connection.write(UpstreamServer::answer(status, "", body));
    });
  }
  // Puts a manifest for the build at /feed/ui.json pointing at /bundle.tar.gz on the same server,
  // signed with the fixture's key unless a signature is given, and serves the archive there.
  void offer(std::uint64_t build, const std::string& archive, std::string min_app = "0.6.8",
             std::optional<std::string> signature = std::nullopt) {
    serve("/feed/ui.json", 200,
          R"({"build":)" + std::to_string(build) + R"(,"url":")" + feed_.origin() + R"(/bundle.tar.gz","signature":")" +
              signature.value_or(signer_.sign_base64(bytes_of(archive))) + R"(","minAppVersion":")" + min_app + "\"}");
    serve("/bundle.tar.gz", 200, archive);
  }

  Result<void> check(UiUpdateOptions options = {}) {
    // An empty key means the fixture's own key, the app version is fixed at 0.6.8, and the default
    // request timeout is cut to 5 s while any other value passed in is kept.
    if (options.public_key_base64.empty()) options.public_key_base64 = signer_.public_key_base64();
    options.app_version = "0.6.8";
    if (options.request_timeout == kUiRequestTimeout) options.request_timeout = 5s;
    // Runs the coroutine on the fake app's executor and blocks on the future, so each check
    // finishes before the test looks at state or files.
    return boost::asio::co_spawn(app_.runtime().executor(), check_ui_update(feed_.origin() + "/feed", state_, options),
                                 boost::asio::use_future)
        .get();
  }
  bool bundle_requested() const {
    for (const auto& request : feed_.requests()) {
      if (request.target() == "/bundle.tar.gz") return true;
    }
    return false;
  }
  fs::path ui() const { return data_.path() / "ui"; }

  testing::MinisignSigner signer_;
  testing::TempDir data_;
  BundleImage image_ = *BundleImage::compress(std::vector<BundleImage::File>{});
  testing::FakeApp app_{image_.bundle()};
  // A ui directory, embedded build 100 and no active build; tests needing other values replace it.
  std::shared_ptr<UiState> state_ = std::make_shared<UiState>(app_, data_.path() / "ui", kEmbedded, std::nullopt);
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  // Declared last, so it is built after the mutex and handlers it reads and destroyed before them;
  // the handler is copied under the lock and run outside it, so a slow handler never blocks serve.
  UpstreamServer feed_{[this](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (auto found = handlers_.find(request.target()); found != handlers_.end()) handler = found->second;
    }
    if (handler) {
      handler(connection);
    } else {
      connection.write(UpstreamServer::answer(404, "", ""));
    }
  }};
};

TEST_F(UiUpdaterTest, InstallsANewerBuildAndOffersIt) {
  offer(300, bundle_archive(300));
  auto result = check();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The new build is offered as waiting rather than switched in, in its own directory named by its
  // number.
  EXPECT_EQ(update_snapshot(*state_).ui, 300u);
  EXPECT_EQ(state_->update_status().waiting_build(), (UiBuild{ui() / "300", 300}));
  EXPECT_EQ(names_in(ui()), "300 ");
  EXPECT_EQ(names_in(ui() / "300"), "assets index.html ui-version.json ");
  auto manifest_request = feed_.requests().front();
  // The manifest is requested without cached copies.
  EXPECT_EQ(manifest_request.header("cache-control"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(manifest_request.header("accept"), std::vector<std::string>{"*/*"});

  // A newer build replaces the waiting one, whose directory goes; the legacy signature form verifies too.
  auto archive = bundle_archive(400);
  // minAppVersion 0.6.8-rc.1 is a pre-release below 0.6.8, so this app version qualifies.
  offer(400, archive, "0.6.8-rc.1", signer_.sign_base64(bytes_of(archive), "legacy", false));
  ASSERT_TRUE(check().has_value());
  EXPECT_EQ(update_snapshot(*state_).ui, 400u);
  // The replaced waiting directory may still be present when check returns, so this waits up to
  // 100 × 10 ms for it to go.
  for (int i = 0; i < 100 && fs::exists(ui() / "300"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(names_in(ui()), "400 ");
}

// Offers that are not taken: nothing is downloaded and nothing is said.
TEST_F(UiUpdaterTest, LeavesAloneWhatIsNotNewerOrNotForThisVersion) {
  // Active 250 and waiting 260: an offer must be newer than the embedded, active and waiting
  // builds alike.
  state_->set_active_build(UiBuild{ui() / "250", 250});
  state_->update_status().offer_ui_build(UiBuild{ui() / "260", 260});
  struct Case {
    std::uint64_t build;
    std::string min_app;
  };
  // 100 equals the embedded build, 250 the active one and 260 the waiting one; 300 asks for 0.7.0
  // or 0.6.9-rc.1, both above 0.6.8, since a pre-release of 0.6.9 still ranks above 0.6.8.
  for (auto c : {Case{100, "0.6.8"}, Case{250, "0.6.8"}, Case{260, "0.6.8"}, Case{300, "0.7.0"}, Case{300, "0.6.9-rc.1"}}) {
    SCOPED_TRACE(std::to_string(c.build) + " " + c.min_app);
    offer(c.build, bundle_archive(c.build), c.min_app);
    auto result = check();
    EXPECT_TRUE(result.has_value()) << result.error().message;
    EXPECT_FALSE(bundle_requested());
    EXPECT_EQ(update_snapshot(*state_).ui, 260u);
  }
  // Nothing was installed, so the ui directory was never created.
  EXPECT_FALSE(fs::exists(ui()));
}

// Every failure ends the check with its own text, leaves the status alone and writes no build directory.
TEST_F(UiUpdaterTest, EachFailureHasItsTextAndChangesNothing) {
  testing::MinisignSigner stranger;
  const auto good = bundle_archive(300);
  auto manifest = [&](std::string fields) { return "{" + fields + "}"; };
  const auto url = feed_.origin() + "/bundle.tar.gz";
  const auto signature = signer_.sign_base64(bytes_of(good));
  const auto fields = R"("url":")" + url + R"(","signature":")" + signature + R"(","minAppVersion":"0.6.8")";
  // Signs with the trusted comment timestamp:1 and then edits it to timestamp:2, both 11
  // characters, so only the comment no longer matches its signature.
  auto retitled = signer_.sign(bytes_of(good), "timestamp:1");
  retitled.replace(retitled.find("timestamp:1"), 11, "timestamp:2");

  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string error;
    bool downloads;
  };
  // downloads says whether the case must reach /bundle.tar.gz: manifest, field and URL faults stop
  // before any download, size, signature and content faults after it.
  const Case cases[] = {
      {"manifest missing", [&] { serve("/feed/ui.json", 404, ""); }, "HTTP status 404 for " + feed_.origin() + "/feed/ui.json", false},
      {"manifest server error", [&] { serve("/feed/ui.json", 503, "busy"); }, "HTTP status 503 for " + feed_.origin() + "/feed/ui.json", false},
      {"repeated field", [&] { serve("/feed/ui.json", 200, manifest(R"("build":300,"build":301,)" + fields)); },
       "invalid UI manifest: duplicate field \"build\"", false},
      {"missing field", [&] { serve("/feed/ui.json", 200, manifest(R"("build":300,"url":")" + url + "\"")); },
       "invalid UI manifest: missing field \"signature\"", false},
      {"negative build", [&] { serve("/feed/ui.json", 200, manifest(R"("build":-3,)" + fields)); },
       "invalid UI manifest: \"build\" is not an unsigned 64-bit integer", false},
      {"minAppVersion not a version", [&] { offer(300, good, "0.6"); },
       "invalid semantic version \"0.6\": expected MAJOR.MINOR.PATCH", false},
      {"ftp", [&] { serve("/feed/ui.json", 200, manifest(R"("build":300,"url":"ftp://127.0.0.1/b.tar.gz","signature":"x","minAppVersion":"0.6.8")")); },
       "refusing a UI bundle that isn't https: ftp://127.0.0.1/b.tar.gz", false},
      {"http elsewhere", [&] { serve("/feed/ui.json", 200, manifest(R"("build":300,"url":"http://example.com/b.tar.gz","signature":"x","minAppVersion":"0.6.8")")); },
       "refusing a UI bundle that isn't https: http://example.com/b.tar.gz", false},
      {"bundle missing", [&] { offer(300, good); serve("/bundle.tar.gz", 500, ""); }, "HTTP status 500 for " + url, true},
      {"announced too large", [&] {
         offer(300, good);
         // Only the head: reading the body would wait for the time limit instead of failing at once.
         serve("/bundle.tar.gz", [](UpstreamServer::Connection& connection) {
           // A length declared above the default limit fails from the head alone, without any body
           // read.
           connection.write("HTTP/1.1 200 OK\r\nContent-Length: 209715201\r\n\r\n");
           // Holds the connection until the client closes it, so the server never ends the
           // exchange first.
           connection.wait_closed(10s);
         });
       }, "UI bundle too large", true},
      {"another key", [&] { offer(300, good, "0.6.8", stranger.sign_base64(bytes_of(good))); },
       "the signature was made with another key than the updater key", true},
      {"trusted comment changed", [&] { offer(300, good, "0.6.8", testing::base64(retitled)); },
       "the trusted comment doesn't match its signature", true},
      {"archive for another build", [&] { offer(300, bundle_archive(301)); }, "UI bundle doesn't match its manifest", true},
      {"archive without index.html", [&] { offer(300, bundle_archive(300, false)); }, "UI bundle doesn't match its manifest", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty handler map, so every path it does not serve answers 404.
    handlers_.clear();
    c.arrange();
    // Only requests made by this case count when looking for the download.
    auto before = feed_.requests().size();
    auto result = check();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
    auto requests = feed_.requests();
    bool downloaded = false;
    for (auto i = before; i < requests.size(); ++i) downloaded |= requests[i].target() == "/bundle.tar.gz";
    EXPECT_EQ(downloaded, c.downloads);
    EXPECT_EQ(update_snapshot(*state_).ui, std::nullopt);
    EXPECT_EQ(names_in(ui()), "") << "neither a build nor an unpack area is left";
  }
}

// An archive that verifies but cannot be installed: the check fails with the reason and offers nothing, no build
// directory appears and nothing lands outside the unpack area, which alone may stay until the next installation of
// that build removes it.
TEST_F(UiUpdaterTest, AnArchiveThatCannotBeInstalledLeavesAtMostItsUnpackArea) {
  auto gzip = [](const TarBuilder& tar) {
    auto bytes = tar.gzip();
    return std::string(bytes.begin(), bytes.end());
  };
  // A minimal ui-version.json holding just the build, used where the fault lies in another entry.
  const auto version = R"({"build":300})";
  struct Case {
    std::string label;
    std::string archive;
    std::string error;
  };
  // Each fault is found while unpacking: a body that is not gzip, a missing or broken
  // ui-version.json, an entry path with .. and a symbolic link.
  const Case cases[] = {
      {"not gzip", "index.html and nothing else", "Unrecognized archive format"},
      {"no ui-version.json", gzip(TarBuilder().file("index.html", "x")),
       "the UI bundle's ui-version.json can't be read: not a regular file"},
      {"ui-version.json not JSON", gzip(TarBuilder().file("ui-version.json", "{build").file("index.html", "x")),
       "the UI bundle's ui-version.json is invalid"},
      {"entry outside", gzip(TarBuilder().file("ui-version.json", version).file("../escaped.txt", "x")),
       "archive entry ../escaped.txt has a path that leaves the target"},
      {"link inside", gzip(TarBuilder().file("ui-version.json", version).symlink("assets", ".")),
       "archive entry assets is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    offer(300, c.archive);
    auto result = check();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(update_snapshot(*state_).ui, std::nullopt);
    auto left = names_in(ui());
    // Only the build's unpack area, .tmp-300, may remain; no 300 directory is created.
    EXPECT_TRUE(left == "" || left == ".tmp-300 ") << left;
    // The ../ entry would land in the data directory, one level above ui.
    EXPECT_FALSE(fs::exists(data_.path() / "escaped.txt"));
  }
  // A good archive for the same build afterwards installs and clears any leftover .tmp-300.
  offer(300, bundle_archive(300));
  ASSERT_TRUE(check().has_value());
  EXPECT_EQ(names_in(ui()), "300 ");
}

// Without a data directory there is nowhere to keep a build: the check does not even ask the feed.
TEST_F(UiUpdaterTest, WithoutAUiDirectoryNothingIsAsked) {
  state_ = std::make_shared<UiState>(app_, std::nullopt, kEmbedded, std::nullopt);
  offer(300, bundle_archive(300));
  auto result = check();
  EXPECT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(feed_.requests().empty());
  EXPECT_EQ(update_snapshot(*state_).ui, std::nullopt);
}

TEST_F(UiUpdaterTest, BoundsBodiesWithoutLengthAndSlowFeeds) {
  // An archive of exactly the limit passes; one byte more does not.
  auto archive = bundle_archive(300);
  offer(300, archive);
  // The limit is compared with the bytes received: one under the archive size fails, the exact
  // size passes.
  auto over = check({.max_bundle_bytes = archive.size() - 1});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "UI bundle too large");
  auto exact = check({.max_bundle_bytes = archive.size()});
  EXPECT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(update_snapshot(*state_).ui, 300u);

  // A fresh state with 300 active, so 400 is newer and the check gets as far as the download
  // again.
  state_ = std::make_shared<UiState>(app_, data_.path() / "ui", kEmbedded, UiBuild{ui() / "300", 300});
  offer(400, bundle_archive(400));
  serve("/bundle.tar.gz", [](UpstreamServer::Connection& connection) {
    connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk size 400 is hexadecimal for 1024, matching each chunk's bytes; 64 chunks give 65536
    // bytes, past the 10000 limit, and the loop stops once a write fails after the client hangs
    // up.
    for (int i = 0; i < 64 && connection.write("400\r\n" + std::string(1024, 'x') + "\r\n"); ++i) {}
    connection.write("0\r\n\r\n");
  });
  auto result = check({.max_bundle_bytes = 10000});
  ASSERT_FALSE(result.has_value());
  // The last request was the download, so the limit was hit while reading the chunked body, not
  // the manifest.
  EXPECT_EQ(feed_.requests().back().target(), "/bundle.tar.gz");
  EXPECT_EQ(result.error().message, "UI bundle too large");

  // One byte a second: the request's time limit ends it.
  serve("/feed/ui.json", [](UpstreamServer::Connection& connection) {
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    // The body promises 100 bytes but at most five arrive, one a second.
    for (int i = 0; i < 5 && connection.write("{"); ++i) std::this_thread::sleep_for(1s);
  });
  auto started = std::chrono::steady_clock::now();
  auto slow = check({.request_timeout = 2s});
  ASSERT_FALSE(slow.has_value());
  // A 2 s request timeout must end the check well before 4 s, long before the body could finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(update_snapshot(*state_).ui, std::nullopt);
}

TEST(InstallUiBuild, CleansUpEverythingButTheNewAndTheBuildsInUse) {
  testing::TempDir data;
  auto ui = data.path() / "ui";
  // Numbered builds, a +150 name, a leftover unpack area, a plain-named directory and, below, a
  // plain file show what the cleanup removes.
  for (auto name : {"100", "+150", "200", "250", ".tmp-150", "notes", "300"}) fs::create_directories(ui / name);
  data.write("ui/readme.txt", "kept");
  data.write("ui/300/stale.js", "from an earlier attempt");
  auto archive = TarBuilder()
                     .file("ui-version.json", R"({"build":300})")
                     .file("index.html", "new")
                     .gzip();
  // 200 is active and 250 waits when the cleanup runs.
  auto installed = install_ui_build(ui, archive, 300, [] { return std::vector<std::uint64_t>{250, 200}; });
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(*installed, ui / "300");
  // 100, +150 and .tmp-150 are removed, 200 and 250 stay as in use, and notes and readme.txt are
  // kept.
  EXPECT_EQ(names_in(ui), "200 250 300 notes readme.txt ");
  EXPECT_EQ(names_in(ui / "300"), "index.html ui-version.json ") << "an existing directory of the number is replaced";

  // A failed unpack leaves its area behind for the next installation to remove.
  auto broken = install_ui_build(ui, bytes_of("not an archive"), 400, [] { return std::vector<std::uint64_t>{}; });
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(fs::exists(ui / ".tmp-400"));
  ASSERT_TRUE(install_ui_build(ui, archive, 300, [] { return std::vector<std::uint64_t>{}; }).has_value());
  // The next installation removes .tmp-400 and, with nothing in use, 200 and 250 as well.
  EXPECT_EQ(names_in(ui), "300 notes readme.txt ");
}

// What the file system refuses: a rename that fails ends the installation with the system's reason and leaves the
// unpack area and every build as they were; a stale build that the cleanup cannot remove is simply left.
TEST(InstallUiBuild, ARefusedRenameKeepsTheUnpackAreaAndARefusedCleanupIsIgnored) {
  testing::TempDir data;
  auto ui = data.path() / "ui";
  data.write("ui/300/kept.js", "an earlier copy that can't be removed");
  data.write("ui/200/index.html", "a stale build that can't be removed");
  auto archive = TarBuilder().file("ui-version.json", R"({"build":300})").file("index.html", "new").gzip();
  auto nothing_in_use = [] { return std::vector<std::uint64_t>{}; };
  {
    testing::UnwritableDirectory locked(ui / "300");
    // Skips rather than fails when the helper cannot lock the directory.
    if (!locked.holds()) GTEST_SKIP() << "cannot make a directory unwritable here";
    auto refused = install_ui_build(ui, archive, 300, nothing_in_use);
    ASSERT_FALSE(refused.has_value());
    // Root meets the immutable attribute, anyone else a directory they cannot empty.
    EXPECT_TRUE(refused.error().message == "Operation not permitted" ||
                refused.error().message == "Directory not empty")
        << refused.error().message;
    // The failure comes before cleanup, so 200 is still present and both the unpacked .tmp-300 and
    // the old 300 with kept.js stay.
    EXPECT_EQ(names_in(ui), ".tmp-300 200 300 ");
    EXPECT_EQ(names_in(ui / ".tmp-300"), "index.html ui-version.json ");
    EXPECT_EQ(names_in(ui / "300"), "kept.js ");
  }
  // With 300 now free the install succeeds and clears .tmp-300, and the locked 200 is the only
  // stale build that survives.
  testing::UnwritableDirectory locked(ui / "200");
  auto installed = install_ui_build(ui, archive, 300, nothing_in_use);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(names_in(ui), "200 300 ");
  EXPECT_EQ(names_in(ui / "200"), "index.html ");
  EXPECT_EQ(names_in(ui / "300"), "index.html ui-version.json ");
}

}  // namespace
}  // namespace orvane
