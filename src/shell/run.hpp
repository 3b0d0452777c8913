#pragma once

namespace orvane {

// The process entry: builds the shell, runs setup when its loop is ready, and runs the loop until the window
// closes. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace orvane
