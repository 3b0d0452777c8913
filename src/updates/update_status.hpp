#pragma once

#include "updates/ui_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// The three fields of UpdateStatus as the status document reports them. Each was read under its own lock, one
// after the other, so each is current but they were not taken at one instant.
struct UpdateSnapshot {
  bool checking = true;
  std::optional<std::uint64_t> ui;  // number of the build waiting to be applied
  std::optional<std::string> app;   // version of the installed application update waiting for a restart

  bool operator==(const UpdateSnapshot&) const = default;
};

UpdateSnapshot update_snapshot(const UiState& state);

// The newest build this process knows of: the embedded one, the active one or the one waiting to be applied.
// A manifest must offer something above it to be worth downloading.
std::uint64_t newest_known_build(const UiState& state);

// Makes the waiting build the active one. False when nothing was waiting, and then nothing changes.
// Requests served during the swap see either the old or the new build, never a mixture.
bool apply_ui_build(UiState& state);

}  // namespace orvane
