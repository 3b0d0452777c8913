#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace orvane {

// A failure that can be shown to the user as it stands: either one of the application's own sentences or the
// message of the system call that failed.
struct Error {
  std::string message;

  static Error from(const std::error_code& code) { return Error{code.message()}; }
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace orvane
