// The adapter's frame path at 1920 x 1080 on one core, without USB: an adapter object in
// "RUNNING" (its worker idles; the benchmark plays the adapter thread's part and takes each
// ready package off the queue, counting its bytes), fed by three synthetic workloads from
// fixed seeds:
//   typing   a text page: a character typed every fourth frame, a blinking cursor
//   scroll   a long page moving up 12 rows a frame
//   video    full-screen moving content, every pixel new in every frame
// Frames are modelled at 60 per second. For each workload the pipeline (OnFrameUpdate and
// the package taken off the queue) is timed beside the anchor, a whole-frame JPEG of every
// frame with plain libjpeg at the adapter's quality for this output (80), in the same
// iterations, each of the two first in every other frame. Reported: frames per second each sustains
// (and median_fps_ratio, the ratio of the medians of the per-frame times), bytes per frame and per second on
// the bus (at the sustained rate and at 60 frames per second), the packages by kind, and
// the heap allocations per frame on the frame path, counted by the malloc family replaced
// in allocation_counter.h, all of them and those beyond what the UYVY conversion's row buffer and the JPEG
// encoder take inside (measured once per call of each, and subtracted per package).
//
// BM_WholeJpegPackage: a whole-frame JPEG package from ConstructPackage beside plain
// libjpeg encoding the same frame with the same settings, paired in every iteration,
// medians and their ratio. Goal: ratio <= 1.1. "FullRefresh" includes the zeroing of the
// whole 4 MiB slot that the first two packages after a refresh do.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/devdrv/frame_jpeg_encoder.h"
#include "common/devdrv/kalvoscopedevice.h"
#include "common/devdrv/uyvy_convert.h"
#include "os_adapter/os_adapter.h"
#include "allocation_counter.h"
#include "plain_jpeg.h"
#include "workloads.h"

namespace {

using bench::Counting;

constexpr int kWidth = 1920, kHeight = 1080, kRefresh = 6000;
constexpr int kQuality = 80;  // the adapter's JPEG quality for a 1920 x 1080 output
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 4;

// ---- the adapter without USB ----------------------------------------------------------------

class BenchDevice : public KalvoscopeDevice {
 public:
  using KalvoscopeDevice::KalvoscopeDevice;
  ~BenchDevice() override {
    terminate();
    wait();
  }
  void execute() override {
    while (!isTerminating()) osfree_msleep(5);
    suspend();
  }
};

// A JPEG-capable adapter in "RUNNING" with a 1920 x 1080 output for a 1920 x 1080 screen,
// reprogrammed as far as the frame path can tell. Encoder configuration 1 switches
// automatically, 4 sends JPEG only.
std::unique_ptr<BenchDevice> running_adapter(uint16_t encoder_config) {
  auto device = Thread::create<BenchDevice>(0);
  device->jpeg_support = true;
  device->m_chip_kind = CHIP_N2;
  device->m_encoder_config = encoder_config;
  _MISCTIMING_T t{};
  t.vic = 129;
  t.flags = 1;
  t.htotal = 2200, t.vtotal = 1125, t.hactive = kWidth, t.vactive = kHeight;
  t.clk = 14850, t.refresh = 6000;
  t.hstart = 192, t.vstart = 41, t.hsync_width = 44, t.vsync_width = 5;
  device->m_edid_param.count = 1;
  device->m_edid_param.timing[0] = t;
  device->m_edid_param.preferred_width = kWidth;
  device->m_edid_param.preferred_height = kHeight;
  device->update_state(DEVICE_RUNNING);
  device->resume();
  device->StartDisplay(kWidth, kHeight, kRefresh);
  device->m_reconfigure = false;  // the adapter thread's part
  return device;
}

struct Bus {
  uint64_t bytes = 0, jpeg = 0, block = 0;
};

// The adapter thread's part: every ready package is taken off the queue and counted.
void take_packages(KalvoscopeDevice& device, Bus& bus) {
  for (int i = 0; i < 2; ++i) {
    const uint32_t r = device.m_queue.read_count.load();
    display_worker_t& worker = device.m_queue.workers[r & 1];
    if (worker.status.load() != WORKER_READY) return;
    bus.bytes += static_cast<uint64_t>(worker.length);
    const bool jpeg = worker.length >= 2 && worker.data[0] == 0xFF && worker.data[1] == 0xD8;
    ++(jpeg ? bus.jpeg : bus.block);
    worker.status = WORKER_FREE;
    device.m_queue.read_count = r + 1;
  }
}

// ---- workloads ----------------------------------------------------------------------------

using bench::Scroll;
using bench::Typing;
using bench::Video;

// Allocations of one call of the conversion and of one whole-frame encode (the parts of the
// frame path allowed to allocate).
struct AllowedAllocations {
  uint64_t uyvy = 0, jpeg = 0;
};

AllowedAllocations measure_allowed(const uint8_t* frame) {
  AllowedAllocations a;
  std::vector<uint8_t> dst(devdrv::kPackageSlotCapacity);
  devdrv::FrameJpegEncoder encoder;
  size_t length = 0;
  encoder.EncodeJpeg(kQuality, frame, kWidth, kHeight, dst.data(), &length);  // creates it
  {
    Counting c;
    encoder.EncodeJpeg(kQuality, frame, kWidth, kHeight, dst.data(), &length);
    a.jpeg = c.count();
  }
  {
    Counting c;
    ARGBToUYVY(frame, kWidth * 4, dst.data(), 64 * 2, 64, 32);
    a.uyvy = c.count();
  }
  return a;
}

// `encoder_config` 1: the automatic choice; 4: JPEG packages only (small changes spliced
// into the slot's previous JPEG).
template <typename W>
void BM_Pipeline(benchmark::State& state, uint16_t encoder_config = 1) {
  spdlog::set_level(spdlog::level::warn);
  W workload;
  auto device = running_adapter(encoder_config);
  bench::PlainCompressor anchor(kWidth, kHeight, kQuality);
  std::vector<uint8_t> anchor_out(devdrv::kPackageSlotCapacity);
  const AllowedAllocations allowed = measure_allowed(workload.frame(0));

  Bus bus;
  uint64_t anchor_bytes = 0, allocations = 0, frames = 0;
  double pipe_us = 0, anchor_us = 0;
  std::vector<double> t_pipe, t_anchor;
  t_pipe.reserve(state.max_iterations);
  t_anchor.reserve(state.max_iterations);
  int i = 0;
  for (auto _ : state) {
    const uint8_t* frame = workload.frame(i++);
    const auto run_anchor = [&] {
      const double t = bench::time_us([&] { anchor_bytes += anchor.compress(frame, anchor_out.data(), anchor_out.size()); });
      anchor_us += t;
      t_anchor.push_back(t);
    };
    // Each goes first every other frame, so neither always finds the frame in the cache the
    // other filled.
    const bool anchor_first = (i & 1) == 0;
    if (anchor_first) run_anchor();
    {
      Counting c;
      const double t = bench::time_us([&] {
        benchmark::DoNotOptimize(device->OnFrameUpdate(frame, kWidth, kHeight, kRefresh));
        take_packages(*device, bus);
      });
      pipe_us += t;
      t_pipe.push_back(t);
      allocations += c.count();
    }
    if (!anchor_first) run_anchor();
    ++frames;
  }
  const double n = static_cast<double>(frames);
  const double beyond = static_cast<double>(allocations) -
                        static_cast<double>(bus.block * allowed.uyvy + bus.jpeg * allowed.jpeg);
  state.counters["pipe_fps"] = n / (pipe_us / 1e6);
  state.counters["anchor_fps"] = n / (anchor_us / 1e6);
  state.counters["pipe_B_per_frame"] = static_cast<double>(bus.bytes) / n;
  state.counters["anchor_B_per_frame"] = static_cast<double>(anchor_bytes) / n;
  state.counters["pipe_MBps"] = static_cast<double>(bus.bytes) / pipe_us;  // bytes per us = MB/s
  state.counters["anchor_MBps"] = static_cast<double>(anchor_bytes) / anchor_us;
  state.counters["pipe_MBps_at60"] = static_cast<double>(bus.bytes) / n * 60 / 1e6;
  state.counters["anchor_MBps_at60"] = static_cast<double>(anchor_bytes) / n * 60 / 1e6;
  state.counters["fps_ratio"] = anchor_us / pipe_us;
  // The goal's figure: medians of the per-frame times, which a frame disturbed by the
  // machine's other work does not move.
  state.counters["median_fps_ratio"] = bench::median(t_anchor) / bench::median(t_pipe);
  state.counters["jpeg_pkgs"] = static_cast<double>(bus.jpeg);
  state.counters["partial_jpeg_pkgs"] = static_cast<double>(device->m_jpeg_partial_packages.load());
  state.counters["block_pkgs"] = static_cast<double>(bus.block);
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / n;
  state.counters["allocs_beyond_allowed_per_frame"] = beyond / n;
  char label[200];
  std::snprintf(label, sizeof label,
                "pipeline %.0f fps %.1f MB/s at 60 fps; whole-frame JPEG %.0f fps %.1f MB/s at 60 fps; "
                "allocs/frame %.2f (beyond conversion and encoder %.2f)",
                n / (pipe_us / 1e6), static_cast<double>(bus.bytes) / n * 60 / 1e6, n / (anchor_us / 1e6),
                static_cast<double>(anchor_bytes) / n * 60 / 1e6, static_cast<double>(allocations) / n, beyond / n);
  state.SetLabel(label);
}

void BM_Pipeline_Typing(benchmark::State& state) { BM_Pipeline<Typing>(state); }
void BM_Pipeline_Scroll(benchmark::State& state) { BM_Pipeline<Scroll>(state); }
void BM_Pipeline_Video(benchmark::State& state) { BM_Pipeline<Video>(state); }
void BM_Pipeline_Typing_Jpeg(benchmark::State& state) { BM_Pipeline<Typing>(state, 4); }
void BM_Pipeline_Scroll_Jpeg(benchmark::State& state) { BM_Pipeline<Scroll>(state, 4); }
void BM_Pipeline_Video_Jpeg(benchmark::State& state) { BM_Pipeline<Video>(state, 4); }

// ---- a small change spliced into the slot's JPEG beside a whole-frame JPEG package ----------

// ConstructPackage of a change of `w` x `h` pixels at (x, y) (spliced into the slot's previous
// JPEG) beside ConstructPackage of the whole output (a whole-frame JPEG package), paired in
// every iteration, medians and their ratio. The change repaints the rectangle in the stored
// frame before each pair, so the spliced slot always carries every change since its previous
// package, as in the pipeline; at the end its bytes are checked against a plain libjpeg encode
// of the stored frame. Goals: 64 x 32 ratio <= 0.03, a quarter of the output <= 0.35.
void BM_PartialJpegPackage(benchmark::State& state, int x, int y, int w, int h) {
  spdlog::set_level(spdlog::level::warn);
  Scroll page;
  auto device = running_adapter(4);
  Bus bus;
  for (int k = 0; k < 2; ++k) {
    device->OnFrameUpdate(k == 0 ? page.frame(0) : nullptr, kWidth, kHeight, kRefresh);
    take_packages(*device, bus);
  }
  const Screen_Capture::ImageRect whole(0, 0, kWidth, kHeight);
  const Screen_Capture::ImageRect change(x, y, x + w, y + h);
  std::vector<double> t_partial, t_whole;
  const uint32_t partial_before = device->m_jpeg_partial_packages.load();
  uint8_t shade = 0;
  for (auto _ : state) {
    for (int row = y; row < y + h; ++row) {
      uint8_t* p = device->m_last_frame + (static_cast<size_t>(row) * kWidth + x) * 4;
      for (int col = 0; col < w; ++col, p += 4) p[0] = p[1] = static_cast<uint8_t>(shade + col), p[2] = shade;
    }
    shade = static_cast<uint8_t>(shade + 7);
    int slot = device->pool_get_free_worker();
    t_partial.push_back(bench::time_us([&] { device->ConstructPackage(device->m_last_frame, slot, change); }));
    take_packages(*device, bus);
    slot = device->pool_get_free_worker();
    t_whole.push_back(bench::time_us([&] { device->ConstructPackage(device->m_last_frame, slot, whole); }));
    take_packages(*device, bus);
    benchmark::ClobberMemory();
  }
  const uint32_t partial = device->m_jpeg_partial_packages.load() - partial_before;
  if (partial != t_partial.size()) {
    state.SkipWithError("a change was not spliced");
    return;
  }
  // The spliced slot is the one the change went to last: the next-but-one to fill.
  bench::PlainCompressor anchor(kWidth, kHeight, kQuality);
  std::vector<uint8_t> anchor_out(devdrv::kPackageSlotCapacity);
  const size_t anchor_size = anchor.compress(device->m_last_frame, anchor_out.data(), anchor_out.size());
  const display_worker_t& spliced = device->m_queue.workers[device->m_queue.write_count.load() & 1];
  if (static_cast<size_t>(spliced.length) != (anchor_size + 3) / 4 * 4 ||
      std::memcmp(spliced.data, anchor_out.data(), anchor_size) != 0) {
    state.SkipWithError("the spliced package and the whole-frame JPEG differ");
    return;
  }
  const double m_partial = bench::median(t_partial), m_whole = bench::median(t_whole);
  state.counters["partial_us"] = m_partial;
  state.counters["whole_us"] = m_whole;
  state.counters["ratio"] = m_partial / m_whole;
  char label[112];
  std::snprintf(label, sizeof label, "median %.0f us vs whole-frame package %.0f us, ratio %.3f", m_partial, m_whole,
                m_partial / m_whole);
  state.SetLabel(label);
}

void BM_PartialJpegPackage_64x32(benchmark::State& state) { BM_PartialJpegPackage(state, 704, 600, 64, 32); }
void BM_PartialJpegPackage_Quarter(benchmark::State& state) { BM_PartialJpegPackage(state, 480, 272, 960, 540); }

// ---- whole-frame JPEG package beside plain libjpeg -----------------------------------------

void BM_WholeJpegPackage(benchmark::State& state, bool full_refresh) {
  spdlog::set_level(spdlog::level::warn);
  Scroll page;
  const uint8_t* frame = page.frame(0);
  auto device = running_adapter(4);
  Bus bus;
  // The full refresh (two packages), so the stored frame holds the picture.
  for (int k = 0; k < 2; ++k) {
    device->OnFrameUpdate(k == 0 ? frame : nullptr, kWidth, kHeight, kRefresh);
    take_packages(*device, bus);
  }
  bench::PlainCompressor anchor(kWidth, kHeight, kQuality);
  std::vector<uint8_t> anchor_out(devdrv::kPackageSlotCapacity);
  const Screen_Capture::ImageRect whole(0, 0, kWidth, kHeight);

  // Same bytes, or the comparison means nothing.
  const int slot0 = device->pool_get_free_worker();
  device->ConstructPackage(device->m_last_frame, slot0, whole);
  const display_worker_t& w0 = device->m_queue.workers[slot0];
  const size_t anchor_size = anchor.compress(device->m_last_frame, anchor_out.data(), anchor_out.size());
  if (static_cast<size_t>(w0.length) != (anchor_size + 3) / 4 * 4 ||
      std::memcmp(w0.data, anchor_out.data(), anchor_size) != 0) {
    state.SkipWithError("the package and the plain libjpeg JPEG differ");
    return;
  }
  take_packages(*device, bus);

  std::vector<double> t_package, t_anchor;
  for (auto _ : state) {
    if (full_refresh) device->m_frame_count = 0;
    const int slot = device->pool_get_free_worker();
    t_package.push_back(bench::time_us([&] { device->ConstructPackage(device->m_last_frame, slot, whole); }));
    take_packages(*device, bus);
    t_anchor.push_back(bench::time_us(
        [&] { benchmark::DoNotOptimize(anchor.compress(device->m_last_frame, anchor_out.data(), anchor_out.size())); }));
    benchmark::ClobberMemory();
  }
  const double m_package = bench::median(t_package), m_anchor = bench::median(t_anchor);
  state.counters["package_us"] = m_package;
  state.counters["libjpeg_us"] = m_anchor;
  state.counters["ratio"] = m_package / m_anchor;
  state.counters["jpeg_bytes"] = static_cast<double>(anchor_size);
  char label[112];
  std::snprintf(label, sizeof label, "median %.0f us vs plain libjpeg %.0f us, ratio %.3f", m_package, m_anchor,
                m_package / m_anchor);
  state.SetLabel(label);
}

void BM_WholeJpegPackage_Steady(benchmark::State& state) { BM_WholeJpegPackage(state, false); }
void BM_WholeJpegPackage_FullRefresh(benchmark::State& state) { BM_WholeJpegPackage(state, true); }

}  // namespace

// 600 frames: ten seconds of the workload at 60 frames per second.
BENCHMARK(BM_Pipeline_Typing)->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(BM_Pipeline_Scroll)->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(BM_Pipeline_Video)->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(BM_Pipeline_Typing_Jpeg)->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(BM_Pipeline_Scroll_Jpeg)->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(BM_Pipeline_Video_Jpeg)->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(BM_PartialJpegPackage_64x32)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PartialJpegPackage_Quarter)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_WholeJpegPackage_Steady)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_WholeJpegPackage_FullRefresh)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
