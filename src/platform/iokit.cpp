// System power notifications of the simulated machine.
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <IOKit/IOMessage.h>

#include "displays.h"
#include "machine.h"
#include "simmac/simmac.h"

CFRunLoopRef simmac_source_loop(CFRunLoopSourceRef source);
CFRunLoopSourceRef simmac_new_source();

struct IONotificationPort {
  CFRunLoopSourceRef source = nullptr;
};

namespace {
constexpr io_connect_t kRootPort = 0x1A03;
IONotificationPort* g_port = nullptr;  // the one registration; leaked
}  // namespace

// The port and its source are created on the first successful registration and handed out again
// later, while callback and refcon are replaced by the latest caller's. A forced failure returns 0
// and nulls the port, but leaves `notifier` and an earlier registration untouched.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier) {
  simmac::Machine& m = simmac::machine();
  std::lock_guard lock(m.mutex);
  if (m.power_registration_fails) {
    if (thePortRef) *thePortRef = nullptr;
    return 0;
  }
  if (!g_port) {
    g_port = new IONotificationPort();
    g_port->source = simmac_new_source();
  }
  m.power_callback = callback;
  m.power_refcon = refcon;
  if (thePortRef) *thePortRef = g_port;
  if (notifier) *notifier = 1;
  return kRootPort;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  return notify ? notify->source : nullptr;
}

IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
  simmac::Machine& m = simmac::machine();
  std::lock_guard lock(m.mutex);
  // Only the port returned by registration is accepted; a message ID sent on another one is not
  // recorded.
  if (kernelPort != kRootPort) return -1;
  m.power_acks.push_back(notificationID);
  return kIOReturnSuccess;
}

namespace simmac {

void set_power_registration_fails(bool fails) {
  std::lock_guard lock(machine().mutex);
  machine().power_registration_fails = fails;
}

bool power_registered() {
  std::lock_guard lock(machine().mutex);
  // A callback alone is not enough: the port's source must also be on a run loop, because
  // post_power_message queues its block there.
  return machine().power_callback != nullptr && g_port && simmac_source_loop(g_port->source) != nullptr;
}

bool post_power_message(uint32_t message_type, intptr_t argument) {
  Machine& m = machine();
  IOServiceInterestCallback callback;
  void* refcon;
  CFRunLoopRef loop;
  {
    // The registration is copied out so the mutex is free again before the display model is
    // changed below.
    std::lock_guard lock(m.mutex);
    callback = m.power_callback;
    refcon = m.power_refcon;
    loop = g_port ? simmac_source_loop(g_port->source) : nullptr;
  }
  if (!callback || !loop) return false;
  // The displays go to sleep with the system and wake with it.
  if (message_type == kIOMessageSystemWillSleep) set_displays_asleep(true);
  if (message_type == kIOMessageSystemHasPoweredOn) set_displays_asleep(false);
  // The captures are by value because this function returns before the loop runs the block. A true
  // result therefore means the message was queued, not that the callback has seen it.
  CFRunLoopPerformBlock(loop, kCFRunLoopCommonModes, [=] {
    callback(refcon, 0, message_type, reinterpret_cast<void*>(argument));
  });
  return true;
}

std::vector<intptr_t> power_acknowledgements() {
  std::lock_guard lock(machine().mutex);
  return machine().power_acks;
}

}  // namespace simmac
