#pragma once

// Whole-buffer Brotli compression, for the embedded web client and whatever else needs it.

#include "platform/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// Decompresses one complete Brotli stream. `expected_size_hint`, when known (the embedded bundle stores each file's
// size), lets the output be allocated once; a wrong hint costs only reallocations. Fails with the decoder's own
// error text for corrupt data, and also for a truncated stream or bytes after its end, which the decoder alone
// would accept silently.
[[nodiscard]] Result<std::string> brotli_decompress(std::string_view compressed, std::size_t expected_size_hint = 0);

// Compresses `data` as one Brotli stream; `quality` is clamped to 0..11. Running out of memory is the only way the
// encoder can fail, and that is reported as std::bad_alloc like any other allocation.
std::string brotli_compress(std::string_view data, int quality = 11);

}  // namespace orvane
