// The supervisor's switch, poll timer, tick and session handling (see HelperMonitor.h).
#include "manager/HelperMonitor.h"

#include <AppKit/NSWorkspace.h>
#include <Foundation/Foundation.h>
#include <SystemConfiguration/SystemConfiguration.h>
#include <dispatch/dispatch.h>

#include "manager/system_log.h"

namespace {
constexpr const char* kStoredSwitchKey = "isNotMonitoring";
constexpr int64_t kSessionCheckDelayNs = 1500 * static_cast<int64_t>(NSEC_PER_MSEC);
}  // namespace

HelperMonitor::HelperMonitor(Passkey, Environment environment)
    : environment_(std::move(environment)),
      bundle_(environment_.bundle ? environment_.bundle : NSBundle::mainBundle()) {}

HelperMonitor::~HelperMonitor() {
  // Only a supervisor of create() ends (the app's one lives for the process): its timer
  // goes with it; the closures queued meanwhile hold it weakly and find it gone.
  std::lock_guard lock(lock_);
  cancelPollTimerLocked();
}

std::shared_ptr<HelperMonitor> HelperMonitor::shared() {
  // A function-local static: constructed once; concurrent first uses wait for it.
  static const std::shared_ptr<HelperMonitor> instance = create(Environment{});
  return instance;
}

std::shared_ptr<HelperMonitor> HelperMonitor::create(Environment environment) {
  // Step 1: the fields take the values of their initialisers.
  auto monitor = std::make_shared<HelperMonitor>(Passkey{}, std::move(environment));
  monitor->construct();
  return monitor;
}

void HelperMonitor::construct() {
  // Step 2: the stored switch, as an ordinary assignment (the change handler runs).
  setIsMonitoring(!NSUserDefaults::standardUserDefaults()->boolForKey(kStoredSwitchKey));
  // Step 3.
  wasMonitoringBeforeResign_ = isMonitoring_;
  // Step 4: the session notifications, from any sender.
  NSNotificationCenter* center = NSWorkspace::sharedWorkspace()->notificationCenter();
  const std::shared_ptr<HelperMonitor> self = shared_from_this();
  center->addObserver(self, &HelperMonitor::handleSessionDidResignActive, NSWorkspaceSessionDidResignActiveNotification,
                      nullptr);
  center->addObserver(self, &HelperMonitor::handleSessionDidBecomeActive, NSWorkspaceSessionDidBecomeActiveNotification,
                      nullptr);
  // Step 5.
  extractHelperVersion();
}

bool HelperMonitor::isMonitoring() const { return isMonitoring_; }

void HelperMonitor::setIsMonitoring(bool value) {
  objectWillChange().send();
  isMonitoring_ = value;
  isMonitoringDidSet();
}

void HelperMonitor::isMonitoringDidSet() {
  NSUserDefaults::standardUserDefaults()->setBool(!isMonitoring_, kStoredSwitchKey);
  if (isMonitoring_) startMonitoring();
  else cancelPollTimerAndStopHelper();
}

const std::string& HelperMonitor::helperVersion() const { return helperVersion_; }

void HelperMonitor::setHelperVersion(std::string text) {
  objectWillChange().send();
  helperVersion_ = std::move(text);
}

void HelperMonitor::startMonitoring() {
  std::lock_guard lock(lock_);
  if (timer_) return;
  dispatch_source_t timer =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
  const auto interval = static_cast<uint64_t>(environment_.pollInterval * static_cast<double>(NSEC_PER_SEC));
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), interval, 0);
  std::weak_ptr<HelperMonitor> weak = weak_from_this();
  // The handler is owned by the source, so the source outlives every run of it.
  dispatch_source_set_event_handler(timer, [weak, timer] {
    if (std::shared_ptr<HelperMonitor> self = weak.lock()) self->pollHelper(timer);
  });
  dispatch_resume(timer);
  timer_ = timer;
}

void HelperMonitor::pollHelper(dispatch_source_s* firing) {
  // Steps 1 and 2 outside the lock: the console query and the wait for "/usr/bin/pgrep".
  const bool console = isConsoleUser();
  const bool running = isHelperRunning();
  std::lock_guard lock(lock_);
  // A tick whose timer was cancelled (the switch, the session check or the exit flow
  // stopped supervision meanwhile) does nothing.
  if (timer_ != firing || dispatch_source_testcancel(firing)) return;
  if (console && !running) {
    launchHelperLocked();
  } else if (!console && running) {
    manager::log_line("[ZTDisplayManager] Not console user \u2014 terminating helper");
    stopHelperLocked();
  }
}

bool HelperMonitor::isConsoleUser() const {
  CFStringRef console = SCDynamicStoreCopyConsoleUser(nullptr, nullptr, nullptr);
  if (!console) return false;
  const bool same = CFStringGetStdString(console) == NSUserName();
  CFRelease(console);
  return same;
}

bool HelperMonitor::isHelperRunning() {
  {
    std::lock_guard lock(lock_);
    if (runningProcess_ && runningProcess_->isRunning()) return true;
  }
  auto pgrep = std::make_shared<NSTask>();
  pgrep->setExecutableURL(NSURL::fileURLWithPath(environment_.pgrepPath));
  pgrep->setArguments({helperName});
  // Standard output to a pipe of its own that is not read (pgrep prints a few pids, far
  // less than a pipe holds); standard error the app's own.
  std::shared_ptr<NSPipe> output = NSPipe::pipe();
  if (output) pgrep->setStandardOutput(output);
  else pgrep->setStandardOutput(NSFileHandle::fileHandleWithNullDevice());
  std::shared_ptr<NSError> error;
  if (!pgrep->launchAndReturnError(&error)) return false;  // dropped without a log line
  pgrep->waitUntilExit();
  return pgrep->terminationStatus() == 0;
}

void HelperMonitor::launchHelperLocked() {
  std::shared_ptr<NSURL> url = bundle_->URLForResource(helperName, std::nullopt);
  if (!url) return;  // missing: nothing logged, nothing changes
  auto task = std::make_shared<NSTask>();
  task->setExecutableURL(url);
  task->setArguments({});
  task->setStandardOutput(NSFileHandle::fileHandleWithNullDevice());
  task->setStandardError(NSFileHandle::fileHandleWithNullDevice());
  std::shared_ptr<NSError> error;
  if (task->launchAndReturnError(&error)) {
    runningProcess_ = std::move(task);
  } else {
    manager::log_line("Failed to launch helper: " + (error ? error->description() : std::string()));
  }
}

void HelperMonitor::stopHelper() {
  std::lock_guard lock(lock_);
  stopHelperLocked();
}

void HelperMonitor::cancelPollTimerAndStopHelper() {
  std::lock_guard lock(lock_);
  cancelPollTimerLocked();
  stopHelperLocked();
}

void HelperMonitor::stopHelperLocked() {
  if (runningProcess_ && runningProcess_->isRunning()) {
    runningProcess_->terminate();
    runningProcess_.reset();
    return;
  }
  // No handle, or its process has ended (the handle stays): every process of the name
  // that this user may signal; not waited for, a launch failure dropped.
  NSTask pkill;
  pkill.setExecutableURL(NSURL::fileURLWithPath(environment_.pkillPath));
  pkill.setArguments({helperName});
  std::shared_ptr<NSError> error;
  pkill.launchAndReturnError(&error);
}

void HelperMonitor::cancelPollTimerLocked() {
  if (!timer_) return;
  dispatch_source_cancel(timer_);
  dispatch_release(timer_);
  timer_ = nullptr;
}

void HelperMonitor::handleSessionDidResignActive(const NSNotification&) {
  wasMonitoringBeforeResign_ = isMonitoring_;
  manager::log_line(std::string("[ZTDisplayManager] Session did resign active, monitoring was: ") +
                                (isMonitoring_ ? "true" : "false"));
  std::weak_ptr<HelperMonitor> weak = weak_from_this();
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kSessionCheckDelayNs), dispatch_get_main_queue(), [weak] {
    if (std::shared_ptr<HelperMonitor> self = weak.lock()) self->verifyConsoleUserAfterResign();
  });
}

void HelperMonitor::verifyConsoleUserAfterResign() {
  if (!isConsoleUser()) {
    manager::log_line("[ZTDisplayManager] Console user changed \u2014 stopping display service");
    cancelPollTimerAndStopHelper();
  } else {
    manager::log_line("[ZTDisplayManager] Still console user (lock screen) \u2014 keeping service running");
  }
}

void HelperMonitor::handleSessionDidBecomeActive(const NSNotification&) {
  if (!isConsoleUser()) return;
  manager::log_line("[ZTDisplayManager] Session became active and we are console user");
  if (!wasMonitoringBeforeResign_) {
    manager::log_line("[ZTDisplayManager] Monitoring was off before resign, not restoring");
    return;
  }
  manager::log_line("[ZTDisplayManager] Restoring display service after session reactivation");
  std::weak_ptr<HelperMonitor> weak = weak_from_this();
  dispatch_async(dispatch_get_main_queue(), [weak] {
    if (std::shared_ptr<HelperMonitor> self = weak.lock()) self->restoreMonitoring();
  });
}

void HelperMonitor::restoreMonitoring() { setIsMonitoring(true); }

bool HelperMonitor::hasPollTimer() const {
  std::lock_guard lock(lock_);
  return timer_ != nullptr;
}

std::optional<pid_t> HelperMonitor::ownServicePid() const {
  std::lock_guard lock(lock_);
  if (!runningProcess_) return std::nullopt;
  return runningProcess_->processIdentifier();
}
