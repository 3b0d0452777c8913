/*
 * Checks that backend_origin_from falls back to the default origin when the variable is unset or
 * not accepted, and otherwise strips all trailing slashes.
 */
#include "server/backend_origin.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(BackendOrigin, TakesTheVariableWithoutTrailingSlashes) {
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {std::nullopt, kDefaultBackendOrigin},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
      {"https://api.example///", "https://api.example"},
      {"", ""},
      {"/", ""},
      {"\xFF\xFE", kDefaultBackendOrigin},
  };
  for (auto [variable, origin] : cases) {
    SCOPED_TRACE(variable.value_or("(unset)"));
    EXPECT_EQ(backend_origin_from(variable), origin);
  }
}

}  // namespace
}  // namespace orvane
