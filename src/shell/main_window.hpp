#pragma once

#include "platform/error.hpp"

#include <string>

namespace orvane {

class WebviewShell;

// Opens the application's one window on the local server's base URL, with its navigation and download policies.
Result<void> open_main_window(WebviewShell& shell, const std::string& content_url);

}  // namespace orvane
