#pragma once

// The web client the executable ships, built from the web client's build output when the executable is built.

#include "base/embedded_bundle.hpp"

namespace orvane {

// Defined by the code the bundle generator writes (CMake target orvane_ui_bundle); static data, usable at any time,
// from any thread.
const EmbeddedBundle& embedded_ui_bundle();

}  // namespace orvane
