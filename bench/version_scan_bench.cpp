// The version scan over a 20 MB executable: machine-code-like bytes full of near misses of
// the marker ("start kalvo", "start kalvoscope" without its blank, many 's' bytes), the
// banner 1 KB before the end. Goal: well under a second per scan (the manager runs it once
// per start, off the main thread); the time is linear in the file's size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "manager/helper_version_scan.h"

namespace {

std::vector<uint8_t> executable_bytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  static const char* const kNearMisses[] = {"start kalvo", "start kalvoscope-", "ssssssssssssssss",
                                            "start kalvoscop\n", ", Build tim"};
  for (size_t at = 0; at + 64 < size; at += 997) {
    const char* miss = kNearMisses[(at / 997) % 5];
    std::memcpy(&bytes[at], miss, std::strlen(miss));
  }
  const std::string banner = std::string("start kalvoscope 3.3.9.70, Build time 2026.08.26 15:40") + '\0';
  std::memcpy(&bytes[size - 1024], banner.data(), banner.size());
  return bytes;
}

void BM_ScanTwentyMegabytes(benchmark::State& state) {
  const std::vector<uint8_t> bytes = executable_bytes(20u << 20);
  for (auto _ : state) {
    manager::VersionScan result = manager::scan_version_bytes(bytes.data(), bytes.size());
    if (result.text != "3.3.9.70 (2026.08.26 15:40)") state.SkipWithError("banner not read");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ScanTwentyMegabytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
