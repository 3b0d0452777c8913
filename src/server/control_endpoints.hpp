#pragma once

#include "server/app_state.hpp"
#include "server/router.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace orvane {

// How long the application waits after answering a restart request, so that the answer reaches the web client
// before the process goes away.
inline constexpr std::chrono::milliseconds kRestartDelay{300};

// The largest sign-in code body read, and the largest code accepted once trimmed.
inline constexpr std::size_t kCodeBodyLimit = 1024;
inline constexpr std::size_t kCodeMaxBytes = 512;

// The endpoints through which the web client follows and steers the desktop application:
//   GET  /__orvane/updates          the update status document
//   POST /__orvane/updates/apply    apply a waiting UI build (kind=ui) or restart into an installed update
//                                   (kind=app); needs the header x-orvane-update
//   GET  /__orvane/agent            the agent status document
//   POST /__orvane/agent/{action}   connect, repair, disconnect, or hand over a sign-in code; needs the
//                                   header x-orvane-agent
// Reads refuse a foreign Host with 421. Actions answer 403 for a foreign Host and for a missing guard header
// alike: the guard is what a page of another site cannot add to a simple request.
void add_control_routes(Router& router, std::shared_ptr<const AppState> state);

}  // namespace orvane
