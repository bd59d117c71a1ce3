// The JPEG partial update on a 1920 x 1080 output (quality 80, 4:2:2, fast DCT, one MCU per
// restart interval, the adapter's settings for that output) beside a whole-frame JPEG of the
// same picture through the same encoder.
//
// The "Paired" benchmarks time both alternately in every iteration and report the medians and
// their ratio (partial / whole frame) as counters and in the label, so that drift on a shared
// machine hits both alike. Goals:
//   Init of the slot's 1080p JPEG                       ratio <= 0.03
//   a 64 x 32 change: Init + rectangle JPEG + Merge     ratio <= 0.03
//   a quarter of the output (960 x 544 on the grid)     ratio <= 0.35
// and no heap allocation in Init or Merge (the malloc family, replaced in
// allocation_counter.h, counts the calls made inside them).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/devdrv/JpegMacroTable.h"
#include "common/devdrv/frame_jpeg_encoder.h"
#include "allocation_counter.h"
#include "plain_jpeg.h"
#include "workloads.h"

namespace {

using devdrv::JpegMacroTable;
using Screen_Capture::ImageRect;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kQuality = 80;
constexpr size_t kCap = devdrv::kPackageSlotCapacity;

using bench::median;
using bench::time_us;
using bench::g_allocations;
using bench::t_counting;

// The picture after a change inside `rect`: dark glyph-like strokes and a cursor bar.
std::vector<uint8_t> changed(const std::vector<uint8_t>& before, const ImageRect& rect) {
  std::vector<uint8_t> after = before;
  for (int y = rect.top; y < rect.bottom; ++y) {
    for (int x = rect.left; x < rect.right; ++x) {
      uint8_t* p = &after[(static_cast<size_t>(y) * kWidth + x) * 4];
      const bool stroke = ((x - rect.left) % 11 < 2) || ((y - rect.top) % 9 == 0);
      const bool cursor = x >= rect.right - 4;
      if (stroke || cursor) p[0] = p[1] = p[2] = 20;
    }
  }
  return after;
}

// The frame's index object, in storage of its own as the adapter keeps it (about 259 KB).
alignas(JpegMacroTable) unsigned char g_frame_table[sizeof(JpegMacroTable)];

struct Setup {
  devdrv::FrameJpegEncoder encoder;
  std::vector<uint8_t> before = bench::desktop_frame();
  std::vector<uint8_t> after;
  std::vector<uint8_t> slot = std::vector<uint8_t>(kCap);
  std::vector<uint8_t> previous;  // the slot's JPEG of `before`
  std::vector<uint8_t> rect_jpeg = std::vector<uint8_t>(kCap);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(kCap);
  std::vector<uint8_t> whole = std::vector<uint8_t>(kCap);
  size_t whole_length = 0;

  explicit Setup(const ImageRect& rect) : after(changed(before, rect)) {
    size_t length = 0;
    if (encoder.EncodeJpeg(kQuality, before.data(), kWidth, kHeight, slot.data(), &length) == 0) {
      previous.assign(slot.begin(), slot.begin() + length);
    }
  }
  void restore_slot() { std::memcpy(slot.data(), previous.data(), previous.size()); }
  JpegMacroTable* frame_table() {
    return new (g_frame_table) JpegMacroTable(slot.data(), static_cast<int32_t>(previous.size()),
                                              kWidth, kHeight);
  }
  bool encode_whole() {
    return encoder.EncodeJpeg(kQuality, after.data(), kWidth, kHeight, whole.data(),
                              &whole_length) == 0;
  }
};

void report(benchmark::State& state, const char* what, double ours, double anchor,
            uint64_t allocations, uint64_t runs) {
  state.counters["ours_us"] = ours;
  state.counters["whole_frame_us"] = anchor;
  state.counters["ratio"] = ours / anchor;
  state.counters["allocs_in_init_merge"] = static_cast<double>(allocations) / static_cast<double>(runs);
  char label[160];
  std::snprintf(label, sizeof label, "%s: median %.1f us vs whole frame %.0f us, ratio %.4f, "
                "allocs/run %.2f", what, ours, anchor, ours / anchor,
                static_cast<double>(allocations) / static_cast<double>(runs));
  state.SetLabel(label);
}

void BM_Paired_Init1080p(benchmark::State& state) {
  Setup s(ImageRect(0, 0, 16, 8));
  if (s.previous.empty() || !s.encode_whole()) {
    state.SkipWithError("encode failed");
    return;
  }
  std::vector<double> t_init, t_whole;
  uint64_t allocations = 0;
  for (auto _ : state) {
    JpegMacroTable* table = s.frame_table();
    int32_t result = 0;
    const uint64_t start = g_allocations.load();
    t_counting = true;
    const double t = time_us([&] { result = table->Init(); });
    t_counting = false;
    t_init.push_back(t);
    allocations += g_allocations.load() - start;
    if (result != 0) {
      state.SkipWithError("Init failed");
      return;
    }
    t_whole.push_back(time_us([&] { benchmark::DoNotOptimize(s.encode_whole()); }));
    benchmark::ClobberMemory();
  }
  report(state, "Init", median(t_init), median(t_whole), allocations, t_init.size());
  state.counters["jpeg_bytes"] = static_cast<double>(s.previous.size());
}

// One partial package: Init on the slot's previous JPEG, the rectangle JPEG, Merge; checked
// once against the whole-frame JPEG of the changed picture.
void partial(benchmark::State& state, const ImageRect& rect, const char* what) {
  Setup s(rect);
  if (s.previous.empty() || !s.encode_whole()) {
    state.SkipWithError("encode failed");
    return;
  }
  std::vector<double> t_package, t_whole, t_init, t_rect, t_merge;
  uint64_t allocations = 0;
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    s.restore_slot();
    state.ResumeTiming();
    int32_t init = -9, encode = -9, merge = -9;
    size_t rect_length = 0;
    JpegMacroTable* table = nullptr;
    double ti = 0, tr = 0, tm = 0;
    t_package.push_back(time_us([&] {
      const uint64_t start = g_allocations.load();
      t_counting = true;
      ti = time_us([&] {
        table = s.frame_table();
        init = table->Init();
      });
      t_counting = false;
      tr = time_us([&] {
        encode = s.encoder.EncodeJpegRect(s.after.data(), kWidth, kHeight, s.rect_jpeg.data(),
                                          &rect_length, rect);
      });
      t_counting = true;
      tm = time_us([&] {
        merge = table->Merge(rect, s.rect_jpeg.data(), rect_length, s.scratch.data());
      });
      t_counting = false;
      allocations += g_allocations.load() - start;
    }));
    if (init != 0 || encode != 0 || merge != 0) {
      state.SkipWithError("partial update failed");
      return;
    }
    if (!checked) {
      checked = true;
      if (static_cast<size_t>(table->GetSize()) != s.whole_length ||
          std::memcmp(s.slot.data(), s.whole.data(), s.whole_length) != 0) {
        state.SkipWithError("merged JPEG differs from the whole-frame JPEG");
        return;
      }
    }
    t_init.push_back(ti);
    t_rect.push_back(tr);
    t_merge.push_back(tm);
    t_whole.push_back(time_us([&] { benchmark::DoNotOptimize(s.encode_whole()); }));
    benchmark::ClobberMemory();
  }
  report(state, what, median(t_package), median(t_whole), allocations, t_package.size());
  state.counters["init_us"] = median(t_init);
  state.counters["rect_jpeg_us"] = median(t_rect);
  state.counters["merge_us"] = median(t_merge);
}

void BM_Paired_PartialPackage64x32(benchmark::State& state) {
  partial(state, ImageRect(640, 400, 704, 432), "64 x 32 change");
}
void BM_Paired_PartialPackageQuarter(benchmark::State& state) {
  partial(state, ImageRect(480, 272, 1440, 816), "960 x 544 change");
}

}  // namespace

BENCHMARK(BM_Paired_Init1080p)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Paired_PartialPackage64x32)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Paired_PartialPackageQuarter)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
