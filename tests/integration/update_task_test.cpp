/*
 * Integration tests for the background update task, run against a local HTTP server that answers
 * from a table of replies keyed by path. They check what the task prints to standard error, the
 * update status it records, and what happens to a fake installation tree in a temporary directory.
 * The fixture seeds a portable 0.6.8 tree, `release` publishes a signed feed document and its
 * package, and `options` points the task at that tree and the test's key. Tests either run the
 * whole task through `launch` or run one `check_app_update` on the runtime's executor and block on
 * its future. The server handler reads the reply table under the mutex, so tests can change
 * replies while the task runs.
 */
#include "base/embedded_bundle.hpp"
#include "support/fake_app.hpp"
#include "support/minisign_signer.hpp"
#include "support/tar_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_directory.hpp"
#include "support/upstream_server.hpp"
#include "updates/update_status.hpp"
#include "updates/update_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::TarBuilder;
using testing::UpstreamServer;

std::string as_text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds a gzipped tar with an `orvane-<version>/` directory holding an executable script that
// echoes the version, a bridge script and an empty `.orvane-portable` marker; for "0.6.9" the
// script body is `echo 0.6.9`.
std::string portable_package(const std::string& version) {
  return as_text(TarBuilder()
                     .directory("orvane-" + version + "/")
                     .file("orvane-" + version + "/orvane", "#!/bin/sh\necho " + version + "\n", 0755)
                     .file("orvane-" + version + "/orvane-bridge.js", "// bridge " + version)
                     .file("orvane-" + version + "/.orvane-portable", "")
                     .gzip());
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateTaskTest : public ::testing::Test {
 protected:
  // Every test starts from a 0.6.8 tree that is marked portable, and its script is made runnable
  // by the owner.
  void SetUp() override {
    data_.write("install/orvane-0.6.8/orvane", "#!/bin/sh\necho 0.6.8\n");
    data_.write("install/orvane-0.6.8/.orvane-portable", "");
    fs::permissions(executable(), fs::perms::owner_all);
  }

  fs::path executable() const { return data_.path() / "install/orvane-0.6.8/orvane"; }

  // A later call for the same path replaces the earlier reply; the lock is needed because the
  // server thread reads the table concurrently.
  void serve(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, std::move(body)};
  }
  // Publishes /feed/latest.json with one linux-x86_64 entry whose URL points back at this server,
  // along with the package itself. With no signature given, the package is signed with the
  // fixture's own key so that it verifies; passing one lets a test supply a foreign signature.
  void release(const std::string& version, const std::string& package, std::optional<std::string> signature = {}) {
    serve("/feed/latest.json", 200,
          R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" + feed_.origin() +
              R"(/orvane.tar.gz","signature":")" + signature.value_or(signer_.sign_base64(bytes_of(package))) +
              R"("}}})");
    serve("/orvane.tar.gz", 200, package);
  }

  // The app and UI checks share the key and the current version 0.6.8. Loopback HTTP is allowed
  // because the feed is plain HTTP on this machine, and `pause` sets the gap between cycles, as
  // the 700 ms wait in the install test relies on.
  UpdateTaskOptions options(std::chrono::milliseconds launch_limit = 5s) {
    UpdateTaskOptions options;
    options.launch_limit = launch_limit;
    options.pause = 200ms;
    options.app.public_key_base64 = options.ui.public_key_base64 = signer_.public_key_base64();
    options.app.app_version = options.ui.app_version = "0.6.8";
    options.app.executable = executable();
    options.app.allow_loopback_http = true;
    return options;
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> result;
    for (const auto& request : feed_.requests()) result.push_back(request.target());
    return result;
  }
  // Counts how many requests the server has received for exactly this target.
  std::size_t count(const std::string& target) const { return std::ranges::count(targets(), target); }

  // Starts the task and waits until the launch check is over; returns what it wrote to standard error by then.
  std::string launch(std::string feed, UpdateTaskOptions task_options) {
    ::testing::internal::CaptureStderr();
    spawn_update_task(std::move(feed), state_, std::move(task_options));
    // Polls every 10 ms, up to 1000 times, so standard error is captured after at most about 10 s
    // even if the task never leaves the checking state.
    for (int i = 0; i < 1000 && state_->update_status().checking(); ++i) std::this_thread::sleep_for(10ms);
    return ::testing::internal::GetCapturedStderr();
  }

  testing::MinisignSigner signer_;
  testing::TempDir data_;
  // The image is declared before `app_` because FakeApp keeps a reference to its bundle.
  BundleImage image_ = *BundleImage::compress(std::vector<BundleImage::File>{});
  testing::FakeApp app_{image_.bundle()};
  std::shared_ptr<UiState> state_ = std::make_shared<UiState>(app_, data_.path() / "ui", 100, std::nullopt);
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::atomic<bool> silent_{false};
  // In silent mode the connection is held open without any answer, so only the client's own limit
  // ends the request. Otherwise a path with no reply gets a 404 with an empty body, and the reply
  // is copied under the lock and written outside it.
  UpstreamServer feed_{[this](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    if (silent_) {
      connection.wait_closed(30s);
      return;
    }
    std::pair<int, std::string> answer{404, ""};
    {
      std::lock_guard lock(mutex_);
      if (auto found = answers_.find(request.target()); found != answers_.end()) answer = found->second;
    }
    connection.write(UpstreamServer::answer(answer.first, "", answer.second));
  }};
};

// With a 500 ms launch limit, `launch` should return after roughly that time (450 ms leaves slack
// for the timer) while the check goes on in the background.
TEST_F(UpdateTaskTest, AFeedThatNeverAnswersIsAbandonedAtTheLimit) {
  silent_ = true;
  auto started = std::chrono::steady_clock::now();
  auto errors = launch(feed_.origin() + "/feed", options(500ms));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(state_->update_status().checking());
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(errors, "orvane: launch update check took too long; continuing in the background\n");
}

TEST_F(UpdateTaskTest, AnUnreachableFeedFailsBothChecksQuickly) {
  // The server is destroyed before the lambda returns, so the port it held is expected to have no
  // listener and connections fail at once.
  auto port = [] {
    UpstreamServer closed{[](const auto&, auto&) {}};
    return closed.port();
  }();
  auto errors = launch("http://127.0.0.1:" + std::to_string(port) + "/feed", options());
  EXPECT_FALSE(state_->update_status().checking());
  EXPECT_TRUE(errors.starts_with("orvane: app update check failed: ")) << errors;
  EXPECT_NE(errors.find("\norvane: UI update check failed: "), std::string::npos) << errors;
  // Exactly two lines: one failure for the app check and one for the UI check.
  EXPECT_EQ(std::ranges::count(errors, '\n'), 2) << errors;
}

TEST_F(UpdateTaskTest, AnApplicationUpdateIsInstalledAndStopsFurtherChecks) {
  // The new tree replaces the old one under the old tree's path, so `executable()` now reads as
  // 0.6.9 and `install` holds a single entry.
  release("0.6.9", portable_package("0.6.9"));
  auto errors = launch(feed_.origin() + "/feed", options());
  EXPECT_EQ(errors, "orvane: installing app update 0.6.9\n");
  EXPECT_EQ(update_snapshot(*state_), (UpdateSnapshot{.checking = false, .ui = std::nullopt, .app = "0.6.9"}));
  EXPECT_EQ(read(executable()), "#!/bin/sh\necho 0.6.9\n");
  EXPECT_EQ(read(executable().parent_path() / "orvane-bridge.js"), "// bridge 0.6.9");
  EXPECT_EQ(std::distance(fs::directory_iterator(data_.path() / "install"), fs::directory_iterator()), 1)
      << "the previous tree is gone";

  // At 200 ms per pause, 700 ms covers several cycles; the feed document is still fetched only
  // once and the UI document never.
  std::this_thread::sleep_for(700ms);  // a few more cycles
  EXPECT_EQ(count("/feed/latest.json"), 1u);
  EXPECT_EQ(count("/feed/ui.json"), 0u);
}

TEST_F(UpdateTaskTest, APackageThatDoesNotVerifyLeavesTheApplicationAndChecksTheUi) {
  testing::MinisignSigner stranger;
  auto package = portable_package("0.6.9");
  // Signed with a key the updater does not know: the install message comes before verification
  // fails, and the failure lets the UI check run, which gets a 404 because ui.json is not served.
  release("0.6.9", package, stranger.sign_base64(bytes_of(package)));
  auto errors = launch(feed_.origin() + "/feed", options());
  EXPECT_EQ(errors,
            "orvane: installing app update 0.6.9\n"
            "orvane: app update check failed: the signature was made with another key than the updater key\n"
            "orvane: UI update check failed: HTTP status 404 for " + feed_.origin() + "/feed/ui.json\n");
  EXPECT_EQ(state_->update_status().app_version(), std::nullopt);
  EXPECT_EQ(read(executable()), "#!/bin/sh\necho 0.6.8\n");
  EXPECT_EQ(count("/feed/ui.json"), 1u);
}

TEST_F(UpdateTaskTest, OnlyAStrictlyGreaterVersionIsInstalled) {
  // Covers an equal, a lower, a pre-release and a build-metadata version of 0.6.8; each iteration
  // publishes a fresh feed before checking.
  for (auto version : {"0.6.8", "0.6.7", "0.6.8-rc.1", "0.6.8+build.2"}) {
    SCOPED_TRACE(version);
    release(version, portable_package(version));
    auto result = boost::asio::co_spawn(app_.runtime().executor(),
                                        check_app_update(feed_.origin() + "/feed", state_, options().app),
                                        boost::asio::use_future)
                      .get();
    // 0.6.8+build.2 orders above 0.6.8 by its build metadata, as the version order here defines.
    bool newer = std::string_view(version) == "0.6.8+build.2";
    // An older or equal version is not an error: every check succeeds, and only the recorded app
    // version tells the cases apart.
    EXPECT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(state_->update_status().app_version().has_value(), newer);
  }
}

// An installation this process may not replace is left to whoever manages it: a clear text before anything is
// downloaded, said once, and the same version is not fetched again in this process.
TEST_F(UpdateTaskTest, AnInstallationThatCannotBeReplacedIsLeftAlone) {
  release("0.6.9", portable_package("0.6.9"));
  const auto tree = executable().parent_path();
  struct Case {
    std::string label;
    std::function<std::unique_ptr<testing::UnwritableDirectory>()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"a system package",
       [&] {
         // Without the marker the tree looks system-managed; there is nothing to lock, so no
         // directory holder is returned.
         fs::remove(tree / ".orvane-portable");
         return nullptr;
       },
       "Orvane 0.6.9 is available. This installation is managed by the system's package manager; update it there "
       "(for example: sudo apt install --only-upgrade orvane)"},
      {"a portable tree this user can't change",
       [&] {
         // Restores the marker that the previous case removed, then makes the parent `install`
         // directory unwritable for as long as the returned holder lives in this iteration.
         data_.write("install/orvane-0.6.8/.orvane-portable", "");
         return std::make_unique<testing::UnwritableDirectory>(tree.parent_path());
       },
       "Orvane 0.6.9 is available, but this user can't change " + tree.string() +
           "; update it the way it was installed, or unpack the new version where you can write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto unwritable = c.arrange();
    // The last case: where the file system has no immutable attribute, root can write anything.
    if (unwritable && !unwritable->holds()) GTEST_SKIP() << "cannot make " << tree.parent_path() << " unwritable here";
    // The server's request log builds up across cases, so requests are counted relative to this
    // point.
    const auto documents_before = count("/feed/latest.json");
    auto app_options = options().app;  // one process: one memory of refused versions
    auto check = [&] {
      return boost::asio::co_spawn(app_.runtime().executor(),
                                   check_app_update(feed_.origin() + "/feed", state_, app_options),
                                   boost::asio::use_future)
          .get();
    };
    // The first check refuses with the expected text and downloads nothing. The second check,
    // sharing the same options, succeeds quietly, yet it still fetches the feed document, which
    // makes two fetches and zero package downloads.
    auto first = check();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, c.error);
    auto second = check();
    EXPECT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(count("/feed/latest.json") - documents_before, 2u);
    EXPECT_EQ(count("/orvane.tar.gz"), 0u);
    EXPECT_EQ(state_->update_status().app_version(), std::nullopt);
    EXPECT_EQ(read(executable()), "#!/bin/sh\necho 0.6.8\n");
  }
}

// The package may take longer than any one request of the updater: it is bound by its progress, not by its
// length. A steady trickle that outlasts the request limit several times over is installed; a body that stops
// arriving is given up with a text that says why, and nothing changes.
TEST_F(UpdateTaskTest, ThePackageDownloadIsBoundByItsProgressNotItsLength) {
  struct Case {
    const char* name;
    std::size_t sent_before_stall;  // the whole package when it never stalls
    bool installed;
  };
  // 64 KiB of pseudo-random bytes keep gzip from shrinking the package much; the fixed seed makes
  // it the same on every run.
  std::string noise(64 * 1024, '\0');
  std::mt19937 random(9);
  for (auto& byte : noise) byte = static_cast<char>(random());
  const auto package = as_text(TarBuilder()
                                   .directory("orvane-0.6.9/")
                                   .file("orvane-0.6.9/orvane", "#!/bin/sh\necho 0.6.9\n", 0755)
                                   .file("orvane-0.6.9/noise.bin", noise)
                                   .file("orvane-0.6.9/.orvane-portable", "")
                                   .gzip());
  // The stalled case comes first: once a version is installed, the updater asks for nothing more.
  const Case cases[] = {
      {"stalled", 200, false},
      {"steady but slow", package.size(), true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    UpstreamServer slow_link{[&](const UpstreamServer::Request&, UpstreamServer::Connection& connection) {
      // The headers announce the full length even in the stalled case, so the client keeps waiting
      // for the rest of the body instead of treating a short body as complete.
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n");
      // About 4 s for the whole package, far above the 1 s limit of a request, at a few KB a second.
      const std::size_t piece = std::max<std::size_t>(package.size() / 16, 1);
      for (std::size_t sent = 0; sent < test.sent_before_stall;) {
        // In the stalled case no more than 200 bytes go out in total, after which the loop ends
        // with the connection still open.
        auto size = std::min({piece, test.sent_before_stall - sent, package.size() - sent});
        // A failed write means the client has gone, so the handler stops.
        if (!connection.write(std::string_view(package).substr(sent, size))) return;
        sent += size;
        std::this_thread::sleep_for(250ms);
      }
      connection.wait_closed(20s);
    }};
    serve("/feed/latest.json", 200,
          R"({"version":"0.6.9","platforms":{"linux-x86_64":{"url":")" + slow_link.origin() +
              R"(/orvane.tar.gz","signature":")" + signer_.sign_base64(bytes_of(package)) + R"("}}})");
    auto app_options = options().app;
    // The 1 s request limit is far below the roughly 4 s transfer. The low-speed rule of 100 B/s
    // over 2 s is met by the trickle of a few KB every 250 ms but not by the stall.
    app_options.request_timeout = 1s;
    app_options.package_low_speed_bytes = 100;
    app_options.package_low_speed_time = 2s;

    auto started = std::chrono::steady_clock::now();
    auto result = boost::asio::co_spawn(app_.runtime().executor(),
                                        check_app_update(feed_.origin() + "/feed", state_, app_options),
                                        boost::asio::use_future)
                      .get();
    auto took = std::chrono::steady_clock::now() - started;
    if (test.installed) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
      // At least 3 s, because the transfer needs about sixteen 250 ms sleeps.
      EXPECT_GE(took, 3s);
      EXPECT_EQ(read(executable()), "#!/bin/sh\necho 0.6.9\n");
      EXPECT_EQ(state_->update_status().app_version(), "0.6.9");
    } else {
      ASSERT_FALSE(result.has_value());
      // `rfind` at position 0 returning 0 is a prefix test on the error message.
      EXPECT_EQ(result.error().message.rfind("Operation too slow. Less than 100 bytes/sec transferred the last 2 seconds", 0), 0u)
          << result.error().message;
      EXPECT_LT(took, 15s);
      EXPECT_EQ(read(executable()), "#!/bin/sh\necho 0.6.8\n");
      EXPECT_EQ(state_->update_status().app_version(), std::nullopt);
    }
  }
}

TEST_F(UpdateTaskTest, APackageThatIsNoPortableTreeChangesNothing) {
  // The archive has neither the marker nor an executable; the installer is called directly and
  // must leave the tree and the `install` directory as they were.
  auto not_portable = as_text(TarBuilder().file("orvane-0.6.9/readme", "no executable").gzip());
  auto result = install_portable_tree(executable(), bytes_of(not_portable));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the update package is not a portable Orvane installation");
  EXPECT_EQ(read(executable()), "#!/bin/sh\necho 0.6.8\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(data_.path() / "install"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace orvane
