// The change box on 1920 x 1080 frames beside its anchor, a memcmp of two equal frames
// (the cost of reading both frames once, which is what the box costs at least when nothing
// changed). Cases:
//   no_change      the frames are equal;
//   column_worst   two changed pixels at (960, 0) and (960, 1079): the box spans every row,
//                  one pixel wide, the worst case of a column-by-column scan;
//   small_area     a 200 x 40 area at (800, 600) changed, like a line of text.
// update/<case> is the frame path (UpdateChangeBox: find and copy, processor's kernels);
// find/<case>/<kernel> only finds the box, with each set of scan kernels. After every
// update the stored frame's changed pixels are put back (at most 32 KiB), so each
// iteration sees the same change.
//
// The report ends with the ratio of each median to the median of the anchor. Repetitions
// are interleaved at random, so that a drift of the shared machine hits both alike.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/devdrv/change_tracking.h"

namespace {

using Screen_Capture::ImageRect;

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;
constexpr size_t kStoredBytes = size_t(kWidth) * ((kHeight + 7) / 8 * 8) * 4;

struct Case {
  const char* name;
  ImageRect changed;  // pixels of the new frame that differ from the stored one
};

const Case kCases[] = {
    {"no_change", ImageRect(0, 0, 0, 0)},
    {"column_worst", ImageRect(960, 0, 961, 1080)},  // only rows 0 and 1079 are touched
    {"small_area", ImageRect(800, 600, 1000, 640)},
};

struct Frames {
  std::vector<uint8_t> stored, frame, equal, saved;
};

// The stored frame, an equal copy (anchor), and the new frame with the case's change.
Frames make_frames(const Case& c) {
  Frames f;
  f.stored.assign(kStoredBytes, 0);
  std::mt19937 rng(1);
  for (size_t i = 0; i < kFrameBytes; ++i) f.stored[i] = static_cast<uint8_t>(rng());
  f.equal.assign(f.stored.begin(), f.stored.begin() + kFrameBytes);
  f.frame = f.equal;
  auto poke = [&](int32_t x, int32_t y) { f.frame[(size_t(y) * kWidth + x) * 4] ^= 0xFF; };
  if (std::string(c.name) == "column_worst") {
    poke(960, 0);
    poke(960, 1079);
  } else {
    for (int32_t y = c.changed.top; y < c.changed.bottom; ++y)
      for (int32_t x = c.changed.left; x < c.changed.right; ++x) poke(x, y);
  }
  f.saved = f.stored;
  return f;
}

void BM_Memcmp(benchmark::State& state, const Case& c) {
  Frames f = make_frames(c);
  for (auto _ : state) {
    int r = std::memcmp(f.stored.data(), f.equal.data(), kFrameBytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes) * 2);
}

void BM_Update(benchmark::State& state, const Case& c) {
  Frames f = make_frames(c);
  ImageRect box;
  for (auto _ : state) {
    int32_t pixels = UpdateChangeBox(f.stored.data(), int64_t(f.stored.size()), f.frame.data(),
                                     kWidth, kHeight, &box);
    benchmark::DoNotOptimize(pixels);
    // Put the box's old pixels back, so the next iteration finds the same change.
    for (int32_t y = box.top; y < box.bottom; ++y) {
      const size_t offset = (size_t(y) * kWidth + box.left) * 4;
      std::memcpy(f.stored.data() + offset, f.saved.data() + offset,
                  size_t(box.right - box.left) * 4);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes) * 2);
}

void BM_Find(benchmark::State& state, const Case& c, ChangeKernel kernel) {
  ChangeScanFns unused;
  if (!change_scan_fns(kernel, &unused)) {
    state.SkipWithError("processor lacks the kernels");
    return;
  }
  Frames f = make_frames(c);
  ImageRect box;
  for (auto _ : state) {
    int32_t pixels = FindChangeBoxWithKernel(kernel, f.stored.data(), f.frame.data(), kWidth,
                                             kHeight, &box);
    benchmark::DoNotOptimize(pixels);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes) * 2);
}

// Keeps the console output and collects the median real time of every benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& medians() const { return medians_; }

 private:
  std::map<std::string, double> medians_;
};

const ChangeKernel kKernels[] = {ChangeKernel::kPortable, ChangeKernel::kSSE2,
                                 ChangeKernel::kAVX2};

void configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(15)->MinTime(0.1)->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string anchor = "memcmp/equal_frames";
  configure(benchmark::RegisterBenchmark(anchor.c_str(), BM_Memcmp, kCases[0]));
  for (const Case& c : kCases) {
    configure(benchmark::RegisterBenchmark((std::string("update/") + c.name).c_str(), BM_Update, c));
    for (ChangeKernel k : kKernels) {
      configure(benchmark::RegisterBenchmark(
          (std::string("find/") + c.name + "/" + change_kernel_name(k)).c_str(), BM_Find, c, k));
    }
  }

  // Interleave repetitions unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& medians = reporter.medians();
  const auto base = medians.find(anchor);
  if (base == medians.end() || base->second <= 0) return 0;
  std::printf("\nprocessor's kernels: %s\n", change_kernel_name(change_kernel_for_cpu()));
  std::printf("median time / median of %s (%.1f us)\n", anchor.c_str(), base->second);
  for (const auto& [name, t] : medians) {
    if (name != anchor) std::printf("  %-32s %6.3f x\n", name.c_str(), t / base->second);
  }
  return 0;
}
