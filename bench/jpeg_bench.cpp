// Whole-frame JPEG of a 1920 x 1080 output through the adapter's encoder (FrameJpegEncoder on
// the reused libjpeg wrapper, quality 60, 4:2:2, fast DCT, one MCU per restart interval)
// beside a plain libjpeg compress of the same frame with the same settings, written here.
//
// The "Paired" benchmarks time both alternately in every iteration and report the medians and
// their ratio (ours / plain libjpeg) as counters and in the label, so that drift on a shared
// machine hits both alike. Goal: ratio <= 1.1. Two anchors: a plain compressor created once
// and reused (what the adapter's encoder does), and one created and destroyed per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/devdrv/frame_jpeg_encoder.h"
#include "plain_jpeg.h"
#include "workloads.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kQuality = 60;

const std::vector<uint8_t>& frame() {
  static const std::vector<uint8_t> f = bench::desktop_frame();
  return f;
}

using bench::median;
using bench::time_us;

// The plain libjpeg compress of this frame size at the adapter's quality.
struct PlainCompressor : bench::PlainCompressor {
  PlainCompressor() : bench::PlainCompressor(kWidth, kHeight, kQuality) {}
};

void paired(benchmark::State& state, bool fresh_anchor) {
  devdrv::FrameJpegEncoder ours;
  PlainCompressor reused;
  std::vector<uint8_t> dst_ours(devdrv::kPackageSlotCapacity);
  std::vector<uint8_t> dst_anchor(devdrv::kPackageSlotCapacity);
  size_t length = 0;
  if (ours.EncodeJpeg(kQuality, frame().data(), kWidth, kHeight, dst_ours.data(), &length) != 0) {
    state.SkipWithError("encode failed");
    return;
  }
  const size_t anchor_size = reused.compress(frame().data(), dst_anchor.data(), dst_anchor.size());
  if (length != (anchor_size + 3) / 4 * 4 ||
      !std::equal(dst_anchor.begin(), dst_anchor.begin() + anchor_size, dst_ours.begin())) {
    state.SkipWithError("the two encoders wrote different JPEGs");
    return;
  }
  std::vector<double> t_ours, t_anchor;
  for (auto _ : state) {
    t_ours.push_back(time_us([&] {
      benchmark::DoNotOptimize(
          ours.EncodeJpeg(kQuality, frame().data(), kWidth, kHeight, dst_ours.data(), &length));
    }));
    t_anchor.push_back(time_us([&] {
      if (fresh_anchor) {
        PlainCompressor fresh;
        benchmark::DoNotOptimize(fresh.compress(frame().data(), dst_anchor.data(), dst_anchor.size()));
      } else {
        benchmark::DoNotOptimize(reused.compress(frame().data(), dst_anchor.data(), dst_anchor.size()));
      }
    }));
    benchmark::ClobberMemory();
  }
  const double m_ours = median(t_ours), m_anchor = median(t_anchor);
  state.counters["ours_us"] = m_ours;
  state.counters["libjpeg_us"] = m_anchor;
  state.counters["ratio"] = m_ours / m_anchor;
  state.counters["jpeg_bytes"] = static_cast<double>(length);
  char label[112];
  std::snprintf(label, sizeof label, "median %.0f us vs plain libjpeg %.0f us, ratio %.3f",
                m_ours, m_anchor, m_ours / m_anchor);
  state.SetLabel(label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

void BM_Paired_WholeFrame1920x1080_ReusedAnchor(benchmark::State& state) { paired(state, false); }
void BM_Paired_WholeFrame1920x1080_FreshAnchor(benchmark::State& state) { paired(state, true); }

}  // namespace

BENCHMARK(BM_Paired_WholeFrame1920x1080_ReusedAnchor)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Paired_WholeFrame1920x1080_FreshAnchor)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
