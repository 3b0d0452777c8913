/*
 * Turns a whole string into its brotli-compressed or decompressed form in one call, using the
 * library's streaming API. Each function owns its library state through a unique_ptr whose deleter
 * calls the matching destroy function. Each grows one std::string buffer by doubling whenever the
 * library runs out of room, then trims it to the bytes produced. Malformed, truncated or trailing
 * input to decompression comes back as an Error; a failed create or compress call is thrown as
 * std::bad_alloc.
 */
#include "base/brotli.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace orvane {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
struct EncoderDeleter {
  void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

// This floor keeps tiny inputs and hints from starting with a buffer of a few bytes. A hint of 0
// starts with 4096 bytes.
constexpr std::size_t kMinimumOutput = 4096;

}  // namespace

// A wrong hint costs only extra doublings, never a wrong result.
Result<std::string> brotli_decompress(std::string_view compressed, std::size_t expected_size_hint) {
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) throw std::bad_alloc();

  // One byte beyond the hint lets the decoder see the end of the stream without asking for more room first.
  std::string output(std::max(expected_size_hint + 1, kMinimumOutput), '\0');
  std::size_t produced = 0;
  auto next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t available_in = compressed.size();
  for (;;) {
    // The pointer is recomputed each round because resizing may move the buffer. The input
    // pointers carry over between rounds.
    auto next_out = reinterpret_cast<std::uint8_t*>(output.data() + produced);
    std::size_t available_out = output.size() - produced;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder reports only the room left. For example, a 4096-byte buffer with 96 left means
    // 4000 bytes produced.
    produced = output.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes left after a complete stream are rejected rather than silently dropped.
        if (available_in != 0) return std::unexpected(Error{"unexpected data after the end of the brotli stream"});
        output.resize(produced);
        return output;
      // Doubling keeps the bytes already produced, and the next round resumes writing right after
      // them.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        output.resize(output.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The whole stream is given at once, so a request for more input means it was cut short.
        return std::unexpected(Error{"truncated brotli stream"});
      case BROTLI_DECODER_RESULT_ERROR:
        return std::unexpected(Error{std::string("corrupt brotli stream: ") +
                                     BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))});
    }
  }
}

std::string brotli_compress(std::string_view data, int quality) {
  const std::unique_ptr<BrotliEncoderState, EncoderDeleter> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!encoder) throw std::bad_alloc();
  // Out-of-range quality is clamped; for example, 20 becomes BROTLI_MAX_QUALITY.
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY,
                            static_cast<std::uint32_t>(std::clamp(quality, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY)));
  // Knowing the whole size up front lets the encoder pick its block and window sizes as the one-shot API does.
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), 1U << 30)));

  // The first guess is half the input size.
  std::string output(std::max(data.size() / 2, kMinimumOutput), '\0');
  std::size_t produced = 0;
  auto next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t available_in = data.size();
  for (;;) {
    auto next_out = reinterpret_cast<std::uint8_t*>(output.data() + produced);
    std::size_t available_out = output.size() - produced;
    // FINISH is passed on every call because all the input is available from the start; the
    // encoder keeps emitting until it reports being finished.
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                     &available_out, &next_out, nullptr)) {
      throw std::bad_alloc();
    }
    produced = output.size() - available_out;
    if (BrotliEncoderIsFinished(encoder.get())) break;
    // The buffer grows only when no room is left. Otherwise the loop calls again, since the
    // encoder may still hold pending output.
    if (available_out == 0) output.resize(output.size() * 2);
  }
  output.resize(produced);
  return output;
}

}  // namespace orvane
