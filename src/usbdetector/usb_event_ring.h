// The ring of hot-plug events between libusb's hot-plug callbacks (the producer: libusb
// runs them one at a time, on whatever thread handles events) and the main thread (the
// only consumer). 64 entries; the counters only grow and wrap at 2^32, which keeps
// `counter & 63` valid because 2^32 is a multiple of 64.
//
// The producer writes an entry, then publishes it by incrementing `event_pi` (release);
// it reads `event_ci` (acquire) to see whether a slot is free, and never overwrites an
// unhandled entry. The consumer reads `event_pi` (acquire) before it reads entries and
// publishes `event_ci` (release) once it is done with them.
#pragma once

#include <atomic>
#include <cstdint>

struct libusb_device;

enum UsbEventType : uint32_t { USB_EVENT_ATTACH = 0, USB_EVENT_DETACH = 1 };

struct usb_event_t {
  uint32_t type = USB_EVENT_ATTACH;
  libusb_device* device = nullptr;  // the entry holds one libusb reference to it
};

class UsbEventRing {
 public:
  static constexpr uint32_t kSize = 64;

  // Producer. False, and nothing stored, when 64 events are pending.
  bool push(uint32_t type, libusb_device* device) {
    const uint32_t pi = event_pi.load(std::memory_order_relaxed);
    if (pi - event_ci.load(std::memory_order_acquire) >= kSize) return false;
    usb_events[pi & (kSize - 1)] = usb_event_t{type, device};
    event_pi.store(pi + 1, std::memory_order_release);
    return true;
  }

  // Consumer. Hands every pending event, in order, to `apply(const usb_event_t&)`,
  // including events appended while it runs; publishes the consumer counter once, after
  // the last one. Returns the number handled.
  template <typename Apply>
  uint32_t drain(Apply&& apply) {
    uint32_t i = event_ci.load(std::memory_order_relaxed);
    const uint32_t first = i;
    for (uint32_t pi = event_pi.load(std::memory_order_acquire); i != pi;
         pi = event_pi.load(std::memory_order_acquire)) {
      apply(usb_events[i & (kSize - 1)]);
      ++i;
    }
    event_ci.store(i, std::memory_order_release);
    return i - first;
  }

  // True when a pending (not yet handled) event is a departure. Consumer thread.
  bool departure_pending() const {
    const uint32_t pi = event_pi.load(std::memory_order_acquire);
    for (uint32_t i = event_ci.load(std::memory_order_relaxed); i != pi; ++i)
      if (usb_events[i & (kSize - 1)].type == USB_EVENT_DETACH) return true;
    return false;
  }

  uint32_t pending() const {
    return event_pi.load(std::memory_order_acquire) - event_ci.load(std::memory_order_acquire);
  }

  // Tests only: starts both counters at `value` on an empty ring (to cross the wrap).
  void reset_counters(uint32_t value) {
    event_pi.store(value);
    event_ci.store(value);
  }

 private:
  usb_event_t usb_events[kSize];
  std::atomic<uint32_t> event_pi{0};
  std::atomic<uint32_t> event_ci{0};
};
