// The demo: plugs two emulated adapters with monitors, runs the real MacKalvoscope
// executable on the simulated Mac's default scenario in a child process (it inherits the
// umockdev preload library and UMOCKDEV_DIR, so its libusb talks to these adapters), stops
// it with the terminate signal after a while as the manager app does, and writes what each
// emulated monitor shows as a PNG beside the service's own snapshots of its screens.
//
// Usage: demo_runner SERVICE OUT_DIR SECONDS   (run with LD_PRELOAD=libumockdev-preload.so.0)
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "adapter_bus.h"
#include "child_process.h"
#include "records.h"


namespace {

struct Plan {
  const char* name;
  emu::Chip chip;
  emu::UsbSpeed speed;  // the adapter's link; a SuperSpeed one runs at the USB 3 rate
  int width, height, clock_10khz, hblank, vblank;
};

// A JPEG-capable adapter with a 1080p monitor on a USB 3 port and a YUV 4:2:2-only one with
// a 1024 x 768 monitor on USB 2.0: the two encodings side by side. The JPEG adapter needs
// the faster link to reach JPEG at all: it switches once the changes exceed ten whole
// 1080p frames a second (20.7 million pixels), while the block packages that carry them
// at 2 bytes a pixel fit at most 20 million pixels a second into USB 2.0's 40 MB/s.
const Plan kPlans[] = {
    {"adapter-1 (JPEG chip, 1920x1080 monitor)", emu::Chip::N2, emu::UsbSpeed::Super, 1920, 1080, 14850, 280, 45},
    {"adapter-2 (YUV 4:2:2 chip, 1024x768 monitor)", emu::Chip::E1, emu::UsbSpeed::High, 1024, 768, 6500, 320, 38},
};

// JPEG packages built whole and spliced, per adapter (bus, address), from the latest of the
// running totals the service logs (at most once a second while they change).
struct JpegCounts {
  unsigned whole = 0, spliced = 0;
};
std::map<std::pair<int, int>, JpegCounts> jpeg_counts_from_log(const std::string& log_dir) {
  std::map<std::pair<int, int>, JpegCounts> counts;
  DIR* dir = opendir(log_dir.c_str());
  if (dir == nullptr) return counts;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("kalvoscope_", 0) != 0) continue;
    std::ifstream in(log_dir + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find(" bus ");
      if (at == std::string::npos || line.find("JPEG packages") == std::string::npos) continue;
      int bus = 0, address = 0;
      unsigned whole = 0, spliced = 0;
      if (std::sscanf(line.c_str() + at, " bus %d address %d JPEG packages %u whole %u spliced", &bus, &address,
                      &whole, &spliced) == 4) {
        counts[{bus, address}] = {whole, spliced};  // running totals: the latest line counts
      }
    }
  }
  closedir(dir);
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SERVICE OUT_DIR SECONDS\n", argv[0]);
    return 2;
  }
  const std::string service = argv[1], out = argv[2];
  const int seconds = std::atoi(argv[3]);
  mkdir(out.c_str(), 0755);
  const std::string home = out + "/home";
  mkdir(home.c_str(), 0755);
  mkdir((home + "/Documents").c_str(), 0755);

  emu::AdapterBus bus;  // before any libusb use and before other threads
  std::vector<std::shared_ptr<emu::EmulatedAdapter>> adapters;
  uint32_t serial = 0x1000;
  for (const Plan& plan : kPlans) {
    emu::AdapterConfig config;
    config.chip = plan.chip;
    config.speed = plan.speed;
    // With a bus model on (KALVO_EMU_BUS, USB 2.0 by default), a SuperSpeed link carries
    // bulk data at the USB 3 rate; with it off every link is as fast as memory.
    if (plan.speed == emu::UsbSpeed::Super && bus.default_bus() != emu::BusProfile::Off)
      config.bus = emu::BusProfile::Usb3;
    config.edid = emu::monitor_edid(plan.width, plan.height, plan.clock_10khz, plan.hblank, plan.vblank, serial++,
                                     "DEMO MONITOR");
    adapters.push_back(bus.plug(config));
  }

  pid_t pid = 0;
  if (emu::spawn_child(service, {"HOME=", "SIMMAC_SNAPSHOT_DIR="}, {"HOME=" + home, "SIMMAC_SNAPSHOT_DIR=" + out},
                       "/dev/null", &pid) != 0) {
    std::fprintf(stderr, "cannot start %s\n", service.c_str());
    return 1;
  }
  std::printf("MacKalvoscope started (pid %d), running for %d s\n", pid, seconds);
  std::fflush(stdout);

  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const auto jpeg_counts = jpeg_counts_from_log(home + "/Documents/dirideduzevi");
  std::printf("\n%-46s %8s %8s %8s %8s %8s %12s %8s %-10s %s\n", "adapter", "packages", "jpeg", "whole", "spliced",
              "yuv422", "bytes", "fps", "encoding", "monitor picture");
  int streaming = 0;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const emu::AdapterState state = adapters[i]->state();
    const auto& c = state.counters;
    const auto bulks = adapters[i]->bulks();
    int accepted = 0;
    const char* encoding = "none";
    for (const auto& b : bulks) {
      if (!b.accepted()) continue;
      ++accepted;
      encoding = b.kind == emu::PackageKind::Jpeg ? "JPEG" : "YUV 4:2:2";
    }
    const std::string png = fmt::format("{}/monitor-{}.png", out, i + 1);
    adapters[i]->write_png(png);
    // Packages per second over the run; the first seconds go to start-up and the display
    // rebuild, so this is a lower bound of the streaming rate.
    const double fps = ran > 0 ? accepted / ran : 0;
    // "jpeg": JPEG packages the adapter drew (each a JPEG of its whole output); "whole" and
    // "spliced": how the service built its JPEG packages, encoded whole or with only the
    // changed MCUs spliced into the slot's previous JPEG.
    const auto found = jpeg_counts.find({adapters[i]->bus_number(), adapters[i]->device_address()});
    const bool known = found != jpeg_counts.end();
    const std::string whole = known ? std::to_string(found->second.whole) : "-";
    const std::string spliced = known ? std::to_string(found->second.spliced) : "-";
    std::printf("%-46s %8d %8d %8s %8s %8d %12llu %8.1f %-10s %s\n", kPlans[i].name, c.packages, c.jpeg_packages,
                whole.c_str(), spliced.c_str(), c.block_packages, static_cast<unsigned long long>(c.bulk_bytes), fps, encoding,
                png.c_str());
    if (c.accepted > 0) ++streaming;
    if (c.package_errors > 0) std::printf("  %d packages refused by the adapter\n", c.package_errors);
  }
  std::printf("\nscreens of the simulated Mac as the service saw them: %s/screen-<display id>.png\n", out.c_str());
  std::printf("service log: %s/Documents/dirideduzevi/\n", home.c_str());
  for (auto& adapter : adapters) bus.unplug(*adapter);
  adapters.clear();
  return streaming == static_cast<int>(std::size(kPlans)) ? 0 : 3;
}
