/*
 * Checks when the DMA-BUF renderer is kept, turned off with a named reason, or left to the user,
 * and how the software GL switches are read. In the first test the facts, in the order the cases
 * fill them, are the user's own setting, an NVIDIA proprietary driver, a usable render node, and
 * software GL asked for.
 */
#include "lib/renderer_choice.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(RendererChoice, TurnsDmabufOffWhereItBreaksUnlessTheUserChose) {
  using enum DmabufRenderer;
  struct Case {
    const char* name;
    GraphicsFacts facts;
    DmabufRenderer decision;
    const char* reason;
  };
  // The user's setting decides as soon as it is present, even when empty and whatever the other
  // facts say. Without it, the NVIDIA driver is named ahead of a missing render node or software
  // GL.
  const Case cases[] = {
      {"a working GPU", {std::nullopt, false, true, false}, keep, ""},
      {"NVIDIA proprietary driver", {std::nullopt, true, true, false}, disable, "the NVIDIA proprietary driver"},
      {"no render node (virtual machine, container)", {std::nullopt, false, false, false}, disable, "no usable GPU"},
      {"software GL asked for", {std::nullopt, false, true, true}, disable, "software GL"},
      {"NVIDIA and no render node: the driver is named", {std::nullopt, true, false, true}, disable,
       "the NVIDIA proprietary driver"},
      {"user turned it off", {"1", true, false, true}, user_choice, ""},
      {"user turned it on, even on NVIDIA", {"0", true, true, false}, user_choice, ""},
      {"set but empty still counts as the user's", {"", false, false, false}, user_choice, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = choose_dmabuf_renderer(c.facts);
    EXPECT_EQ(choice.decision, c.decision);
    EXPECT_EQ(choice.reason, c.reason);
  }
}

TEST(RendererChoice, ReadsMesasSoftwareSwitchesAsMesaDoes) {
  struct Case {
    std::optional<std::string_view> always_software, gallium_driver;
    bool software;
  };
  // Only 1 or true counts in the first switch, and llvmpipe or softpipe in the second. Either
  // alone is enough, so a first switch of 0 does not undo llvmpipe.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"1", std::nullopt, true},
      {"true", std::nullopt, true},
      {"0", std::nullopt, false},
      {"false", std::nullopt, false},
      {"", std::nullopt, false},
      {std::nullopt, "llvmpipe", true},
      {std::nullopt, "softpipe", true},
      {std::nullopt, "iris", false},
      {"0", "llvmpipe", true},
  };
  for (const auto& c : cases) {
    // Unset values print as (unset) so each case's trace stays readable.
    SCOPED_TRACE(std::string(c.always_software.value_or("(unset)")) + " / " +
                 std::string(c.gallium_driver.value_or("(unset)")));
    EXPECT_EQ(asks_for_software_gl(c.always_software, c.gallium_driver), c.software);
  }
}

}  // namespace
}  // namespace orvane
