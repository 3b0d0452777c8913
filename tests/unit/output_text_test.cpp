/*
 * Tests helpers that read lines of an external setup process's output, and the splitter that
 * produces those lines. find_pairing_code and find_login_url pick one piece out of a single line.
 * bridge_output_tail and last_error_lines shorten collected output into one string. LineSplitter
 * turns arbitrary chunks into whole lines capped at kLineLimit.
 */
#include "agent_setup/output_text.hpp"
#include "platform/line_queue.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(FindPairingCode, TakesOnlyACodeShapedFirstPiece) {
  struct Case {
    std::string_view line;
    std::optional<std::string> code;
  };
  // The phrase is matched case-sensitively, and the code must be the whole next piece: four ASCII
  // letters or digits, a hyphen and four more. Any Unicode white space separates pieces, and when
  // the phrase recurs only the text before its next occurrence is searched.
  const Case cases[] = {
      {"[orvane] To connect this computer, confirm the code ABCD-1234", "ABCD-1234"},
      {"confirm the code ab12-CD34 at https://x", "ab12-CD34"},
      {"confirm the code\u00a0\u3000WXYZ-9876\tthen", "WXYZ-9876"},  // Unicode white space separates
      {"confirm the code: ABCD-1234", std::nullopt},
      {"confirm the code ABCD1234", std::nullopt},
      {"confirm the code ABC-12345", std::nullopt},
      {"confirm the code ABCD-123\u00e9", std::nullopt},
      {"confirm the code confirm the code ABCD-1234", std::nullopt},  // only up to the next occurrence
      {"confirm the code", std::nullopt},
      {"Confirm the code ABCD-1234", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(find_pairing_code(c.line), c.code);
  }
}

TEST(FindLoginUrl, TakesTheFirstHttpsPiece) {
  struct Case {
    std::string_view line;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"visit https://a.example/x and https://b.example", "https://a.example/x"},
      {"exactly https://", "https://"},
      {"HTTPS://A.EXAMPLE", std::nullopt},
      {"http://plain.example", std::nullopt},
      {"(https://in-brackets)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(find_login_url(c.line), c.url);
  }
}

TEST(BridgeOutputTail, TrimsAndDropsTheLogPrefixInFront) {
  EXPECT_EQ(bridge_output_tail({}), "");
  EXPECT_EQ(bridge_output_tail({" ", "[orvane]", ""}), "");
  // Lines are trimmed, empty ones dropped and the rest joined with newlines. Prefixes stuck
  // together at the front of the whole text are all removed, but one after a space is kept, and a
  // later line keeps its own prefix.
  EXPECT_EQ(bridge_output_tail({"[orvane] [orvane] a", "[orvane] b"}), "[orvane] a\n[orvane] b");
  EXPECT_EQ(bridge_output_tail({"[orvane][orvane] a", "b "}), "a\nb");
}

TEST(LastErrorLines, JoinsTheLastThreeLines) {
  EXPECT_EQ(last_error_lines(""), "");
  // The carriage return is dropped with its newline, and the last three lines are joined by
  // spaces.
  EXPECT_EQ(last_error_lines("1\n2\n3\r\n4\n5\n"), "3 4 5");
  EXPECT_EQ(last_error_lines("only"), "only");
  // An empty line keeps its place as an empty piece, which gives two spaces.
  EXPECT_EQ(last_error_lines("a\n\nb\n"), "a  b");
  // Invalid bytes are replaced instead of being passed through.
  EXPECT_EQ(last_error_lines("bad \xff byte\n"), "bad \xef\xbf\xbd byte");
}

TEST(LineSplitter, SplitsAcrossPiecesAndCutsOverlongLines) {
  LineSplitter splitter;
  EXPECT_EQ(splitter.feed("ab"), std::vector<std::string>{});
  EXPECT_EQ(splitter.feed("c\r\nd\n\ne"), (std::vector<std::string>{"abc", "d", ""}));
  // finish hands back the unterminated remainder once and nothing after that.
  EXPECT_EQ(splitter.finish(), "e");
  EXPECT_EQ(splitter.finish(), std::nullopt);

  // A line longer than the limit keeps its first part, cut at a character boundary, and nothing else.
  auto lines = splitter.feed(std::string(kLineLimit - 1, 'x') + "\xc3\xa9zz");
  EXPECT_TRUE(lines.empty());
  lines = splitter.feed(std::string(kLineLimit, 'y') + "\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  // The two-byte character would cross the limit, so the cut falls just before it and the kept
  // part is one byte short of kLineLimit. Everything else up to the next newline, including the
  // y's, is dropped.
  EXPECT_EQ(lines[0], std::string(kLineLimit - 1, 'x'));
  EXPECT_EQ(lines[1], "next");
}

}  // namespace
}  // namespace orvane
