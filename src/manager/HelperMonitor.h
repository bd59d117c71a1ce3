// The manager app's supervisor of the display service MacKalvoscope: it keeps the user's
// service switch (stored in the user defaults as "isNotMonitoring", its negation), and
// while the switch is on a poll timer ticks every 2 s on the global queue: the console
// user's app starts the service from its bundle when none runs, another user's app stops
// a running one. Workspace session notifications pause and resume supervision across
// user switches. It also publishes the version text found in the bundled service
// executable.
//
// Threads: construction, the switch, both session handlers, the session check and the
// version's publication run on the main thread; the tick runs on the timer's queue. The
// poll timer and the own service process are shared by the two and guarded by one lock
// (`lock_`); the stop sequences and a tick's decision with its launch or stop run under it,
// the wait for "/usr/bin/pgrep" outside it. Lock order: `lock_` is the innermost lock of
// the manager; no observer, log writer that takes `lock_` or main-queue wait runs under it.
#pragma once

#include <sys/types.h>

#include <Combine/Combine.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

class NSBundle;
class NSNotification;
class NSTask;
class NSURL;
struct dispatch_source_s;

class HelperMonitor final : public ObservableObject, public std::enable_shared_from_this<HelperMonitor> {
  struct Passkey {};

 public:
  // Where a supervisor finds the service and the process tools. shared() uses the main
  // bundle and the system's tools; another supervisor (a test, a benchmark) may name
  // others. The names are handed to the tools as they stand.
  struct Environment {
    NSBundle* bundle = nullptr;  // null: the main bundle; must outlive the supervisor
    std::string pgrepPath = "/usr/bin/pgrep";
    std::string pkillPath = "/usr/bin/pkill";
    double pollInterval = 2.0;  // seconds between ticks
  };

  // The one instance of the app, constructed by the first use, once, safely against
  // concurrent first uses; the first use must come from the main thread (construction
  // registers main-thread notification handlers and publishes on the main queue).
  static std::shared_ptr<HelperMonitor> shared();
  // A supervisor of its own, constructed as shared() constructs the app's one (main
  // thread). Lives while the caller holds it; the closures it queues hold it weakly.
  static std::shared_ptr<HelperMonitor> create(Environment environment);

  static constexpr const char* helperName = "MacKalvoscope";

  // The user's service switch. Main thread.
  bool isMonitoring() const;
  // An assignment of the switch: observers are told, the value is stored, then the change
  // handler runs (also when the value did not change): the stored key is written, then
  // supervision starts (on) or the poll timer is cancelled and the service stopped (off).
  // Main thread.
  void setIsMonitoring(bool value);
  // The service executable's version text: empty until the version scan publishes, then
  // "Not found", "Unknown", the version, or the version and " (<build time>)". Main thread.
  const std::string& helperVersion() const;

  // Ends the service: the own child by the terminate signal when it runs (then forgets
  // it), otherwise every process of the service's name that this user may signal, through
  // "/usr/bin/pkill" (not waited for). Never blocks on a child. Any thread; takes `lock_`.
  void stopHelper();
  // The stop sequence under the supervisor's lock: cancel the poll timer if set, clear it,
  // then stopHelper(). Used by the switch, the session check and the popover's exit flow.
  // Any thread; takes `lock_`.
  void cancelPollTimerAndStopHelper();

  // Workspace notifications (registered at construction; main thread).
  void handleSessionDidResignActive(const NSNotification& notification);
  void handleSessionDidBecomeActive(const NSNotification& notification);

  // Observations for the app's tests and tools. Thread-safe.
  bool hasPollTimer() const;
  // The pid of the service process this supervisor launched last, while it holds it (a
  // handle whose process has ended still counts); none after a stop or before a launch.
  std::optional<pid_t> ownServicePid() const;

  HelperMonitor(Passkey, Environment environment);
  ~HelperMonitor() override;
  HelperMonitor(const HelperMonitor&) = delete;
  HelperMonitor& operator=(const HelperMonitor&) = delete;

 private:
  void construct();           // the construction steps after the fields (main thread)
  void isMonitoringDidSet();  // the change handler (main thread)
  void startMonitoring();
  // One supervision tick, run by the poll timer `firing` on the timer's queue.
  void pollHelper(dispatch_source_s* firing);
  bool isConsoleUser() const;
  bool isHelperRunning();  // timer's queue; waits for "/usr/bin/pgrep" outside `lock_`
  void launchHelperLocked();
  void stopHelperLocked();
  void cancelPollTimerLocked();
  void verifyConsoleUserAfterResign();
  void restoreMonitoring();

  // The version scan (helper_version.cpp). setVersionUnknown and publishHelperVersion
  // queue their work on the main queue; the caller logs after queueing.
  void extractHelperVersion();
  static void scanHelperVersion(std::shared_ptr<NSURL> url, std::weak_ptr<HelperMonitor> weak);
  static void setVersionUnknown(std::weak_ptr<HelperMonitor> weak);
  static void publishHelperVersion(std::weak_ptr<HelperMonitor> weak, std::string text);
  void setHelperVersion(std::string text);  // main thread: tell observers, then store

  const Environment environment_;
  NSBundle* const bundle_;  // environment_.bundle or the main bundle

  // Main thread only.
  bool isMonitoring_ = true;
  std::string helperVersion_;
  bool wasMonitoringBeforeResign_ = true;

  // Guarded by lock_.
  mutable std::mutex lock_;
  dispatch_source_s* timer_ = nullptr;     // one reference while set
  std::shared_ptr<NSTask> runningProcess_;
};
