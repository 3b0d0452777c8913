/*
 * Checks how the data directory is chosen from three environment values, passed in a
 * DataDirectoryEnvironment instead of read from the process. XDG_DATA_HOME wins only when
 * absolute; otherwise HOME, then the account's home, each get .local/share appended, and with none
 * of them there is no result.
 */
#include "lib/data_directory.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(DataDirectory, ResolvesFromTheEnvironment) {
  struct Case {
    const char* name;
    DataDirectoryEnvironment environment;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", {"/xdg", "/home/u", std::nullopt}, "/xdg/io.orvane.desktop"},
      {"relative XDG_DATA_HOME is ignored", {"rel/data", "/home/u", std::nullopt},
       "/home/u/.local/share/io.orvane.desktop"},
      {"empty XDG_DATA_HOME", {"", "/home/u", std::nullopt}, "/home/u/.local/share/io.orvane.desktop"},
      {"unset XDG_DATA_HOME", {std::nullopt, "/home/u", std::nullopt}, "/home/u/.local/share/io.orvane.desktop"},
      {"empty HOME falls back to the account", {std::nullopt, "", "/var/acct"},
       "/var/acct/.local/share/io.orvane.desktop"},
      {"unset HOME falls back to the account", {std::nullopt, std::nullopt, "/var/acct"},
       "/var/acct/.local/share/io.orvane.desktop"},
      {"no home at all", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"XDG_DATA_HOME needs no home", {"/xdg", std::nullopt, std::nullopt}, "/xdg/io.orvane.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_data_directory(c.environment);
    // Asserted first so that a missing result stops the case here instead of dereferencing an
    // empty optional below.
    ASSERT_EQ(resolved.has_value(), c.expected.has_value());
    if (resolved) {
      EXPECT_EQ(resolved->string(), *c.expected);
      // Every resolved path ends in the same folder name, whichever base was used.
      EXPECT_EQ(resolved->filename(), "io.orvane.desktop");
    }
  }
}

}  // namespace
}  // namespace orvane
