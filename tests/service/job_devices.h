// The adapter objects of the running job's device manager, found by the emulated adapter
// they drive. Main thread (the test's, playing the service's), while the job runs.
#pragma once

#include <libusb.h>

#include "adapter_bus.h"
#include "common/devdrv/displaymanage.h"
#include "common/devdrv/kalvoscopedevice.h"

namespace service_test {

inline KalvoscopeDevice* DeviceOf(const emu::EmulatedAdapter& adapter) {
  DisplayManager* manager = DisplayManager::getInstance();
  for (int i = 0; manager && i < DisplayManager::kSlots; ++i) {
    KalvoscopeDevice* d = manager->device_in_slot(i);
    if (d && d->m_usb_device && libusb_get_bus_number(d->m_usb_device) == adapter.bus_number() &&
        libusb_get_device_address(d->m_usb_device) == adapter.device_address())
      return d;
  }
  return nullptr;
}

inline bool InState(const emu::EmulatedAdapter& adapter, DeviceState_e state) {
  const KalvoscopeDevice* d = DeviceOf(adapter);
  return d && d->state() == state;
}

}  // namespace service_test
