#pragma once

// Whether the web view's DMA-BUF renderer is turned off before the first web view is created.
//
// WebKitGTK hands rendered frames from its web process to the window as DMA-BUF buffers. Where the graphics stack
// cannot do that properly the window stays blank or shows garbage: the NVIDIA proprietary driver, machines with no
// GPU render node at all (virtual machines, containers, remote desktops), and Mesa's software rasterisers. There
// WebKit's own fallback (shared memory) is used instead, by setting WEBKIT_DISABLE_DMABUF_RENDERER=1 in our own
// environment, which the web process inherits. A user who set the variable, to either value, keeps it.
//
// Remove this when the WebKitGTK the application runs on detects these cases itself.

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::string_view kDmabufRendererVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// What the decision looks at; gathered by graphics_facts_from_system, or made up by tests.
struct GraphicsFacts {
  // The value of WEBKIT_DISABLE_DMABUF_RENDERER, when it is set at all (even to an empty value).
  std::optional<std::string> user_setting;
  // The proprietary NVIDIA kernel module is loaded (/proc/driver/nvidia/version exists).
  bool nvidia_proprietary = false;
  // At least one DRM render node (/dev/dri/renderD*) exists and can be opened for reading and writing.
  bool usable_render_node = false;
  // LIBGL_ALWAYS_SOFTWARE asks for software GL, or GALLIUM_DRIVER names one of Mesa's software rasterisers.
  bool software_gl = false;
};

enum class DmabufRenderer {
  keep,               // WebKit decides as usual
  disable,            // set WEBKIT_DISABLE_DMABUF_RENDERER=1
  user_choice,        // the user set the variable; leave it alone
};

struct RendererChoice {
  DmabufRenderer decision = DmabufRenderer::keep;
  // Why, in a few words, for a diagnostic line; empty when the renderer is kept.
  std::string reason;
};

RendererChoice choose_dmabuf_renderer(const GraphicsFacts& facts);

// Reads the facts from this machine: the environment, /proc and /dev/dri. Cheap, no GPU is initialised.
GraphicsFacts graphics_facts_from_system();

// Whether the environment variable value asks for software rendering, as Mesa reads LIBGL_ALWAYS_SOFTWARE and
// GALLIUM_DRIVER.
bool asks_for_software_gl(std::optional<std::string_view> libgl_always_software,
                          std::optional<std::string_view> gallium_driver);

}  // namespace orvane
