// Unpacks a Node.js release archive held in memory, as the agent setup does, and reports the median wall time of
// several rounds. Usage: bench_node_unpack ARCHIVE SCRATCH_DIR ROUNDS
#include "platform/archive.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_node_unpack ARCHIVE SCRATCH_DIR ROUNDS\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::vector<unsigned char> archive{std::istreambuf_iterator<char>(file), {}};
  const std::filesystem::path scratch = argv[2];
  const int rounds = std::max(1, std::atoi(argv[3]));
  std::vector<double> seconds;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove_all(scratch);
    const auto start = std::chrono::steady_clock::now();
    auto extracted = orvane::extract_tar_gz(archive, scratch);
    const auto end = std::chrono::steady_clock::now();
    if (!extracted) {
      std::fprintf(stderr, "bench_node_unpack: %s\n", extracted.error().message.c_str());
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(end - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.4f\n", seconds[seconds.size() / 2]);
  return 0;
}
