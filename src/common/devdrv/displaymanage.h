// The device manager of a running job: owns the libusb context and six slots of adapter
// objects, so at most six adapters are served at a time.
//
// Every operation runs on the main thread, so the slots need no lock. `get_displays` and
// `remove_usbdevice` block the main thread (the display rebuild for 500 ms after removals
// and about 2.1 s after the last creation; an adapter's deletion until its thread has
// left its loop).
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <vector>

class KalvoscopeDevice;

// One running adapter as the manager reports it.
struct display_info_t {
  int32_t state = 0;        // DeviceState_e
  uint32_t display_id = 0;  // virtual display id; 0 none
  uint8_t clone_code = 0;   // bits 0-1 index in the clone group, bits 2-3 group size - 1
};

class DisplayManager {
 public:
  static constexpr int kSlots = 6;

  // Becomes the instance when there is none.
  DisplayManager();
  // Clears the instance, deletes every adapter in slot order, then ends libusb.
  ~DisplayManager();
  DisplayManager(const DisplayManager&) = delete;
  DisplayManager& operator=(const DisplayManager&) = delete;

  static DisplayManager* getInstance() { return s_instance; }

  // Initialises libusb: 0, or the negative libusb error.
  int start();
  libusb_context* get_usb_context() const { return m_usb_context; }

  // 0; -1 no device; -2 an adapter already drives it; -3 no free slot.
  int add_usbdevice(libusb_device* device);
  // 0; -1 no adapter drives this device.
  int remove_usbdevice(libusb_device* device);
  // True when an adapter waits for its virtual display.
  bool display_tobe_add() const;
  // The display rebuild; returns the running adapters with a display, in slot order.
  std::vector<display_info_t> get_displays(bool all);
  // The adapter whose virtual display is `id`, or null.
  KalvoscopeDevice* get_device_by_id(uint32_t id) const;
  // Hands the clone mask to every adapter; always 0.
  int EnableScreenCopy(uint8_t mask);

  KalvoscopeDevice* device_in_slot(int slot) const {
    return slot >= 0 && slot < kSlots ? m_devices[slot].get() : nullptr;
  }

 private:
  static DisplayManager* s_instance;
  std::unique_ptr<KalvoscopeDevice> m_devices[kSlots];
  libusb_context* m_usb_context = nullptr;
};
