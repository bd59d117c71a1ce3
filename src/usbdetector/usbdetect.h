// The USB hot-plug detector of a running job: registers libusb's hot-plug notifications
// for the adapters' vendor and product ids and pumps libusb's event handling on its worker
// (the hot-plug thread). The callbacks only append to the event ring; the main thread
// applies the events to the device manager (`handle_usb_events`), so adapter objects are
// created and deleted on the main thread only.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <functional>

#include "os_adapter/Thread.h"
#include "usbdetector/usb_event_ring.h"

class DisplayManager;

class USBDetector : public Thread {
 public:
  // Main thread. Registers the callbacks (adapters already attached are reported at once,
  // on this thread); the worker idles until `resume`.
  explicit USBDetector(DisplayManager* manager);
  // Main thread. Deregisters, waits for the worker to leave `execute`, and discards the
  // events still pending (releasing their device references).
  ~USBDetector() override;

  // Checks hot-plug support and registers the six callbacks: 0, or 1 on failure.
  int init_usb_hotplug();
  bool is_ready() const { return m_ready; }

  // Caller of terminate (main thread): deregisters the callbacks, which wakes a worker
  // waiting inside libusb_handle_events.
  void onTerminate() override;
  // The hot-plug thread: libusb_handle_events, then 10 ms, until terminated.
  void execute() override;

 private:
  int m_hotplug_handles[6] = {};
  int m_registered = 0;
  DisplayManager* m_manager;       // not owned; the callbacks' user data
  libusb_context* m_context;       // the manager's; not owned
  bool m_ready = false;
};

int LIBUSB_CALL hotplug_callback(libusb_context* ctx, libusb_device* device, libusb_hotplug_event event,
                                 void* user_data);
int LIBUSB_CALL hotplug_callback_detach(libusb_context* ctx, libusb_device* device, libusb_hotplug_event event,
                                        void* user_data);

// Main thread: applies every pending event in order to the device manager; returns 0.
// `before_departure`, when given, runs once, right before the first departure of this call
// is applied (also one that arrives while earlier events are applied): the screen detector
// stops capture there, so that no capture thread can still deliver a frame to the adapter
// object that the departure deletes.
int handle_usb_events(const std::function<void()>& before_departure = {});
// Main thread: true when a pending event is a departure (it has not been applied yet).
bool usb_departure_pending();
// The process's one ring (tests inspect it).
UsbEventRing& usb_event_ring();
