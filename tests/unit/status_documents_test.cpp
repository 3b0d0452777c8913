/*
 * Checks the exact JSON text that update_status_json and agent_status_json produce. Keys come in a
 * fixed order with no spaces, and absent optionals become null. Text fields are escaped as JSON
 * strings, and bytes that are not UTF-8 are repaired. It also checks that every AgentStep maps to
 * its name, and that parse_agent_kind accepts only the exact ids that agent_id returns.
 */
#include "server/status_documents.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(StatusDocuments, UpdateStatusIsCompactWithKeysInOrder) {
  EXPECT_EQ(update_status_json({.checking = true, .ui = std::nullopt, .app = std::nullopt}),
            R"({"checking":true,"ui":null,"app":null})");
  // The largest uint64 value must appear with all twenty digits, which a conversion through double
  // would lose.
  EXPECT_EQ(update_status_json({.checking = false, .ui = 18446744073709551615u, .app = "0.6.9"}),
            R"({"checking":false,"ui":18446744073709551615,"app":"0.6.9"})");
}

TEST(StatusDocuments, AgentStatusStartsWithEveryAgentOffered) {
  // A default AgentStatus is idle, with every optional null and accepts_code false. The agents
  // list is present even then and keeps its fixed order.
  EXPECT_EQ(agent_status_json(AgentStatus{}),
            R"({"available":true,"agents":["codex","claude","gemini"],"step":"idle","agent":null,"code":null,)"
            R"("login_url":null,"accepts_code":false,"detail":null,"error":null,"device_id":null})");
}

TEST(StatusDocuments, AgentStatusEscapesTextTheStandardWay) {
  AgentStatus status;
  status.step = AgentStep::signing_in;
  status.agent = AgentKind::claude;
  status.code = "ABCD-1234";
  status.login_url = "https://claude.example/oauth?code=true&state=a/b";
  status.accepts_code = true;
  status.detail = "Sign in with your Claude account in your browser…";
  status.error = "quote \" backslash \\ line\nfeed tab\t bell\x07 del\x7F";
  status.device_id = "dev-\xE2\x80\xA8-\xF0\x9F\x98\x80";
  EXPECT_EQ(agent_status_json(status),
            "{\"available\":true,\"agents\":[\"codex\",\"claude\",\"gemini\"],\"step\":\"signing_in\","
            "\"agent\":\"claude\",\"code\":\"ABCD-1234\","
            "\"login_url\":\"https://claude.example/oauth?code=true&state=a/b\",\"accepts_code\":true,"
            "\"detail\":\"Sign in with your Claude account in your browser…\","
            "\"error\":\"quote \\\" backslash \\\\ line\\nfeed tab\\t bell\\u0007 del\x7F\","
            "\"device_id\":\"dev-\xE2\x80\xA8-\xF0\x9F\x98\x80\"}");
}

TEST(StatusDocuments, EveryStepHasItsName) {
  const std::pair<AgentStep, std::string_view> steps[] = {
      {AgentStep::idle, "idle"},          {AgentStep::preparing, "preparing"}, {AgentStep::installing, "installing"},
      {AgentStep::signing_in, "signing_in"}, {AgentStep::pairing, "pairing"},  {AgentStep::connecting, "connecting"},
      {AgentStep::running, "running"},    {AgentStep::failed, "failed"},
  };
  // Searching for the whole key-and-value pair means a wrong name fails for that step alone, and
  // the streamed name says which step it was.
  for (auto [step, name] : steps) {
    AgentStatus status;
    status.step = step;
    EXPECT_NE(agent_status_json(status).find("\"step\":\"" + std::string(name) + "\""), std::string::npos) << name;
  }
}

// Text that is not UTF-8 (an error message quoting a file name, say) must not make the status unreadable.
TEST(StatusDocuments, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  AgentStatus status;
  status.error = "bad \xFF name";
  auto json = agent_status_json(status);
  // The single byte 0xFF becomes one U+FFFD, written as EF BF BD, and the text on either side of
  // it is kept.
  EXPECT_NE(json.find("\"error\":\"bad \xEF\xBF\xBD name\""), std::string::npos) << json;
}

TEST(AgentCatalogue, ParsesExactIdsOnly) {
  // Round trip: each kind in kAgentKinds must come back from its own id.
  for (auto kind : kAgentKinds) EXPECT_EQ(parse_agent_kind(agent_id(kind)), kind);
  // Differences in case, surrounding spaces and a suffix all fail, so matching is neither
  // case-folded nor trimmed.
  for (std::string_view text : {"", "Codex", "CLAUDE", "gemini ", " gemini", "gemini-cli"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(parse_agent_kind(text), std::nullopt);
  }
  // A NUL after a valid id must not match, which rules out a comparison that stops at the first
  // NUL as a C string would.
  EXPECT_EQ(parse_agent_kind(std::string_view("claude\0", 7)), std::nullopt);
}

}  // namespace
}  // namespace orvane
