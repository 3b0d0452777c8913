#pragma once

#include "updates/ui_state.hpp"

#include <cstdint>
#include <vector>

namespace orvane {

UpdateSnapshot update_snapshot(const UiState& state);

// The newest build this process knows of: the embedded one, the active one or the one waiting to be applied.
// A manifest must offer something above it to be worth downloading. An apply running at the same time never
// makes it smaller, not even for a moment.
std::uint64_t newest_known_build(const UiState& state);

// The downloaded builds whose directories must stay: the waiting one (also while an apply moves it) and the
// active one, read in an order that cannot miss a build an apply is moving from one to the other.
std::vector<std::uint64_t> builds_in_use(const UiState& state);

// Makes the waiting build the active one. False when nothing was waiting, and then nothing changes.
// Requests served during the swap see either the old or the new build, never a mixture.
bool apply_ui_build(UiState& state);

}  // namespace orvane
