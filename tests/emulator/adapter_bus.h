// The USB bus of emulated adapters: a umockdev testbed in which adapters are plugged in and
// pulled out at any time, several at once. The real libusb of the process (or of a child
// process that inherits the preload library and UMOCKDEV_DIR) enumerates them, gets their
// hot-plug events and talks to them.
//
// Order of set-up, which umockdev and libusb need:
// 1. Create the bus before the process's first libusb_init: the testbed sets UMOCKDEV_DIR,
//    which libusb's udev monitor reads when it starts. Create it on the main thread before
//    other threads exist (umockdev 0.17.16 races at testbed creation otherwise), and only
//    one per process.
// 2. End every libusb context (libusb_exit) before the bus is destroyed.
// The process must run with umockdev's preload library: LD_PRELOAD=libumockdev-preload.so.0,
// or linked into the executable (as under the sanitizers); TMPDIR must be short, because
// the testbed's ioctl sockets live there and socket paths are limited to 108 bytes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulated_adapter.h"

struct _UMockdevTestbed;

namespace emu {

class AdapterBus {
 public:
  // Throws std::runtime_error when the process does not run under the preload library, or
  // when KALVO_EMU_BUS names no bus profile (bus_rate.h).
  AdapterBus();
  ~AdapterBus();
  AdapterBus(const AdapterBus&) = delete;
  AdapterBus& operator=(const AdapterBus&) = delete;

  // Plugs an adapter in: libusb sees it arrive (hot-plug ARRIVED, or at enumeration). Each
  // adapter gets a bus address of its own that is never reused.
  std::shared_ptr<EmulatedAdapter> plug(const AdapterConfig& config = {});
  // Pulls it out: transfers in flight end with LIBUSB_ERROR_NO_DEVICE, the device's handles
  // fail from now on, and libusb reports it as LEFT. The adapter object stays readable; the
  // device's node and ioctl socket are given back once no handle is open on it (checked
  // at every plug and unplug), so that long runs do not run out of file descriptors.
  void unplug(EmulatedAdapter& adapter);

  // The bus rate of adapters plugged from now on whose configuration names none; at first
  // the one KALVO_EMU_BUS names (off when unset).
  void set_default_bus(BusProfile profile);
  BusProfile default_bus() const;

  // Every adapter plugged so far, in plug order (also those pulled out again).
  std::vector<std::shared_ptr<EmulatedAdapter>> adapters() const;
  std::string root_dir() const;

 private:
  struct Slot {
    std::shared_ptr<EmulatedAdapter> adapter;
    std::unique_ptr<UsbfsDevice> node;
    std::string syspath;
    std::string devnode;  // "/dev/bus/usb/BBB/DDD"
    bool plugged = false;
    bool released = false;  // unplugged, and its node and ioctl socket given back
  };

  void release_idle_nodes();  // with mu_ held

  _UMockdevTestbed* testbed_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  BusProfile default_bus_ = BusProfile::Off;
};

}  // namespace emu

struct libusb_context;
struct libusb_device;

namespace emu {

// The libusb device of an emulated adapter in a context's device list, with one reference
// that the caller gives back (libusb_unref_device); null when the context does not list it.
libusb_device* find_device(libusb_context* ctx, const EmulatedAdapter& adapter);

}  // namespace emu
