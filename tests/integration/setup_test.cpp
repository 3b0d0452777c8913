/*
 * Drives run_setup against a fake app whose embedded bundle carries index.html and a
 * ui-version.json build number, with the window opener and the update starter replaced by
 * callbacks. The tests check that the server answers before the window is asked to open, that
 * setup prefers a downloaded build only when it is newer than the embedded one and has an
 * index.html, and that a window that fails to open fails the whole setup with its own error.
 */
#include "lib/setup.hpp"
#include "base/embedded_bundle.hpp"
#include "support/fake_app.hpp"
#include "support/http_probe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace orvane {
namespace {

using testing::request_text;
using testing::send_raw;

constexpr std::string_view kEmbeddedIndex = "<!doctype html>embedded";


class SetupTest : public ::testing::Test {
 protected:
  // The build in this ui-version.json is what UiState reports as the embedded build; the download
  // test compares directory names against it.
  BundleImage image_ = *BundleImage::compress(std::vector<BundleImage::File>{
      {"/index.html", std::string(kEmbeddedIndex)},
      {"/ui-version.json", R"({"build":20261129141811,"appVersion":"0.6.8"})"}});
  testing::FakeApp app_{image_.bundle()};
  testing::TempDir data_home_;

  // Setup is pointed at this subdirectory of the scratch home, and its ui subdirectory is where
  // downloaded builds are looked for.
  std::filesystem::path data_directory() const { return data_home_.path() / "io.orvane.desktop"; }
  std::filesystem::path ui_directory() const { return data_directory() / "ui"; }
};

TEST_F(SetupTest, OpensTheWindowOnlyOnceTheServerAnswers) {
  std::string opened_url;
  unsigned status_when_opened = 0;
  std::shared_ptr<UiState> updates_for;
  ::testing::internal::CaptureStderr();
  auto outcome = run_setup(app_, SetupOptions{
                                     .data_directory = data_directory(),
                                     .server = {.preferred_port = 0},
                                     .open_main_window = [&](const std::string& url) -> Result<void> {
                                       opened_url = url;
                                       auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17)));
                                       auto host = "127.0.0.1:" + std::to_string(port);
                                       // A request made inside the callback must already get 200,
                                       // so the listener is up before any window opens.
                                       status_when_opened = send_raw(port, request_text("GET", "/", host)).status;
                                       return {};
                                     },
                                     .start_updates = [&](std::shared_ptr<UiState> state) { updates_for = state; },
                                 });
  auto errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(opened_url, outcome->server.base_url);
  EXPECT_TRUE(opened_url.starts_with("http://127.0.0.1:") && opened_url.ends_with("/")) << opened_url;
  EXPECT_EQ(status_when_opened, 200u);
  EXPECT_EQ(errors, "") << "nothing to say when the embedded bundle is used";

  auto& state = *outcome->ui_state;
  EXPECT_EQ(state.embedded_build(), 20261129141811u);
  EXPECT_EQ(state.ui_directory(), ui_directory());
  // No downloaded builds exist, so nothing is active and the embedded bundle is what the server
  // uses.
  EXPECT_EQ(state.active_build(), std::nullopt);
  // The status starts as checking even though the start_updates callback here only records the
  // state and does no work.
  EXPECT_TRUE(state.update_status().checking());
  EXPECT_EQ(updates_for, outcome->ui_state) << "the update task runs on the state the server reads";
}

TEST_F(SetupTest, ChoosesANewerDownloadedBuildAndSaysSo) {
  // The highest number has no index.html and is passed over, the one equal to the embedded build
  // is not newer, and the remaining one is chosen.
  std::filesystem::create_directories(ui_directory() / "20261129141811");
  std::filesystem::create_directories(ui_directory() / "20261210000000");
  std::filesystem::create_directories(ui_directory() / "20261201000000");
  {
    std::ofstream(ui_directory() / "20261129141811" / "index.html") << "equal to the embedded build";
    std::ofstream(ui_directory() / "20261201000000" / "index.html") << "<!doctype html>downloaded";
  }

  ::testing::internal::CaptureStderr();
  auto outcome = run_setup(app_, SetupOptions{.data_directory = data_directory(),
                                              .server = {.preferred_port = 0},
                                              .open_main_window = [&](const std::string&) -> Result<void> {
                                                return {};
                                              },
                                              .start_updates = [](std::shared_ptr<UiState>) {}});
  auto errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome);
  auto port = outcome->server.port;
  // Choosing a download is the one case that prints a line, naming the chosen build number.
  EXPECT_EQ(errors, "orvane: using downloaded UI build 20261201000000\n");
  EXPECT_EQ(outcome->ui_state->active_build(), (UiBuild{ui_directory() / "20261201000000", 20261201000000}));
  auto answer = send_raw(port, request_text("GET", "/", "127.0.0.1:" + std::to_string(port)));
  // The server now answers from the chosen directory, not from the embedded bundle.
  EXPECT_EQ(answer.body, "<!doctype html>downloaded");
}

TEST_F(SetupTest, AWindowThatCannotOpenFailsSetup) {
  auto outcome = run_setup(app_, SetupOptions{.data_directory = data_directory(),
                                              .server = {.preferred_port = 0},
                                              .open_main_window = [](const std::string&) -> Result<void> {
                                                return std::unexpected(Error{"no window for you"});
                                              },
                                              .start_updates = [](std::shared_ptr<UiState>) {}});
  ASSERT_FALSE(outcome);
  // The callback's error message reaches the caller unchanged.
  EXPECT_EQ(outcome.error().message, "no window for you");
}

}  // namespace
}  // namespace orvane
