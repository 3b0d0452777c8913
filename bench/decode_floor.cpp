// The floor under serving an embedded file: the embedded lookup alone (Brotli decoding, the UTF-8 pass for HTML,
// content-type detection), looped on as many threads as the application's runtime has, with no HTTP around it.
//
//   bench_decode_floor PATH SECONDS [THREADS]
//
// Prints the lookups per second on stdout. Every lookup's size is compared with the first one's, so a failed
// or short decode cannot pass for a fast one.
#include "lib/embedded_ui_bundle.hpp"
#include "platform/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_decode_floor PATH SECONDS [THREADS]\n");
    return 2;
  }
  std::string path = argv[1];
  double seconds = std::atof(argv[2]);
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : orvane::Runtime::default_thread_count();

  const auto& bundle = orvane::embedded_ui_bundle();
  auto first = bundle.lookup(path);
  if (!first) {
    std::fprintf(stderr, "bench_decode_floor: %s is not in the bundle\n", path.c_str());
    return 1;
  }
  const auto expected_size = first->bytes.size();

  std::atomic<bool> stop{false};
  std::atomic<unsigned long long> lookups{0};
  std::atomic<bool> mismatch{false};
  auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < threads; ++i) {
      workers.emplace_back([&] {
        unsigned long long count = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          auto file = bundle.lookup(path);
          if (!file || file->bytes.size() != expected_size) mismatch = true;
          ++count;
        }
        lookups += count;
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  if (mismatch) {
    std::fprintf(stderr, "bench_decode_floor: a lookup of %s came back different\n", path.c_str());
    return 1;
  }
  std::printf("%.1f\n", static_cast<double>(lookups.load()) / elapsed.count());
  return 0;
}
