/*
 * Carries adapter arrivals and departures from libusb to the display manager. The detector's
 * thread handles libusb events, whose callbacks only append to a shared ring; handle_usb_events
 * later empties the ring on the main thread and calls the manager there. Each ring entry owns a
 * device reference from append until it is handled or discarded.
 */
#include "usbdetector/usbdetect.h"

#include "build_config.h"
#include "common/devdrv/displaymanage.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

namespace {
// Lives for the process, shared by every detector; the counters are never reset.
UsbEventRing usb_events;

void append(uint32_t type, libusb_device* device) {
  // Taken before the push, because the main thread may handle the entry and release its reference
  // as soon as it is published.
  libusb_ref_device(device);
  if (!usb_events.push(type, device)) {
    // 64 events wait for the main thread: dropping this one keeps every unhandled entry
    // intact and never blocks libusb's event handling. Attached adapters are reported
    // again when the job restarts.
    LOG_ERROR("hotplug event %d dropped: %d events pending", type, usb_events.pending());
    libusb_unref_device(device);
  }
}
}  // namespace

UsbEventRing& usb_event_ring() { return usb_events; }

int LIBUSB_CALL hotplug_callback(libusb_context*, libusb_device* device, libusb_hotplug_event, void*) {
  LOG_WARN("hotplug_callback_attach");
  append(USB_EVENT_ATTACH, device);
  return 0;
}

int LIBUSB_CALL hotplug_callback_detach(libusb_context*, libusb_device* device, libusb_hotplug_event, void*) {
  LOG_WARN("hotplug_callback_detach");
  append(USB_EVENT_DETACH, device);
  return 0;
}

int handle_usb_events(const std::function<void()>& before_departure) {
  if (usb_events.pending() == 0) return 0;
  bool departure_seen = false;
  usb_events.drain([&](const usb_event_t& event) {
    DisplayManager* manager = DisplayManager::getInstance();
    // The hook runs at most once per call, just before the first removal. For attach, detach,
    // detach it runs after the attach was applied and not again for the second detach.
    if (event.type == USB_EVENT_DETACH && !departure_seen) {
      departure_seen = true;
      if (before_departure) before_departure();
    }
    if (manager) {
      if (event.type == USB_EVENT_DETACH) manager->remove_usbdevice(event.device);
      else manager->add_usbdevice(event.device);
    }
    libusb_unref_device(event.device);
  });
  return 0;
}

bool usb_departure_pending() { return usb_events.departure_pending(); }

USBDetector::USBDetector(DisplayManager* manager)
    : m_manager(manager), m_context(manager ? manager->get_usb_context() : nullptr) {
  m_ready = init_usb_hotplug() == 0;
}

int USBDetector::init_usb_hotplug() {
  LOG_INFO("start usb hotplug thread");
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    LOG_ERROR("Hotplug capabilites are not supported on this platform");
    return 1;
  }
  const int products[3] = {KALVO_USB_PID1, KALVO_USB_PID2, KALVO_USB_PID3};
  for (int product : products) {
    // ENUMERATE reports adapters that are already plugged in from inside this call, so the ring
    // can fill before the thread handles any event.
    int rc = libusb_hotplug_register_callback(m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_ENUMERATE,
                                              KALVO_USB_VID, product, LIBUSB_HOTPLUG_MATCH_ANY, hotplug_callback,
                                              m_manager, &m_hotplug_handles[m_registered]);
    if (rc != LIBUSB_SUCCESS) {
      LOG_ERROR("Error registering callback 0");
      return 1;
    }
    // Counted after each success, so the handles below m_registered are valid even after a partial
    // failure: if the second product's departure callback fails, the count is 3 and onTerminate
    // deregisters three.
    ++m_registered;
    rc = libusb_hotplug_register_callback(m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, KALVO_USB_VID, product,
                                          LIBUSB_HOTPLUG_MATCH_ANY, hotplug_callback_detach, m_manager,
                                          &m_hotplug_handles[m_registered]);
    if (rc != LIBUSB_SUCCESS) {
      LOG_ERROR("Error registering callback 1");
      return 1;
    }
    ++m_registered;
  }
  return 0;
}

void USBDetector::onTerminate() {
  LOG_INFO("usb detector terminate!!!");
  for (int i = 0; i < m_registered; ++i) libusb_hotplug_deregister_callback(m_context, m_hotplug_handles[i]);
  m_registered = 0;
}

void USBDetector::execute() {
  while (!isTerminating()) {
    if (!isActive()) {
      osfree_msleep(1000);
      continue;
    }
    const int rc = libusb_handle_events(m_context);
    if (rc < 0) LOG_ERROR("libusb_handle_events() failed: %s", libusb_error_name(rc));
    // Keeps a call that fails at once from spinning the loop.
    osfree_msleep(10);
  }
  LOG_INFO("exit usb detector!!!");
}

USBDetector::~USBDetector() {
  terminate();
  wait();
  // Drained only after the thread has ended, since a callback still running could append an entry
  // afterwards. These events never reach the manager; only their references are released.
  usb_events.drain([](const usb_event_t& event) { libusb_unref_device(event.device); });
}
