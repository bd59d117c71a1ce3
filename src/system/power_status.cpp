/*
 * Registers the calling thread for system power messages and keeps a sleep flag that other threads
 * can read. start_power_monitor attaches the messages to that thread's run loop, so
 * MySleepCallBack runs there and sets the atomic that is_sys_sleep returns.
 */
#include "system/power_status.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <atomic>

#include "kalvoscope_main.h"
#include "os_adapter/zt_log.h"

namespace {
std::atomic<int32_t> g_is_sleep{0};
// Written once by the power thread before its run loop delivers any notification.
io_connect_t root_port = 0;
}  // namespace

int32_t is_sys_sleep() { return g_is_sleep.load(); }

void MySleepCallBack(void*, uint32_t, uint32_t messageType, void* messageArgument) {
  const auto argument = reinterpret_cast<intptr_t>(messageArgument);
  LOG_INFO("messageType %08lx, arg %08lx", static_cast<unsigned long>(messageType),
           static_cast<unsigned long>(argument));
  switch (messageType) {
    case kIOMessageCanSystemSleep:
      LOG_INFO("kIOMessageCanSystemSleep");
      IOAllowPowerChange(root_port, argument);
      break;
    case kIOMessageSystemWillSleep:
      LOG_INFO("kIOMessageSystemWillSleep");
      // The flag is set first and the reply goes last: the system holds sleep back for a limited
      // time awaiting it, which gives StartSleep its chance to run.
      g_is_sleep.store(1);
      StartSleep();
      IOAllowPowerChange(root_port, argument);
      break;
    // The flag stays 1 until has-powered-on arrives; wake messages expect no reply.
    case kIOMessageSystemWillPowerOn:
      break;
    case kIOMessageSystemHasPoweredOn:
      LOG_INFO("kIOMessageSystemHasPoweredOn");
      g_is_sleep.store(0);
      break;
    default:
      break;
  }
}

void start_power_monitor() {
  IONotificationPortRef port = nullptr;
  io_object_t notifier = 0;
  root_port = IORegisterForSystemPower(nullptr, &port, MySleepCallBack, &notifier);
  if (root_port == 0) {
    LOG_INFO("IORegisterForSystemPower failed");
    return;
  }
  CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopCommonModes);
  CFRunLoopRun();
}
