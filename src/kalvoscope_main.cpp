/*
 * Brings the service up, then drives it from one endless loop on the main thread. Start-up opens
 * the log and waits for the capture permission before it starts the power and watchdog threads.
 * The state decides what a pass does: 0 creates the job, 1 waits on the semaphore and then runs
 * error recovery and screen detection, 2 polls for wake-up with the job deleted. exit_program,
 * StartSleep and screen_error_handler leave the job alone: they set atomics or signal the
 * semaphore, and a later pass acts on it.
 */
#include "kalvoscope_main.h"

#include <dispatch/dispatch.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "build_config.h"
#include "common/devdrv/displaymanage.h"
#include "common/statistic/statistic.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"
#include "screencapture/ScreenCapture.h"
#include "screencapture/screendetect.h"
#include "system/power_status.h"
#include "system/watchdog.h"
#include "usbdetector/usbdetect.h"
#include "virtualdisplay/virtual_display.h"
#include "os_adapter/display_lock.h"

// The one copy of the version marker in the executable: a single literal.
static const char kBanner[] = "start kalvoscope " KALVO_VERSION ", Build time " KALVO_BUILD_TIME;

const char* kalvoscope_banner() { return kBanner; }

DisplayManager* g_DisplayManager = nullptr;
USBDetector* g_USBDetector = nullptr;
ScreenDetector* g_ScreenDetector = nullptr;
ZTStatistic* g_statistic = nullptr;

namespace {

constexpr size_t kPathBuffer = 256;

// -1 until start-up has the log and the counters ready; a pass in that state only feeds the
// watchdog.
std::atomic<int32_t> sys_state{-1};
dispatch_semaphore_t g_event_display_change = nullptr;
std::atomic<bool> g_watchdog_timeout{false};
std::atomic<bool> g_screen_error{false};
std::atomic<uint32_t> g_error_time{0};
std::atomic<uint32_t> g_screen_error_reports{0};
// Main thread only.
RecoveryState g_recovery;
int32_t g_work_passes = 0;

uint32_t now32() { return static_cast<uint32_t>(osfree_gettime()); }

// std::exit does not delete what the raw global pointers own, so callers take the job down first.
[[noreturn]] void end_process(int status) { std::exit(status); }

// The job's screen-detector hooks; without a screen detector (no job) there is nothing
// to capture and no display counts as active.
int32_t active_monitors() { return g_ScreenDetector ? g_ScreenDetector->GetActiveMonitorsCount() : 0; }
void pause_capture() {
  if (g_ScreenDetector) g_ScreenDetector->pause();
}
void run_screen_detector() {
  if (g_ScreenDetector) g_ScreenDetector->execute();
}

}  // namespace

void create_event_semaphore() {
  // With a count of 1 the first wait returns at once as signalled, so the first running pass does
  // no work. A second call keeps the existing semaphore.
  if (!g_event_display_change) g_event_display_change = dispatch_semaphore_create(1);
}

int32_t current_sys_state() { return sys_state.load(); }

int32_t screen_recovery_phase() { return g_recovery.phase; }

// Load and store are separate steps, which is enough because only the main thread changes the
// state.
void update_state(int32_t state) {
  const int32_t old = sys_state.load();
  if (old == state) return;
  LOG_INFO("sys_state change from %d to %d", old, state);
  sys_state.store(state);
}

int start_job() {
  LOG_INFO("start job!!!!!!");
  // Created first because the USB detector is handed this pointer; stop_job therefore deletes it
  // last.
  g_DisplayManager = new DisplayManager();
  if (g_DisplayManager->start() < 0) {
    LOG_ERROR("g_DisplayManager->start failed! Exit...");
    delete g_DisplayManager;
    g_DisplayManager = nullptr;
    end_process(0);
  }
  // Adapters already attached are reported while the callbacks are registered, on this
  // thread, before the detector's worker pumps any event.
  g_USBDetector = Thread::create<USBDetector>(g_DisplayManager).release();
  if (!g_USBDetector->is_ready()) {
    LOG_ERROR("USBDetector start failed! Exit...");
    delete g_USBDetector;
    g_USBDetector = nullptr;
    delete g_DisplayManager;
    g_DisplayManager = nullptr;
    end_process(0);
  }
  g_USBDetector->resume();
  g_ScreenDetector = new ScreenDetector();
  return 0;
}

void stop_job() {
  LOG_WARN("Stop Job!");
  // First: it stops capture, so no capture thread still feeds an adapter that the device
  // manager deletes below.
  delete g_ScreenDetector;
  // Nulling each pointer makes a repeated call harmless and lets the helpers above report no
  // active monitors.
  g_ScreenDetector = nullptr;
  delete g_USBDetector;
  g_USBDetector = nullptr;
  if (g_DisplayManager) {
    LOG_INFO("Stop DisplayManager");
    delete g_DisplayManager;
    g_DisplayManager = nullptr;
  }
}

void exit_program() {
  // Only running_pass reads the request, so outside state 1 it is dropped, not kept for later.
  if (sys_state.load() != 1) return;
  LOG_INFO("exit program");
  // Set before the signal, so the pass that wakes finds the request.
  g_watchdog_timeout.store(true);
  if (g_event_display_change) dispatch_semaphore_signal(g_event_display_change);
}

void StartSleep() {
  // The woken pass returns without work; the sleep check runs in a later pass whose wait times
  // out. State 2 does not wait, so a signal given there stays counted and cuts short a later
  // running pass.
  if (g_event_display_change) dispatch_semaphore_signal(g_event_display_change);
}

void screen_error_handler() {
  // A further report moves this time forward, so during phase 1 it restarts the 1500 ms wait.
  g_error_time.store(now32());
  g_screen_error.store(true);
  g_screen_error_reports.fetch_add(1, std::memory_order_relaxed);
}

uint32_t screen_error_report_count() { return g_screen_error_reports.load(std::memory_order_relaxed); }

std::string cpu_report_line(const std::string& machine, const char* brand) {
  if (machine == "x86_64") return "x86_64 architecture";
  if (machine != "arm64") return "unknown structure: " + machine;
  if (brand == nullptr) return "";
  const std::string b(brand);
  auto has = [&](const char* part) { return b.find(part) != std::string::npos; };
  // For M1 and M2 the line is rebuilt from the parts found: "Apple M1 Max" gives "Architecture
  // Apple M1 Max". Text that matches none of the parts is left out.
  for (const char* chip : {"M1", "M2"}) {
    if (!has(chip)) continue;
    const std::string base = std::string("Architecture Apple ") + chip;
    if (has("Max")) return base + " Max";
    if (has("Pro")) return base + " Pro";
    if (has("Ultra")) return base + " Ultra";
    return base;
  }
  if (has("M3") || has("M4")) return "Architecture Apple " + b;
  return "Architecture " + b;
}

void check_cpu() {
  struct utsname name {};
  if (uname(&name) != 0) return;
  const std::string machine = name.machine;
  char brand[128] = {};
  size_t size = sizeof brand;
  const char* brand_text = nullptr;
  // If the read fails, for example because the value exceeds the buffer, brand_text stays null and
  // the report line is empty.
  if (machine == "arm64" && sysctlbyname("machdep.cpu.brand_string", brand, &size, nullptr, 0) == 0) {
    brand[sizeof brand - 1] = '\0';
    brand_text = brand;
  }
  const std::string line = cpu_report_line(machine, brand_text);
  if (!line.empty()) LOG_INFO("%s", line.c_str());
}

// Prompts once, then blocks with no time limit until the permission is there. kalvoscope_main
// calls it before the watchdog thread exists, since nothing feeds the watchdog during this wait.
void check_permission() {
  if (Screen_Capture::canRecordScreen()) return;
  Screen_Capture::showScreenRecordingPrompt();
  osfree_msleep(5000);
  while (!Screen_Capture::canRecordScreen()) osfree_msleep(2000);
}

std::string log_folder_path(const std::string& home) {
  std::string folder = home + "/Documents/dirideduzevi/";
  return folder.size() < kPathBuffer ? folder : std::string();
}

std::string log_file_path(const std::string& home, const std::tm& t) {
  char path[kPathBuffer];
  // Folder and file name add 54 characters with a four-digit year, so a home path of 201
  // characters still fits and one of 202 gives an empty result. tm_year counts from 1900 and
  // tm_mon from 0.
  const int n = std::snprintf(path, sizeof path, "%s/Documents/dirideduzevi/kalvoscope_%d%02d%02d_%02d%02d%02d.log",
                              home.c_str(), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                              t.tm_sec);
  // A cut path would name another file than the one the service means to write.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return std::string();
  return path;
}

// Takes flag and clock as arguments and touches only `state`, so the caller carries out the
// decision. For a report at 10000: capture pauses at the next pass, detection is skipped up to
// 11500, the first pass after that restarts it, and phase 0 returns once more than 1000 ms pass
// without a new report.
RecoveryDecision screen_error_recovery(RecoveryState& state, bool error_flag, uint32_t error_time, uint32_t now) {
  RecoveryDecision decision;
  switch (state.phase) {
    case 0:
      if (error_flag) {
        decision.start_recovery = true;
        decision.kind = RecoveryDecision::kSkipDetect;
        state.phase = 1;
      }
      break;
    case 1:
      // Elapsed times as wrapping differences: the 32-bit clock wraps every 49.7 days, and
      // a deadline summed past the wrap would compare below every time before it.
      if (static_cast<uint32_t>(now - error_time) <= 1500u) {
        // Across the wrap, error_time 4294967000 and now 1000 differ by 1296, so the wait goes on.
        decision.kind = RecoveryDecision::kSkipDetect;
      } else {
        state.phase = 2;
        state.recovery_time = now;
        // Without this the old report would still be set in phase 2 and the next pass would end in
        // kFatal. The kind stays kDetect, so detection resumes in this same pass.
        decision.clear_error = true;
      }
      break;
    case 2:
      // Tested before the elapsed time, so a report is fatal even in the pass that would have
      // ended probation.
      if (error_flag) {
        decision.kind = RecoveryDecision::kFatal;
      } else if (static_cast<uint32_t>(now - state.recovery_time) > 1000u) {
        state.phase = 0;
      }
      break;
  }
  return decision;
}

namespace {

void running_pass() {
  const long timed_out = dispatch_semaphore_wait(g_event_display_change, dispatch_time(DISPATCH_TIME_NOW, 200 * NSEC_PER_MSEC));
  // Checked before the wait's result, because exit_program also signals and the early return below
  // would skip the request.
  if (g_watchdog_timeout.load()) {
    stop_job();
    end_process(0);
  }
  if (timed_out == 0) return;  // signalled: this pass does no work
  // While a monitor still counts as active the job keeps running, and the check repeats in later
  // passes.
  if (is_sys_sleep() && active_monitors() == 0) {
    LOG_INFO("I am going to sleep...");
    stop_job();
    update_state(2);
    return;
  }
  display::test::VirtualDisplayMacUtil::refreshLoop();

  // The flag and the report's time before the clock, in this order: a report stores its
  // time before it sets the flag, so the time read here is never later than `now`.
  const bool screen_error = g_screen_error.load();
  const uint32_t error_time = g_error_time.load();
  const RecoveryDecision decision = screen_error_recovery(g_recovery, screen_error, error_time, now32());
  if (decision.start_recovery) {
    LOG_WARN("Screen error, try to recovery it");
    if (g_statistic) g_statistic->stat_inc(SCREEN_ERROR);
    pause_capture();
  }
  if (decision.clear_error) g_screen_error.store(false);
  if (decision.kind == RecoveryDecision::kFatal) {
    LOG_ERROR("screen unrecoverable error, restart software!");
    stop_job();
    end_process(0);
  }
  // Skipped passes do not count towards the dump interval below.
  if (decision.kind == RecoveryDecision::kSkipDetect) return;

  run_screen_detector();
  ++g_work_passes;
  // Each counted pass has waited out its 200 ms, so dumps lie at least 60 seconds apart.
  if (g_work_passes % 300 == 0 && g_statistic) g_statistic->dump();
}

}  // namespace

void state_loop_pass() {
  switch (sys_state.load()) {
    case 0:
      start_job();
      // State 1 is set only once the job exists; until then exit_program has no effect.
      update_state(1);
      break;
    case 1:
      running_pass();
      break;
    case 2:
      if (is_sys_sleep()) {
        osfree_msleep(500);
      } else {
        LOG_INFO("Sys wakeup, I am gonna wakeup!!!!");
        start_job();
        update_state(1);
      }
      break;
    default:
      break;
  }
  // Reached after every pass that returns, sleeping ones included; a pass that hangs never gets
  // here.
  feed_watchdog();
}

void run_state_loop() {
  for (;;) state_loop_pass();
}

int kalvoscope_main() {
  const time_t start = std::time(nullptr);
  std::tm local{};
  localtime_r(&start, &local);

  const char* home = std::getenv("HOME");
  const std::string folder = home ? log_folder_path(home) : std::string();
  const std::string log_path = home ? log_file_path(home, local) : std::string();
  if (folder.empty() || log_path.empty()) {
    std::fprintf(stderr, "MacKalvoscope: HOME is %s; cannot form the log path\n", home ? "too long" : "not set");
    return 1;
  }

  // Created before the power and watchdog threads start, because their entry points skip the
  // signal while the pointer is null.
  create_event_semaphore();
  osfree_init_display_lock();

  struct stat status {};
  // mkdir creates only the last folder, so Documents must already exist or start-up fails.
  if (stat(folder.c_str(), &status) != 0 && mkdir(folder.c_str(), 0755) != 0) {
    // Another start may have made the folder between the two calls.
    if (errno != EEXIST || stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return 1;
  }

  if (!ztlog::open_file_logger(log_path)) {
    std::fprintf(stderr, "MacKalvoscope: cannot open the log file %s\n", log_path.c_str());
    return 1;
  }

  display::test::VirtualDisplayMacUtil::startSharedApplication();
  LOG_INFO(kBanner);
  check_cpu();
  g_statistic = new ZTStatistic();  // lives for the process
  update_state(0);

  LOG_INFO("Wait for screen capture permission");
  check_permission();
  LOG_INFO("Got screen capture permission!");

  LOG_INFO("start power monitor");
  // Detached because the loop below never returns to join them.
  std::thread(start_power_monitor).detach();
  LOG_INFO("start watchdog");
  std::thread(watchdog_thread).detach();

  run_state_loop();
}
