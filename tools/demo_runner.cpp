// The demo: plugs two emulated adapters with monitors, starts the menu-bar manager app
// ZTDisplayManager from its bundle on the simulated Mac's default scenario in a child
// process, which launches the real MacKalvoscope service from the bundle (both inherit the
// umockdev preload library and UMOCKDEV_DIR, so the service's libusb talks to these
// adapters). After a while it writes what each emulated monitor shows as a PNG beside the
// service's own snapshots of its screens, then works the app through its simulated Mac's
// control channel as a user would: opens the popover, turns the service off and on again,
// and exits the app; each step prints what it verified.
//
// Usage: demo_runner APP OUT_DIR SECONDS   (run with LD_PRELOAD=libumockdev-preload.so.0;
// APP is the ZTDisplayManager.app folder). The app runs "/usr/bin/pgrep" and
// "/usr/bin/pkill" on the service's name: run it in a PID namespace of its own so that
// they see only its processes.
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>


#include <dirent.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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


// --- the manager app and its service as processes -------------------------------------------

using namespace std::chrono_literals;
constexpr auto kStepDeadline = 30s;  // for each condition a step waits for

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The pids of the processes named MacKalvoscope that have not ended (zombies excluded), as
// /proc shows them (this PID namespace's).
std::vector<pid_t> running_services() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    const char state = line[close + 2];
    if (line.substr(open + 1, close - open - 1) == "MacKalvoscope" && state != 'Z' && state != 'X')
      pids.push_back(std::stoi(name));
  }
  closedir(proc);
  return pids;
}

// One command over the app's control channel: its answer line, or none when the app did
// not answer (it is still starting: tried again until the deadline; or it ended).
std::optional<std::string> control(const std::string& socket_path, const std::string& command) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string line = command + "\n";
      std::optional<std::string> answer;
      if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        std::string got;
        char c = 0;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') got.push_back(c);
        if (c == '\n') answer = got;
      }
      close(fd);
      return answer;
    }
    close(fd);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};
std::optional<Frame> parse_frame(const std::string& answer, const char* format) {
  Frame f;
  if (std::sscanf(answer.c_str(), format, &f.x, &f.y, &f.width, &f.height) != 4) return std::nullopt;
  return f;
}

// The first line of `path` that contains `marker`, from the marker on; "" when none.
std::string line_from(const std::string& path, const std::string& marker) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) return line.substr(at);
  }
  return "";
}

// The service's banner "start kalvoscope <version>, Build time <time>" as the manager shows
// it: "<version> (<time>)"; "" when the log has none.
std::string version_from_banner(const std::string& log_dir) {
  DIR* dir = opendir(log_dir.c_str());
  if (dir == nullptr) return "";
  std::string found;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("kalvoscope_", 0) != 0) continue;
    std::string banner = line_from(log_dir + "/" + name, "start kalvoscope ");
    const size_t comma = banner.find(", Build time ");
    if (comma == std::string::npos) continue;
    found = banner.substr(17, comma - 17) + " (" + banner.substr(comma + 13) + ")";
  }
  closedir(dir);
  return found;
}

// The accessibility identifier of the popover's service switch.
constexpr const char* kServiceToggle = "serviceToggle";

class Manager {
 public:
  Manager(std::string socket_path, pid_t pid) : socket_(std::move(socket_path)), pid_(pid) {}
  std::string command(const std::string& line) const { return control(socket_, line).value_or("(no answer)"); }
  // A left click at the middle of the popover's part (identifier or text): the click's
  // answer, or why there was none.
  std::string click(const std::string& part) const {
    const std::string where = command("popover-find " + part);
    const std::optional<Frame> f = parse_frame(where, "ok %lf %lf %lf %lf");
    if (!f) return "cannot find \"" + part + "\": " + where;
    return command(fmt::format("click-popover {} {}", f->x + f->width / 2, f->y + f->height / 2));
  }
  bool shows(const std::string& part) const { return command("popover-find " + part).rfind("ok ", 0) == 0; }
  // Its wait status once it has exited, or none when it still runs after `deadline`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline) {
    int status = 0;
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, deadline)) return std::nullopt;
    pid_ = -1;
    return status;
  }
  void kill_if_running() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string socket_;
  pid_t pid_;
};

// Prints one step and what it verified; returns whether it held.
bool report_step(int number, const std::string& what, bool verified, const std::string& detail) {
  std::printf("step %d: %-44s %s  %s\n", number, what.c_str(), verified ? "ok    " : "FAILED", detail.c_str());
  std::fflush(stdout);
  return verified;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s APP OUT_DIR SECONDS\n", argv[0]);
    return 2;
  }
  const std::string app = argv[1], out = argv[2];
  const int seconds = std::atoi(argv[3]);
  mkdir(out.c_str(), 0755);
  char absolute[PATH_MAX];
  if (realpath(out.c_str(), absolute) == nullptr) {
    std::fprintf(stderr, "cannot use %s\n", out.c_str());
    return 1;
  }
  const std::string home = out + "/home";
  mkdir(home.c_str(), 0755);
  mkdir((home + "/Documents").c_str(), 0755);
  const std::string socket_path = std::string(absolute) + "/manager.sock";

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

  // The app's environment is the service's too (it launches it with the app's own): the
  // preload library, UMOCKDEV_DIR, the home and the snapshot folder, whose screens only the
  // service writes. The control channel is the app's: the service leaves a served path alone.
  const std::string manager = app + "/Contents/MacOS/ZTDisplayManager";
  pid_t pid = 0;
  if (emu::spawn_child(manager, {"HOME=", "SIMMAC_SNAPSHOT_DIR=", "SIMMAC_SNAPSHOT_PROCESS=", "SIMMAC_CONTROL="},
                       {"HOME=" + home, "SIMMAC_SNAPSHOT_DIR=" + out, "SIMMAC_SNAPSHOT_PROCESS=MacKalvoscope",
                        "SIMMAC_CONTROL=" + socket_path},
                       out + "/manager.log", &pid) != 0) {
    std::fprintf(stderr, "cannot start %s\n", manager.c_str());
    return 1;
  }
  Manager ztdm(socket_path, pid);
  const auto started = std::chrono::steady_clock::now();
  if (!wait_until([] { return running_services().size() == 1; }, kStepDeadline)) {
    std::fprintf(stderr, "ZTDisplayManager (pid %d) started no MacKalvoscope\n", pid);
    ztdm.kill_if_running();
    return 1;
  }
  std::printf("ZTDisplayManager started from %s (pid %d); it launched MacKalvoscope from its bundle (pid %d); "
              "running for %d s\n",
              app.c_str(), pid, running_services()[0], seconds);
  std::fflush(stdout);
  std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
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

  // The manager app, as a user works it.
  std::printf("\n== the manager app (its log: %s/manager.log)\n", out.c_str());
  bool verified = true;
  {
    const std::string shown_version = line_from(out + "/manager.log", "[ZTDisplayManager] Helper version: ");
    const std::string version = shown_version.empty() ? "" : shown_version.substr(35);
    const std::string built = version_from_banner(home + "/Documents/dirideduzevi");
    const std::string clicked = ztdm.command("click-status-item");
    const std::optional<Frame> popover = parse_frame(ztdm.command("popover"), "ok shown %lf %lf %lf %lf");
    const std::string png = out + "/popover.png";
    const bool written = ztdm.command("write-screen-png " + png) == "ok";
    const bool ok = clicked == "ok" && popover && popover->width == 300 && popover->height == 240 && written &&
                    ztdm.shows("Service Running") && !built.empty() && version == built &&
                    ztdm.shows("Version: " + version) && running_services().size() == 1;
    verified &= report_step(
        1, "click the status item", ok,
        popover ? fmt::format("popover {} x {} at ({}, {}), \"Service Running\", \"Version: {}\" (the built service's: "
                              "{}); {}",
                              popover->width, popover->height, popover->x, popover->y, version, built, png)
                : "no popover: " + clicked);
  }
  std::vector<int> before_restart;
  {
    const std::string clicked = ztdm.click(kServiceToggle);
    const bool stopped = wait_until([] { return running_services().empty(); }, kStepDeadline);
    const std::string png = out + "/popover-stopped.png";
    const bool ok = clicked == "ok" && stopped && ztdm.shows("Service Stopped") &&
                    ztdm.command("write-screen-png " + png) == "ok";
    verified &= report_step(2, "turn the switch off", ok,
                            fmt::format("no MacKalvoscope runs, \"Service Stopped\"; {}", png));
    for (auto& adapter : adapters) before_restart.push_back(adapter->state().counters.accepted);
  }
  {
    const std::string clicked = ztdm.click(kServiceToggle);
    const bool running = wait_until([] { return running_services().size() == 1; }, kStepDeadline);
    // The monitors show the desktop again: each adapter takes new pictures.
    constexpr int kNewPictures = 3;
    const bool pictures = wait_until(
        [&] {
          for (size_t i = 0; i < adapters.size(); ++i)
            if (adapters[i]->state().counters.accepted < before_restart[i] + kNewPictures) return false;
          return true;
        },
        kStepDeadline);
    std::string written;
    for (size_t i = 0; i < adapters.size(); ++i) {
      const std::string png = fmt::format("{}/monitor-{}-restarted.png", out, i + 1);
      adapters[i]->write_png(png);
      written += (written.empty() ? "" : ", ") + png;
    }
    const bool ok = clicked == "ok" && running && pictures && ztdm.shows("Service Running");
    verified &= report_step(3, "turn the switch on again", ok,
                            fmt::format("MacKalvoscope runs again (pid {}), both monitors take new pictures; {}",
                                        running ? running_services()[0] : 0, written));
  }
  {
    const std::string clicked = ztdm.click("Exit Manager");
    const std::string png = out + "/popover-exit.png";
    const bool ok = clicked == "ok" && ztdm.shows("Exit Kalvoscope Manager") &&
                    ztdm.shows("Are you sure you want to exit?") && ztdm.command("write-screen-png " + png) == "ok";
    verified &= report_step(4, "click \"Exit Manager\"", ok, "the confirmation \"Exit Kalvoscope Manager\"; " + png);
  }
  {
    // The app ends while it handles the click: the click may get no answer.
    const std::string clicked = ztdm.click("Exit");
    const std::optional<int> status = ztdm.wait_for_exit(kStepDeadline);
    const bool none_left = wait_until([] { return running_services().empty(); }, kStepDeadline);
    const bool ok = (clicked == "ok" || clicked == "(no answer)") && status && WIFEXITED(*status) &&
                    WEXITSTATUS(*status) == 0 && none_left;
    verified &= report_step(5, "click \"Exit\"", ok,
                            status ? fmt::format("ZTDisplayManager exited with status {}; no MacKalvoscope left",
                                                 WIFEXITED(*status) ? WEXITSTATUS(*status) : -1)
                                   : "ZTDisplayManager still runs");
  }
  ztdm.kill_if_running();
  for (pid_t left : running_services()) kill(left, SIGKILL);

  for (auto& adapter : adapters) bus.unplug(*adapter);
  adapters.clear();
  if (!verified) return 4;
  return streaming == static_cast<int>(std::size(kPlans)) ? 0 : 3;
}
