// End to end on a modelled bus: the typing, scrolling and video workloads at 1920 x 1080,
// offered at 60 frames per second to a real adapter object (KalvoscopeDevice, its real
// adapter thread and package queue, the real libusb) whose emulated adapter sits on a USB 2.0
// high-speed bus (40 MB/s usable; "usb3" or "off" as the first argument chooses another).
// Two adapters: a JPEG chip configured to send JPEG only, and a chip without JPEG, which
// sends YUV 4:2:2 block packages.
//
// The bench's thread plays the capture thread: it hands every frame to OnFrameUpdate when
// it is due and, while the next slot is still being sent (-2), offers it again until the
// next frame replaces it. The emulator stamps each package's arrival (its bytes crossed the
// bus and it was drawn). Reported per workload and adapter:
//   fps      screen states shown on the monitor per second: the distinct frames (the
//            latest change at or before the frame a package was built from) that reached it
//   latency  from a change on the screen (the frame's due time) to the arrival of the first
//            package built from that frame or a later one: median and 99th percentile
//   MB/s     bytes on the bus per second, and the packages by kind
//
// Usage: e2e_bench [usb2|usb3|off] [SECONDS]   (run with LD_PRELOAD=libumockdev-preload.so.0)
#include <libusb.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_bus.h"
#include "common/devdrv/kalvoscopedevice.h"
#include "common/statistic/statistic.h"
#include "os_adapter/display_lock.h"
#include "os_adapter/os_adapter.h"
#include "records.h"
#include "simmac/simmac.h"
#include "workloads.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::kFrameBytes;
using bench::kHeight;
using bench::kWidth;

constexpr int kRefresh = 6000;
constexpr auto kFramePeriod = std::chrono::microseconds(16667);

// The real adapter thread; the object ends it before it goes.
class StreamingDevice : public KalvoscopeDevice {
 public:
  using KalvoscopeDevice::KalvoscopeDevice;
  ~StreamingDevice() override {
    terminate();
    wait();
  }
};

struct AdapterKind {
  const char* name;
  emu::Chip chip;
  std::optional<uint8_t> encoder_config;
};

const AdapterKind kAdapters[] = {
    {"JPEG chip (JPEG only)", emu::Chip::N2, uint8_t{4}},
    {"block-package chip", emu::Chip::N1, std::nullopt},
};

struct Result {
  double fps = 0, offered_changes_per_s = 0;
  double latency_median_ms = 0, latency_p99_ms = 0;
  double mb_per_s = 0;
  int jpeg = 0, block = 0, undelivered = 0;
};

template <typename Condition>
bool wait_for(Condition&& c, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!c()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

std::vector<uint8_t> monitor_edid() {
  emu::EdidContent content;  // a 1920 x 1080 monitor
  return emu::build_edid(content);
}

// One workload on one adapter kind. Empty result and a message on stderr when the adapter
// could not be brought to streaming.
template <typename W>
bool run(emu::AdapterBus& bus, libusb_context* ctx, const AdapterKind& kind, emu::BusProfile profile,
         int seconds, Result* out) {
  emu::AdapterConfig config;
  config.chip = kind.chip;
  config.config_byte = kind.encoder_config;
  config.edid = monitor_edid();
  config.bus = profile;
  auto adapter = bus.plug(config);
  libusb_device* usb = nullptr;
  wait_for([&] { return (usb = emu::find_device(ctx, *adapter)) != nullptr; }, std::chrono::seconds(10));
  if (!usb) {
    std::fprintf(stderr, "the adapter did not appear in libusb's list\n");
    return false;
  }
  bool ok = false;
  {
    auto device = Thread::create<StreamingDevice>(0);
    ok = device->start(usb) == 0 &&
         wait_for([&] { return device->state() == DEVICE_WAIT_MONITOR; }, std::chrono::seconds(10));
    display_info_t info{};
    ok = ok && device->UpdateDisplay(&info) && device->state() == DEVICE_RUNNING;
    if (ok) {
      device->StartDisplay(kWidth, kHeight, kRefresh);
      ok = wait_for([&] { return !device->m_reconfigure.load() && adapter->state().transfer_started; },
                    std::chrono::seconds(10));
    }
    if (!ok) std::fprintf(stderr, "the adapter did not reach streaming (%s)\n", device_state_name(device->state()));

    W workload;
    std::vector<uint8_t> previous(kFrameBytes);
    if (ok) {
      // The full refresh of the first frame (both rectangles), before the measurement.
      const uint8_t* first = workload.frame(0);
      std::memcpy(previous.data(), first, kFrameBytes);
      const size_t before = adapter->bulks().size();
      ok = wait_for(
          [&] {
            device->OnFrameUpdate(first, kWidth, kHeight, kRefresh);
            size_t drawn = 0;
            const auto b = adapter->bulks();
            for (size_t i = before; i < b.size(); ++i) drawn += b[i].accepted();
            return drawn >= 2;
          },
          std::chrono::seconds(20));
      if (!ok) std::fprintf(stderr, "the full refresh did not reach the monitor\n");
    }

    if (ok) {
      // Let the queue drain, then measure from a clean mark.
      wait_for([&] { return device->m_queue.read_count.load() == device->m_queue.write_count.load(); },
               std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const size_t mark = adapter->bulks().size();
      const int frames = seconds * 60;
      std::vector<int> built;                                  // source frame of each package
      std::vector<std::pair<int, Clock::time_point>> changes;  // frame, when it changed
      std::vector<int> state_of(static_cast<size_t>(frames) + 1, 0);  // latest change <= frame
      const auto start = Clock::now();
      const uint8_t* last = nullptr;
      for (int i = 1; i <= frames; ++i) {
        const auto due = start + (i - 1) * kFramePeriod;
        std::this_thread::sleep_until(due);
        const uint8_t* frame = last = workload.frame(i);
        const bool changed = std::memcmp(frame, previous.data(), kFrameBytes) != 0;
        if (changed) {
          changes.emplace_back(i, due);
          std::memcpy(previous.data(), frame, kFrameBytes);
        }
        state_of[static_cast<size_t>(i)] = changed ? i : state_of[static_cast<size_t>(i - 1)];
        const auto next_due = due + kFramePeriod;
        for (;;) {
          const int rc = device->OnFrameUpdate(frame, kWidth, kHeight, kRefresh);
          if (rc == 0) built.push_back(i);
          if (rc != -2 || Clock::now() + std::chrono::milliseconds(1) >= next_due) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      const double window = std::chrono::duration<double>(Clock::now() - start).count();
      // The last frame stays on the screen: offered again until a package of it was built,
      // so that the last changes reach the monitor too (outside the window of the rate).
      wait_for(
          [&] {
            if (device->OnFrameUpdate(last, kWidth, kHeight, kRefresh) == 0) built.push_back(frames);
            return !built.empty() && built.back() == frames;
          },
          std::chrono::seconds(5));
      // Every package built has arrived (or the bus gave up on it).
      wait_for(
          [&] {
            size_t n = 0;
            const auto b = adapter->bulks();
            for (size_t i = mark; i < b.size(); ++i) n += !b[i].zero_length();
            return n >= built.size();
          },
          std::chrono::seconds(20));

      std::vector<emu::BulkRecord> packages;
      for (const auto& b : adapter->bulks()) packages.push_back(b);
      packages.erase(packages.begin(), packages.begin() + static_cast<long>(mark));
      std::erase_if(packages, [](const emu::BulkRecord& b) { return b.zero_length(); });
      if (packages.size() != built.size())
        std::fprintf(stderr, "  %zu packages built, %zu on the bus: the pairing is cut to the shorter\n",
                     built.size(), packages.size());
      const size_t n = std::min(packages.size(), built.size());

      Result r;
      uint64_t bytes = 0;
      std::vector<int> shown;
      for (size_t k = 0; k < n; ++k) {
        bytes += packages[k].length;
        if (!packages[k].accepted()) continue;
        (packages[k].kind == emu::PackageKind::Jpeg ? r.jpeg : r.block)++;
        const int s = state_of[static_cast<size_t>(built[k])];
        if (shown.empty() || shown.back() != s) shown.push_back(s);
      }
      std::vector<double> latency_ms;
      size_t k = 0;
      for (const auto& [frame, when] : changes) {
        while (k < n && (built[k] < frame || !packages[k].accepted())) ++k;
        if (k == n) {
          ++r.undelivered;
          continue;
        }
        latency_ms.push_back(std::chrono::duration<double, std::milli>(packages[k].arrived - when).count());
      }
      r.fps = static_cast<double>(shown.size()) / window;
      r.offered_changes_per_s = static_cast<double>(changes.size()) / window;
      r.latency_median_ms = percentile(latency_ms, 0.5);
      r.latency_p99_ms = percentile(latency_ms, 0.99);
      r.mb_per_s = static_cast<double>(bytes) / window / 1e6;
      *out = r;
    }
  }
  libusb_unref_device(usb);
  bus.unplug(*adapter);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "usb2";
  const auto profile = emu::parse_bus_profile(name);
  if (!profile) {
    std::fprintf(stderr, "usage: %s [usb2|usb3|off] [SECONDS]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  spdlog::set_level(spdlog::level::err);  // the table, not the service's progress lines

  emu::AdapterBus bus;  // before libusb and before other threads
  static ZTStatistic* const stat = new ZTStatistic();
  (void)stat;
  simmac::reset_to_default();
  osfree_init_display_lock();
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 1;

  std::printf("bus %s (%.0f MB/s usable), 1920 x 1080 at 60 frames per second offered, %d s each\n",
              emu::to_string(*profile), emu::bulk_bytes_per_second(*profile) / 1e6, seconds);
  std::printf("%-8s %-22s %8s %9s %12s %12s %8s %6s %6s\n", "workload", "adapter", "fps", "changes/s",
              "latency p50", "latency p99", "MB/s", "jpeg", "block");
  int failures = 0;
  for (const AdapterKind& kind : kAdapters) {
    struct Named {
      const char* name;
      bool (*fn)(emu::AdapterBus&, libusb_context*, const AdapterKind&, emu::BusProfile, int, Result*);
    };
    const Named workloads[] = {{"typing", &run<bench::Typing>},
                               {"scroll", &run<bench::Scroll>},
                               {"video", &run<bench::Video>}};
    for (const Named& w : workloads) {
      Result r;
      if (!w.fn(bus, ctx, kind, *profile, seconds, &r)) {
        ++failures;
        continue;
      }
      std::printf("%-8s %-22s %8.1f %9.1f %9.1f ms %9.1f ms %8.1f %6d %6d", w.name, kind.name, r.fps,
                  r.offered_changes_per_s, r.latency_median_ms, r.latency_p99_ms, r.mb_per_s, r.jpeg, r.block);
      if (r.undelivered) std::printf(" (%d changes never arrived)", r.undelivered);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  libusb_exit(ctx);
  return failures == 0 ? 0 : 1;
}
