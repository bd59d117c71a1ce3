// Start-up and system state loop of the display service.
//
// Threads: everything here runs on the main thread except `exit_program` (watchdog
// thread), `StartSleep` (power thread) and `screen_error_handler` (the thread that
// delivers capture-session notifications). `sys_state`, the exit request, the screen-error
// flag and its time are atomic; the recovery phase, the job and the work-pass counter
// belong to the main thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class DisplayManager;
class USBDetector;
class ScreenDetector;
class ZTStatistic;

extern DisplayManager* g_DisplayManager;
extern USBDetector* g_USBDetector;
extern ScreenDetector* g_ScreenDetector;
extern ZTStatistic* g_statistic;

// The whole service: start-up, then the state loop. Returns only from a failed start-up
// (exit status 1).
int kalvoscope_main();

// The banner that doubles as the executable's version marker.
const char* kalvoscope_banner();

void update_state(int32_t state);
int32_t current_sys_state();
// The screen-error recovery phase (0 normal, 1 capture stopped, 2 probation). Main thread.
int32_t screen_recovery_phase();
// Creates the job; ends the process (status 0) when an object of it cannot start.
int start_job();
// Deletes the job in reverse order; safe when it is stopped or only partly created.
void stop_job();
// Watchdog thread: in state 1, logs "exit program", raises the exit request and wakes the
// loop; otherwise nothing.
void exit_program();
// Power thread: wakes the loop once.
void StartSleep();
// Records a capture-session runtime error (time first, then the flag).
void screen_error_handler();
// Reports since the process started (wrapping); any thread.
uint32_t screen_error_report_count();
void check_cpu();
void check_permission();

// Start-up step 3: the loop's event semaphore (count 1); start-up calls it once, tests too.
void create_event_semaphore();

// One pass of the state loop (including feeding the watchdog); may end the process.
void state_loop_pass();
[[noreturn]] void run_state_loop();

// --- decisions, as plain functions ---------------------------------------------------------

// The log line of the processor report for a `uname` machine name and, on arm64, the
// brand string (null when it could not be read). Empty: nothing is logged.
std::string cpu_report_line(const std::string& machine, const char* brand);

// The log file's path for a home folder and the local start time; empty when the path
// does not fit the 255 characters of the path buffer.
std::string log_file_path(const std::string& home, const std::tm& start);
// The log folder of a home folder; empty when it does not fit.
std::string log_folder_path(const std::string& home);

// Screen-error recovery: phase 0 normal, 1 capture stopped after a report, 2 probation
// after capture restarted. All times are low 32 bits of wall-clock ms; what is compared is
// the time elapsed since a stored time (an unsigned difference, correct across the wrap of
// the 32-bit clock), so `now` must not lie more than 49.7 days after `error_time` or the
// recovery time.
struct RecoveryState {
  int32_t phase = 0;
  uint32_t recovery_time = 0;
};
struct RecoveryDecision {
  enum Kind { kDetect, kSkipDetect, kFatal } kind = kDetect;
  bool start_recovery = false;  // log, count SCREEN_ERROR, pause capture
  bool clear_error = false;     // clear the screen-error flag
};
RecoveryDecision screen_error_recovery(RecoveryState& state, bool error_flag, uint32_t error_time,
                                       uint32_t now);
