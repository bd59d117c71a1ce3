// The display service's memory after hot-plug churn: the real MacKalvoscope executable runs
// as a child of this process, which emulates its adapters (the child inherits the umockdev
// preload library and UMOCKDEV_DIR, so its libusb talks to them). Two adapters stay plugged
// throughout: a JPEG chip with a 1920 x 1080 monitor and a YUV 4:2:2 chip with a 1280 x 720
// one. Each cycle plugs two more (a JPEG and a YUV 4:2:2 chip), waits until both show
// pictures, swaps each one's monitor for one of another size, waits for pictures again, and
// pulls the two out; the monitors cycle through 1920 x 1080, 1280 x 720, 1680 x 1050 and
// 3840 x 2160, and every plug and monitor change rebuilds the displays and restarts capture,
// so frame, composition, capture and package buffers of many sizes come and go. The two
// adapters that stay keep their monitors: an adapter keeps its frame buffers at the largest
// size it has needed, which would otherwise count in the end figure.
//
// Reported per run: the service's resident memory (VmRSS of /proc/<pid>/status, the median
// of five readings 200 ms apart while both adapters stream) at the start and at the end,
// their ratio (the goal: at most 1.5), the peak (VmHWM), and the service's processor time
// (user and system, in % of one core) over 10 s while the two adapters stream before the
// churn: what the frame path and the simulated Mac's capture cost.
//
// The anchor is the same churn with the allocator's mmap threshold left dynamic, as glibc
// keeps it unless a program fixes it: a library preloaded into the child for that run only
// (hotplug_dynamic_threshold) ignores the service's mallopt(M_MMAP_THRESHOLD, ...). The
// service has no setting for it.
//
// Usage: hotplug_memory_bench [CYCLES] [both|built|dynamic]   (default 8 both; run with
// LD_PRELOAD=libumockdev-preload.so.0). A run of 8 cycles takes about 80 s, of 12 two minutes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter_bus.h"
#include "chip_profile.h"
#include "child_process.h"
#include "records.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartDeadline = 90s;  // adapters, virtual displays, the first display rebuild
constexpr auto kStepDeadline = 60s;
constexpr auto kCpuWindow = 10s;  // of the processor-time figure

struct Monitor {
  const char* name;
  int width, height, clock_10khz, hblank, vblank;  // a 60 Hz timing
};
const Monitor kMonitors[] = {
    {"1920x1080", 1920, 1080, 14850, 280, 45},
    {"1280x720", 1280, 720, 7425, 370, 30},
    {"1680x1050", 1680, 1050, 11900, 160, 30},
    {"3840x2160", 3840, 2160, 59400, 560, 90},
};
constexpr int kMonitorCount = static_cast<int>(std::size(kMonitors));

uint32_t g_serial = 0x3000;  // every monitor a serial of its own
std::vector<uint8_t> edid_of(const Monitor& m) {
  return emu::monitor_edid(m.width, m.height, m.clock_10khz, m.hblank, m.vblank, g_serial++, "CHURN MONITOR");
}

std::shared_ptr<emu::EmulatedAdapter> plug(emu::AdapterBus& bus, emu::Chip chip, const Monitor& monitor) {
  emu::AdapterConfig config;
  config.chip = chip;
  config.speed = emu::profile(chip).jpeg ? emu::UsbSpeed::Super : emu::UsbSpeed::High;
  config.edid = edid_of(monitor);
  return bus.plug(config);
}

// Accepted packages among the adapter's bulk transfers from index `mark` on.
int accepted_since(const emu::EmulatedAdapter::View& v, size_t mark) {
  int n = 0;
  for (size_t i = mark; i < v.bulks.size(); ++i) n += v.bulks[i].accepted();
  return n;
}

bool shows_pictures_since(const emu::EmulatedAdapter& adapter, size_t mark, int packages,
                          std::chrono::milliseconds deadline) {
  return adapter.wait_until([&](const emu::EmulatedAdapter::View& v) { return accepted_since(v, mark) >= packages; },
                            deadline);
}

// Reads of the monitor-present status byte answered since control transfer `mark`.
int status_reads_since(const emu::EmulatedAdapter::View& v, size_t mark) {
  int n = 0;
  for (size_t i = mark; i < v.controls.size(); ++i) {
    const emu::ControlRecord& c = v.controls[i];
    n += c.direction == emu::ReportDirection::Get && c.command.kind == emu::CommandKind::XdataRead &&
         c.command.address <= emu::reg::kStatus && emu::reg::kStatus < c.command.address + 4;
  }
  return n;
}

// Replaces the monitors of both adapters at once. A new monitor is plugged once the service
// has let the old one go: the third monitor-present read after it left is made while the
// adapter waits for a monitor (two reads without one, 500 ms apart, end its display; the
// next read comes from the waiting state), so every package drawn after the new plug is of
// the new monitor. Returns the bulk-transfer marks from which the new monitors' pictures
// count; none when the service did not let an old monitor go.
std::optional<std::pair<size_t, size_t>> swap_monitors(emu::EmulatedAdapter& first, const Monitor& first_monitor,
                                                       emu::EmulatedAdapter& second, const Monitor& second_monitor) {
  const size_t first_controls = first.controls().size(), second_controls = second.controls().size();
  first.unplug_monitor();
  second.unplug_monitor();
  auto let_go = [](emu::EmulatedAdapter& adapter, size_t controls) {
    return adapter.wait_until(
        [&](const emu::EmulatedAdapter::View& v) { return status_reads_since(v, controls) >= 3; }, kStepDeadline);
  };
  if (!let_go(first, first_controls) || !let_go(second, second_controls)) return std::nullopt;
  const std::pair<size_t, size_t> marks{first.bulks().size(), second.bulks().size()};
  first.plug_monitor(edid_of(first_monitor));
  second.plug_monitor(edid_of(second_monitor));
  return marks;
}

// The child's VmRSS or VmHWM in KiB; -1 when it cannot be read.
long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

// The child's processor time (user and system) in seconds; -1 when it cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  // After the name: state, then fields 4 to 13, then utime and stime (fields 14 and 15).
  if (std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The median of five VmRSS readings 200 ms apart.
long resident_kib(pid_t pid) {
  std::vector<long> readings;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    readings.push_back(status_kib(pid, "VmRSS:"));
  }
  std::sort(readings.begin(), readings.end());
  return readings[2];
}

struct Run {
  bool ok = false;
  long start_kib = 0, end_kib = 0, peak_kib = 0;
  double streaming_cpu = 0;  // processor time per second while the two adapters stream
  int cycles = 0, cycles_shown = 0;
  double seconds = 0;
};

// One child service through `cycles` cycles; `preload` is added to its LD_PRELOAD.
Run churn(emu::AdapterBus& bus, int cycles, const std::string& preload) {
  Run run;
  testing_support::TempDir home;
  mkdir((home.path() + "/Documents").c_str(), 0755);
  auto jpeg = plug(bus, emu::Chip::N2, kMonitors[0]);
  auto yuv = plug(bus, emu::Chip::E1, kMonitors[1]);

  std::vector<std::string> add = {"HOME=" + home.path()};
  std::vector<std::string> drop = {"HOME=", "SIMMAC_"};
  if (!preload.empty()) {
    const char* inherited = std::getenv("LD_PRELOAD");
    add.push_back("LD_PRELOAD=" + std::string(inherited ? inherited : "") + " " + preload);
    drop.push_back("LD_PRELOAD=");
  }
  pid_t pid = -1;
  if (emu::spawn_child(KALVO_SERVICE_BINARY, drop, add, home.path() + "/stderr", &pid) != 0) {
    std::fprintf(stderr, "cannot start %s\n", KALVO_SERVICE_BINARY);
    return run;
  }
  const auto started = Clock::now();
  // Both adapters stream: the start figure.
  auto settle = [&](int packages, std::chrono::seconds deadline) {
    const size_t jm = jpeg->bulks().size(), ym = yuv->bulks().size();
    return shows_pictures_since(*jpeg, jm, packages, deadline) && shows_pictures_since(*yuv, ym, packages, deadline);
  };
  if (!shows_pictures_since(*jpeg, 0, 1, kStartDeadline) || !shows_pictures_since(*yuv, 0, 1, kStartDeadline) ||
      !settle(20, kStepDeadline)) {
    std::fprintf(stderr, "the service did not bring both adapters to streaming (see %s/stderr)\n",
                 home.path().c_str());
  } else {
    run.start_kib = resident_kib(pid);
    // What the service (with the simulated Mac's capture) spends while the two stream.
    const double cpu_before = cpu_seconds(pid);
    const auto window_start = Clock::now();
    std::this_thread::sleep_for(kCpuWindow);
    run.streaming_cpu = (cpu_seconds(pid) - cpu_before) /
                        std::chrono::duration<double>(Clock::now() - window_start).count();
    bool ok = true;
    for (int i = 0; i < cycles && ok; ++i) {
      // Four different monitors in every cycle, each size in another place than before.
      const Monitor& a = kMonitors[(i + 1) % kMonitorCount];
      const Monitor& b = kMonitors[(i + 2) % kMonitorCount];
      const Monitor& a_then = kMonitors[(i + 3) % kMonitorCount];
      const Monitor& b_then = kMonitors[i % kMonitorCount];
      auto extra_jpeg = plug(bus, emu::Chip::N2, a);
      auto extra_yuv = plug(bus, emu::Chip::E1, b);
      bool shown = shows_pictures_since(*extra_jpeg, 0, 2, kStepDeadline) &&
                   shows_pictures_since(*extra_yuv, 0, 2, kStepDeadline);
      const auto marks = shown ? swap_monitors(*extra_jpeg, a_then, *extra_yuv, b_then) : std::nullopt;
      shown = marks && shows_pictures_since(*extra_jpeg, marks->first, 2, kStepDeadline) &&
              shows_pictures_since(*extra_yuv, marks->second, 2, kStepDeadline);
      run.cycles_shown += shown;
      bus.unplug(*extra_jpeg);
      bus.unplug(*extra_yuv);
      // The service has deleted both adapter objects (their handles closed).
      ok = extra_jpeg->wait_for_open_handles(0, kStepDeadline) && extra_yuv->wait_for_open_handles(0, kStepDeadline);
      if (!ok) std::fprintf(stderr, "cycle %d: the service kept an unplugged adapter open\n", i + 1);
      run.cycles = i + 1;
      std::fprintf(stderr,
                   "  cycle %d/%d: JPEG chip %s then %s, YUV chip %s then %s: %s; VmRSS after the unplug %ld MiB\n",
                   i + 1, cycles, a.name, a_then.name, b.name, b_then.name, shown ? "shown" : "NOT SHOWN",
                   status_kib(pid, "VmRSS:") / 1024);
    }
    // The same adapters as at the start, streaming again after the last rebuild.
    if (ok && settle(20, kStepDeadline)) {
      run.end_kib = resident_kib(pid);
      run.peak_kib = status_kib(pid, "VmHWM:");
      run.ok = true;
    } else {
      std::fprintf(stderr, "the two adapters did not stream after the churn\n");
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  bus.unplug(*jpeg);
  bus.unplug(*yuv);
  return run;
}

void report(const char* what, const Run& r) {
  if (!r.ok) {
    std::printf("%-38s failed after %d cycles\n", what, r.cycles);
    return;
  }
  std::printf("%-38s %6d %6d %10.1f %10.1f %7.2f %10.1f %8.0f%% %6.0f\n", what, r.cycles, r.cycles_shown,
              r.start_kib / 1024.0, r.end_kib / 1024.0, static_cast<double>(r.end_kib) / r.start_kib,
              r.peak_kib / 1024.0, r.streaming_cpu * 100, r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::string mode = argc > 2 ? argv[2] : "both";
  if (cycles < 1 || (mode != "both" && mode != "built" && mode != "dynamic")) {
    std::fprintf(stderr, "usage: %s [CYCLES] [both|built|dynamic]\n", argv[0]);
    return 2;
  }
  emu::AdapterBus bus;  // before any libusb use and before other threads
  std::optional<Run> built, dynamic;
  if (mode != "dynamic") {
    std::fprintf(stderr, "the service as built:\n");
    built = churn(bus, cycles, "");
  }
  if (mode != "built") {
    std::fprintf(stderr, "anchor, the mmap threshold left dynamic:\n");
    dynamic = churn(bus, cycles, KALVO_DYNAMIC_THRESHOLD_PRELOAD);
  }
  std::printf("\n%-38s %6s %6s %10s %10s %7s %10s %9s %6s\n", "run", "cycles", "shown", "start MiB", "end MiB",
              "end/st", "peak MiB", "CPU", "s");
  if (built) report("service as built", *built);
  if (dynamic) report("anchor: mmap threshold left dynamic", *dynamic);
  if (built && built->ok) {
    const double ratio = static_cast<double>(built->end_kib) / built->start_kib;
    std::printf("\nend within 1.5 x start: %s (%.2f)\n", ratio <= 1.5 ? "yes" : "NO", ratio);
  }
  return (built && !built->ok) || (dynamic && !dynamic->ok) ? 1 : 0;
}
