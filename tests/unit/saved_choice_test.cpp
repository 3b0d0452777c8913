/*
 * Checks the saved agent choice. Its JSON is parsed strictly, anything but a small regular file at
 * its place is refused, and write failures are reported. A writer killed at any moment must never
 * leave a broken file. Writer and reader meet in agent.json under the directory they are given,
 * and delete_saved_choice removes it.
 */
#include "agent_setup/saved_choice.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

namespace orvane {
namespace {

using namespace std::string_literals;

// Reads the whole file as raw bytes, or gives an empty string when it cannot be opened, so the
// tests see exactly what was written.
std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

TEST(SavedChoice, AcceptsOnlyOneObjectWithOneKnownAgent) {
  struct Case {
    std::string text;
    std::optional<AgentKind> kind;
  };
  // The text must be one JSON object, with only whitespace around it, holding exactly one
  // top-level agent key. That key's string value, after escapes are decoded, must name a known
  // agent exactly; other keys and nested agent keys are ignored. A repeated agent key fails even
  // with the same value, as do comments, single quotes, a trailing comma, bytes before the brace,
  // anything after the object including a NUL, and a stray \xFF in a string.
  const Case cases[] = {
      {R"({"agent":"codex"})", AgentKind::codex},
      {R"({"agent":"claude"})", AgentKind::claude},
      {" \r\n\t{ \"agent\" : \"gemini\" }\n\n", AgentKind::gemini},
      {R"({"agent":"gemini","theme":"dark"})", AgentKind::gemini},
      {R"({"before":{"agent":"codex"},"agent":"gemini","list":[{"agent":1}]})", AgentKind::gemini},
      {R"({"agent":"\u0067emini"})", AgentKind::gemini},
      {R"({"agent":"Gemini"})", std::nullopt},
      {R"({"agent":"gemini "})", std::nullopt},
      {R"({"agent":null})", std::nullopt},
      {R"({"agent":1})", std::nullopt},
      {R"({"agent":["gemini"]})", std::nullopt},
      {R"({"agent":{"id":"gemini"}})", std::nullopt},
      {R"({"Agent":"gemini"})", std::nullopt},
      {R"({"agent":"gemini","agent":"gemini"})", std::nullopt},
      {R"({"agent":"gemini","agent":"codex"})", std::nullopt},
      {R"({})", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"("gemini")", std::nullopt},
      {R"(["gemini"])", std::nullopt},
      {R"({"agent":"gemini"} x)", std::nullopt},
      {R"({"agent":"gemini"}{})", std::nullopt},
      {R"({"agent":"gemini",})", std::nullopt},
      {R"({"agent":"gemini")", std::nullopt},
      {R"({'agent':'gemini'})", std::nullopt},
      {R"(/* saved */ {"agent":"gemini"})", std::nullopt},
      {"\xEF\xBB\xBF{\"agent\":\"gemini\"}", std::nullopt},
      {"{\"agent\":\"gemini\"}\0"s, std::nullopt},
      {"{\"agent\":\"gem\xFFini\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the NUL and high bytes so the failing text shows in full.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(parse_saved_choice(c.text), c.kind);
  }
}

// Startup reads the choice before any window shows: whatever sits in its place must not hold it up or exhaust
// memory. A named pipe used to block startup for good and a link to /dev/zero ended in an abort.
TEST(SavedChoice, AnythingButASmallRegularFileIsNoChoice) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since no case captures anything.
    void (*make)(const std::filesystem::path& file);
  };
  const Case cases[] = {
      {"named pipe", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::filesystem::path& file) { std::filesystem::create_symlink("/dev/zero", file); }},
      {"300 MB file", [](const std::filesystem::path& file) {
         // Starts with a valid choice and is then stretched to 300 MB, so the refusal must come
         // from the size and not from the content.
         std::ofstream(file) << R"({"agent":"codex"})";
         std::filesystem::resize_file(file, 300'000'000);
       }},
      {"directory", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir directory;
    // read_saved_choice looks for agent.json in the directory it is given.
    c.make(directory.path() / "agent.json");
    EXPECT_EQ(read_saved_choice(directory.path()), std::nullopt);
  }
}

TEST(SavedChoice, WritesCompactJsonThatReadsBack) {
  testing::TempDir directory;
  // Every kind is written into the same directory in turn, so each write replaces the one before.
  for (auto kind : kAgentKinds) {
    SCOPED_TRACE(agent_id(kind));
    ASSERT_TRUE(write_saved_choice(directory.path(), kind));
    EXPECT_EQ(read_bytes(directory.path() / "agent.json"), "{\"agent\":\"" + std::string(agent_id(kind)) + "\"}");
    EXPECT_EQ(read_saved_choice(directory.path()), kind);
  }
  // Only agent.json may remain; any temporary file used by the writes must be gone.
  auto entries = std::distance(std::filesystem::directory_iterator(directory.path()), {});
  EXPECT_EQ(entries, 1) << "no temporary file is left beside it";

  delete_saved_choice(directory.path());
  EXPECT_FALSE(std::filesystem::exists(directory.path() / "agent.json"));
  // After deletion the reader finds no choice.
  EXPECT_EQ(read_saved_choice(directory.path()), std::nullopt);
  delete_saved_choice(directory.path());  // a missing file is fine
}

TEST(SavedChoice, AFailedWriteReportsTheSystemError) {
  testing::TempDir directory;
  // The parent directory does not exist, so the write fails and carries the system's own message
  // for that.
  auto missing = write_saved_choice(directory.path() / "absent", AgentKind::codex);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, std::make_error_code(std::errc::no_such_file_or_directory).message());

  // A directory standing where the file should be cannot be replaced by a file; the reader finds no choice.
  std::filesystem::create_directory(directory.path() / "agent.json");
  EXPECT_FALSE(write_saved_choice(directory.path(), AgentKind::claude));
  EXPECT_EQ(read_saved_choice(directory.path()), std::nullopt);
  // The failed write must not remove what stood there.
  EXPECT_TRUE(std::filesystem::is_directory(directory.path() / "agent.json"));
}

// A writer killed at random moments, over and over: whatever the moment, the file holds one whole choice.
TEST(SavedChoice, AKilledWriterNeverLeavesABrokenFile) {
  testing::TempDir directory;
  ASSERT_TRUE(write_saved_choice(directory.path(), AgentKind::codex));
  // A fixed seed makes the sleep times, and so the kill moments, the same on every run.
  std::mt19937 random{7};
  for (int round = 0; round < 40; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child cycles through the first three kinds and never leaves the loop; only the kill ends
    // it.
    if (child == 0) {
      for (unsigned i = 0;; ++i) (void)write_saved_choice(directory.path(), kAgentKinds[i % 3]);
    }
    // Lets the child write for between 200 and 3199 microseconds before killing it.
    usleep(200 + random() % 3000);
    kill(child, SIGKILL);
    // Reaping the child before reading makes sure it has stopped writing.
    waitpid(child, nullptr, 0);
    auto bytes = read_bytes(directory.path() / "agent.json");
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << ::testing::PrintToString(bytes));
    // Whatever write the kill interrupted, the file must still parse as a whole choice.
    EXPECT_TRUE(parse_saved_choice(bytes).has_value());
  }
}

}  // namespace
}  // namespace orvane
