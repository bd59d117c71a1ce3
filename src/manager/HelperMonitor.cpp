// The supervisor's switch, poll timer, tick and session handling (see HelperMonitor.h).
#include "manager/HelperMonitor.h"

#include <Foundation/Foundation.h>

HelperMonitor::HelperMonitor(Passkey, Environment environment)
    : environment_(std::move(environment)),
      bundle_(environment_.bundle ? environment_.bundle : NSBundle::mainBundle()) {}

HelperMonitor::~HelperMonitor() = default;

std::shared_ptr<HelperMonitor> HelperMonitor::shared() {
  // A function-local static: constructed once, other first uses wait for it.
  static const std::shared_ptr<HelperMonitor> instance = create(Environment{});
  return instance;
}

std::shared_ptr<HelperMonitor> HelperMonitor::create(Environment environment) {
  auto monitor = std::make_shared<HelperMonitor>(Passkey{}, std::move(environment));
  monitor->construct();
  return monitor;
}

void HelperMonitor::construct() {}

bool HelperMonitor::isMonitoring() const { return isMonitoring_; }

void HelperMonitor::setIsMonitoring(bool value) {
  objectWillChange().send();
  isMonitoring_ = value;
  isMonitoringDidSet();
}

void HelperMonitor::isMonitoringDidSet() {}

const std::string& HelperMonitor::helperVersion() const { return helperVersion_; }

void HelperMonitor::stopHelper() {
  std::lock_guard lock(lock_);
  stopHelperLocked();
}

void HelperMonitor::cancelPollTimerAndStopHelper() {
  std::lock_guard lock(lock_);
  cancelPollTimerLocked();
  stopHelperLocked();
}

void HelperMonitor::stopHelperLocked() {}
void HelperMonitor::cancelPollTimerLocked() {}

void HelperMonitor::handleSessionDidResignActive(const NSNotification&) {}
void HelperMonitor::handleSessionDidBecomeActive(const NSNotification&) {}

bool HelperMonitor::hasPollTimer() const {
  std::lock_guard lock(lock_);
  return timer_ != nullptr;
}

std::optional<pid_t> HelperMonitor::ownServicePid() const { return std::nullopt; }
