/*
 * Decides whether WebKit's DMA-BUF renderer is turned off. graphics_facts_from_system reads the
 * facts from the environment, /proc and /dev/dri, and choose_dmabuf_renderer turns any set of
 * facts into a decision with a short reason, so the decision can be tested without the machine.
 */
#include "lib/renderer_choice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace orvane {

namespace {

std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

bool render_node_usable() {
  std::error_code error;
  // A missing or unlistable /dev/dri sets the error and ends the loop at once, giving false, as
  // does a directory where no renderD node opens; card nodes and other names are skipped.
  for (std::filesystem::directory_iterator entry("/dev/dri", error), end; !error && entry != end;
       entry.increment(error)) {
    if (!entry->path().filename().string().starts_with("renderD")) continue;
    // Opening the node read-write is the whole test; the descriptor is closed again at once.
    int descriptor = ::open(entry->path().c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor >= 0) {
      ::close(descriptor);
      return true;
    }
  }
  return false;
}

}  // namespace

bool asks_for_software_gl(std::optional<std::string_view> libgl_always_software,
                          std::optional<std::string_view> gallium_driver) {
  // Mesa treats any value other than empty, "0" and "false" as true.
  if (libgl_always_software && !libgl_always_software->empty() && *libgl_always_software != "0" &&
      *libgl_always_software != "false") {
    return true;
  }
  return gallium_driver && (*gallium_driver == "llvmpipe" || *gallium_driver == "softpipe" ||
                            *gallium_driver == "swr" || *gallium_driver == "lavapipe");
}

RendererChoice choose_dmabuf_renderer(const GraphicsFacts& facts) {
  // Order decides both the outcome and the reason: the user's setting wins over every fact, and a
  // machine with the NVIDIA driver and no render node reports the NVIDIA driver.
  if (facts.user_setting) return {DmabufRenderer::user_choice, ""};
  if (facts.nvidia_proprietary) return {DmabufRenderer::disable, "the NVIDIA proprietary driver"};
  if (!facts.usable_render_node) return {DmabufRenderer::disable, "no usable GPU"};
  if (facts.software_gl) return {DmabufRenderer::disable, "software GL"};
  return {DmabufRenderer::keep, ""};
}

GraphicsFacts graphics_facts_from_system() {
  GraphicsFacts facts;
  if (auto value = environment_value(kDmabufRendererVariable.data())) facts.user_setting = std::string(*value);
  std::error_code error;
  facts.nvidia_proprietary = std::filesystem::exists("/proc/driver/nvidia/version", error);
  facts.usable_render_node = render_node_usable();
  facts.software_gl = asks_for_software_gl(environment_value("LIBGL_ALWAYS_SOFTWARE"),
                                           environment_value("GALLIUM_DRIVER"));
  return facts;
}

}  // namespace orvane
