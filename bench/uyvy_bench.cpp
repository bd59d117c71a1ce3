// The BGRA to UYVY conversion beside libyuv's ARGBToUYVY (its anchor) on the same input, in
// the same process: a whole 1920 x 1080 frame, and an 800 x 600 rectangle inside a 1920-wide
// frame as the block package builder converts it. The libyuv routine computes other values
// (limited-range BT.601); it is only the yardstick for speed.
//
// The "Paired" benchmarks time both conversions alternately in every iteration and report the
// medians and their ratio (ours / libyuv) as counters and in the label, so that drift on a
// shared machine hits both alike. Goals: whole frame ratio <= 0.7, rectangle <= 1.0.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/devdrv/uyvy_convert.h"
#include "common/devdrv/uyvy_row.h"

namespace {

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr int kFrameStride = kFrameWidth * 4;

struct Region {
  int left, top, width, height;
};
constexpr Region kWholeFrame{0, 0, kFrameWidth, kFrameHeight};
constexpr Region kRect{560, 240, 800, 600};

// A random frame (fixed seed): no run of equal pixels that a converter could profit from.
const std::vector<uint8_t>& frame() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> p(static_cast<size_t>(kFrameStride) * kFrameHeight);
    std::mt19937 gen(42);
    for (auto& b : p) b = static_cast<uint8_t>(gen());
    return p;
  }();
  return pixels;
}

const uint8_t* region_src(const Region& r) {
  return frame().data() + static_cast<size_t>(r.top) * kFrameStride + r.left * 4;
}

int ours(const Region& r, uint8_t* dst) {
  return ARGBToUYVY(region_src(r), kFrameStride, dst, r.width * 2, r.width, r.height);
}

int ours_with(UyvyRows rows, const Region& r, uint8_t* dst) {
  return ARGBToUYVYWithRows(rows, region_src(r), kFrameStride, dst, r.width * 2, r.width, r.height);
}

int anchor(const Region& r, uint8_t* dst) {
  return libyuv::ARGBToUYVY(region_src(r), kFrameStride, dst, r.width * 2, r.width, r.height);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
double time_us(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

void paired(benchmark::State& state, const Region& r, UyvyRows rows) {
  if (!uyvy_rows_supported(rows)) {
    state.SkipWithError("processor lacks the row set");
    return;
  }
  std::vector<uint8_t> dst_ours(static_cast<size_t>(r.width) * 2 * r.height + 2);
  std::vector<uint8_t> dst_anchor(dst_ours.size());
  std::vector<double> t_ours, t_anchor;
  for (auto _ : state) {
    t_ours.push_back(
        time_us([&] { benchmark::DoNotOptimize(ours_with(rows, r, dst_ours.data())); }));
    t_anchor.push_back(time_us([&] { benchmark::DoNotOptimize(anchor(r, dst_anchor.data())); }));
    benchmark::ClobberMemory();
  }
  const double m_ours = median(t_ours), m_anchor = median(t_anchor);
  state.counters["ours_us"] = m_ours;
  state.counters["libyuv_us"] = m_anchor;
  state.counters["ratio"] = m_ours / m_anchor;
  char label[96];
  std::snprintf(label, sizeof label, "median %.1f us vs libyuv %.1f us, ratio %.3f", m_ours,
                m_anchor, m_ours / m_anchor);
  state.SetLabel(label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * r.width * r.height * 4);
}

void BM_Paired_WholeFrame(benchmark::State& state) {
  paired(state, kWholeFrame, uyvy_rows_for_cpu());
}
void BM_Paired_Rect800x600(benchmark::State& state) { paired(state, kRect, uyvy_rows_for_cpu()); }
void BM_Paired_WholeFrame_SSSE3(benchmark::State& state) {
  paired(state, kWholeFrame, UyvyRows::kSSSE3);
}
void BM_Paired_Rect800x600_SSSE3(benchmark::State& state) {
  paired(state, kRect, UyvyRows::kSSSE3);
}

template <int (*Convert)(const Region&, uint8_t*)>
void single(benchmark::State& state, const Region& r) {
  std::vector<uint8_t> dst(static_cast<size_t>(r.width) * 2 * r.height + 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Convert(r, dst.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * r.width * r.height * 4);
}

void BM_Ours_WholeFrame(benchmark::State& state) { single<ours>(state, kWholeFrame); }
void BM_Libyuv_WholeFrame(benchmark::State& state) { single<anchor>(state, kWholeFrame); }
void BM_Ours_Rect800x600(benchmark::State& state) { single<ours>(state, kRect); }
void BM_Libyuv_Rect800x600(benchmark::State& state) { single<anchor>(state, kRect); }

}  // namespace

BENCHMARK(BM_Paired_WholeFrame)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Paired_Rect800x600)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Paired_WholeFrame_SSSE3)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Paired_Rect800x600_SSSE3)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Ours_WholeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libyuv_WholeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_Rect800x600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libyuv_Rect800x600)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
