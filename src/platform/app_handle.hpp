#pragma once

#include <filesystem>
#include <string>

namespace orvane {

class EmbeddedBundle;
class Runtime;

// What the core may ask of the desktop shell. The GTK shell implements it; tests pass a fake that records calls.
// Every method may be called from any thread: the shell posts GUI work to the main thread itself.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The web client's files compiled into the executable.
  virtual const EmbeddedBundle& bundle() const = 0;

  // The runtime every background task of the application runs on.
  virtual Runtime& runtime() = 0;

  // Runs the script in the main window's web view, then un-minimises, shows and focuses the window.
  virtual void show_in_main_window(std::string script) = 0;

  // Replaces the running process with the installed executable, started again with the same environment.
  virtual void restart() = 0;

  // Where packaged resource files (such as the bridge script) are installed.
  virtual std::filesystem::path resource_directory() const = 0;
};

}  // namespace orvane
