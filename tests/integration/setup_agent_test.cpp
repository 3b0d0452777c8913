/*
 * Runs the whole setup with each kind of saved agent.json and checks what the agent status route
 * reports at the moment the window opens. A valid saved choice must already have left the idle
 * step by then, and with UnavailableStages the resumed job ends failed with one stderr line and
 * writes nothing new. Every other file gives the fresh-install status and no output, and an
 * unusable file is left in place.
 */
#include "agent_setup/unavailable_stages.hpp"
#include "lib/setup.hpp"
#include "base/embedded_bundle.hpp"
#include "support/fake_app.hpp"
#include "support/http_probe.hpp"
#include "support/scripted_stages.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace orvane {
namespace {

using testing::request_text;
using testing::send_raw;

// The exact body of the agent status route when no agent is chosen; the unusable-file cases
// compare against it byte for byte.
constexpr std::string_view kInitialAgentStatus =
    R"({"available":true,"agents":["codex","claude","gemini"],"step":"idle","agent":null,"code":null,)"
    R"("login_url":null,"accepts_code":false,"detail":null,"error":null,"device_id":null})";


// Launch with each kind of agent.json: a valid choice is resumed in the background before the window opens;
// anything else leaves the agent panel as a fresh installation shows it.
TEST(SetupAgent, ResumesOnlyAValidSavedChoice) {
  struct Case {
    std::string_view name;
    std::optional<std::string> file;
    std::optional<std::string_view> agent;
  };
  // Only exact lower-case agent names resume; extra members are ignored, while a different letter
  // case, null, an empty object or an empty file does not count.
  const Case cases[] = {
      {"gemini with an extra member", R"({"agent":"gemini","since":"2026"})", "gemini"},
      {"codex", R"({"agent":"codex"})", "codex"},
      {"capital G", R"({"agent":"Gemini"})", std::nullopt},
      {"null", R"({"agent":null})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"empty file", "", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  auto image = BundleImage::compress(std::vector<BundleImage::File>{{"/index.html", "<!doctype html>"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp app{image->bundle()};
    testing::TempDir home;
    auto data = home.path() / "io.orvane.desktop";
    if (c.file) home.write("io.orvane.desktop/agent.json", *c.file);

    ::testing::internal::CaptureStderr();
    std::string status_when_opened;
    auto outcome = run_setup(app, SetupOptions{
                                      .data_directory = data,
                                      .server = {.preferred_port = 0},
                                      .open_main_window = [&](const std::string& url) -> Result<void> {
                                        auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17)));
                                        auto host = "127.0.0.1:" + std::to_string(port);
                                        // Asked from inside the open callback, so the status is
                                        // the one the window would see first.
                                        status_when_opened =
                                            send_raw(port, request_text("GET", "/__orvane/agent", host)).body;
                                        return {};
                                      },
                                      .start_updates = [](std::shared_ptr<UiState>) {},
                                      .agent_stages = std::make_shared<UnavailableStages>(),
                                  });
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_NE(outcome->agent_manager, nullptr);

    if (!c.agent) {
      EXPECT_EQ(status_when_opened, kInitialAgentStatus);
      // Gives any background job time to print before stderr is read, so a silent result is not
      // just an early look.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(std::filesystem::exists(data / "agent.json"), c.file.has_value()) << "an unusable file stays";
      continue;
    }
    EXPECT_NE(status_when_opened.find("\"agent\":\"" + std::string(*c.agent) + "\""), std::string::npos)
        << status_when_opened;
    // A resumed choice is already past idle when the window opens, which shows the resume starts
    // before the callback runs.
    EXPECT_EQ(status_when_opened.find("\"step\":\"idle\""), std::string::npos) << status_when_opened;
    // Without setup stages the resumed job fails with a plain sentence and writes nothing.
    testing::wait_until([&] { return outcome->agent_manager->snapshot().step == AgentStep::failed; });
    auto status = outcome->agent_manager->snapshot();
    EXPECT_EQ(status.error, "Agent setup isn't available in this version yet.");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "orvane agent: Agent setup isn't available in this version yet.\n");
    // Listing the whole data directory, not testing single paths, shows that agent.json is the
    // only entry left.
    std::vector<std::filesystem::path> entries{std::filesystem::directory_iterator(data), {}};
    EXPECT_EQ(entries, std::vector<std::filesystem::path>{data / "agent.json"});
  }
}

}  // namespace
}  // namespace orvane
