#include "adapter_bus.h"

#include <libusb.h>
#include <umockdev.h>

#include <fmt/format.h>

#include <stdexcept>

#include "usb_descriptors.h"

namespace emu {

namespace {

constexpr int kAddressesPerBus = 126;  // device addresses 2..127; 1 is the root hub
constexpr int kUsbDeviceMajor = 189;

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  for (uint8_t b : bytes) s += fmt::format("{:02X}", b);
  return s;
}

// The device as umockdev records it: sysfs attributes, the udev properties that libusb's
// udev back end matches, and the binary descriptors. No node line: the node is the FIFO
// that UsbfsDevice creates.
std::string device_record(const EmulatedAdapter& a, const std::string& syspath) {
  const int bus = a.bus_number(), dev = a.device_address();
  const int minor = (bus - 1) * 128 + (dev - 1);
  const bool super = a.config().speed == UsbSpeed::Super;
  std::string r;
  r += fmt::format("P: {}\n", syspath.substr(4));  // without "/sys"
  r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
  r += fmt::format("E: DEVNAME=/dev/bus/usb/{:03d}/{:03d}\n", bus, dev);
  r += fmt::format("E: BUSNUM={:03d}\nE: DEVNUM={:03d}\n", bus, dev);
  r += fmt::format("E: PRODUCT={:x}/{:x}/100\n", a.vendor_id(), a.product_id());
  r += fmt::format("E: MAJOR={}\nE: MINOR={}\n", kUsbDeviceMajor, minor);
  r += fmt::format("A: busnum={}\nA: devnum={}\nA: devpath={}\n", bus, dev, dev);
  r += fmt::format("A: speed={}\n", super ? 5000 : 480);
  r += fmt::format("A: idVendor={:04x}\nA: idProduct={:04x}\nA: bcdDevice=0100\n", a.vendor_id(),
                   a.product_id());
  r += fmt::format("A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: bNumInterfaces= {}\n",
                   kInterfaceCount);
  r += fmt::format("A: dev={}:{}\n", kUsbDeviceMajor, minor);
  r += fmt::format("A: product=Emulated display adapter {}\n", a.chip().name);
  r += fmt::format("H: descriptors={}\n", hex(adapter_descriptors(a.vendor_id(), a.product_id(), super)));
  return r;
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// umockdev hands objects to its worker thread through GLib: reference counts with inline
// atomics and GLib's futex-based mutexes, all inside uninstrumented libraries. Thread-
// Sanitizer cannot see that order and reports each hand-over (a string built here and
// copied there, the last reference dropped here) as a race. The emulator's own state is
// guarded by std::mutex, which it does see. libudev, used both by umockdev's uevent sender
// here and by libusb's udev thread, fills an internal random seed without a lock.
extern "C" const char* __tsan_default_suppressions() {
  // libusb is not instrumented either: its transfers' own locking between two adapter
  // threads on one context is invisible to the sanitizer.
  // The node's search for the connection umockdev has just accepted looks at every
  // descriptor of the process (fstat, getsockopt, getsockname), also those other threads
  // opened; it only reads their kind and name, which the sanitizer counts as a use of them.
  return "race:libumockdev.so\nrace:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libudev.so\nrace:libusb-1.0.so\n"
         "race:emu::UsbfsDevice::find_new_socket\n";
}
#endif

AdapterBus::AdapterBus() : default_bus_(bus_profile_from_environment()) {
  testbed_ = umockdev_testbed_new();
  // Asked only now: the answer is cached, and before the testbed exists it would be false.
  if (!umockdev_in_mock_environment()) {
    g_object_unref(testbed_);
    throw std::runtime_error(
        "the adapter emulator needs umockdev's preload library (LD_PRELOAD=libumockdev-preload.so.0)");
  }
}

AdapterBus::~AdapterBus() {
  // The testbed stops listening on the ioctl sockets and removes its folder; only then are
  // the handlers' objects released.
  g_object_unref(testbed_);
  std::lock_guard lock(mu_);
  for (Slot& s : slots_) s.node.reset();
  slots_.clear();
}

std::string AdapterBus::root_dir() const {
  gchar* dir = umockdev_testbed_get_root_dir(testbed_);
  std::string s = dir;
  g_free(dir);
  return s;
}

void AdapterBus::release_idle_nodes() {
  for (Slot& s : slots_) {
    if (s.plugged || s.released || !s.node->release_when_idle()) continue;
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(testbed_, s.devnode.c_str(), &error);
    if (error) g_error_free(error);
    s.released = true;
  }
}

std::shared_ptr<EmulatedAdapter> AdapterBus::plug(const AdapterConfig& config) {
  std::lock_guard lock(mu_);
  release_idle_nodes();
  const int n = int(slots_.size());
  const uint8_t bus = uint8_t(1 + n / kAddressesPerBus);
  const uint8_t dev = uint8_t(2 + n % kAddressesPerBus);
  Slot slot;
  slot.adapter = std::make_shared<EmulatedAdapter>(config, bus, dev);
  slot.syspath = fmt::format("/sys/devices/pci0000:00/0000:00:14.0/usb{}/{}-{}", bus, bus, dev);

  slot.devnode = fmt::format("/dev/bus/usb/{:03d}/{:03d}", bus, dev);
  const std::string& devnode = slot.devnode;
  const std::string node_path = root_dir() + devnode;
  const std::string node_dir = node_path.substr(0, node_path.rfind('/'));
  g_mkdir_with_parents(node_dir.c_str(), 0755);
  UsbfsIdentity id;
  id.devnum = dev;
  id.super_speed = config.speed == UsbSpeed::Super;
  id.interfaces = kInterfaceCount;
  id.out_endpoints = {kPackageEndpoint};
  id.bulk_interface = kPackageInterface;
  id.socket_path = root_dir() + "/ioctl" + devnode;
  id.bus = config.bus.value_or(default_bus_);
  slot.node = std::make_unique<UsbfsDevice>(id, node_path, slot.adapter.get());
  slot.adapter->attach(slot.node.get());

  // The handler answers before the device appears, so an ARRIVED callback may open it.
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), slot.node->ioctl_handler(), &error)) {
    std::string msg = error ? error->message : "?";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot attach the ioctl handler of " + devnode + ": " + msg);
  }
  // Adding the device sends its "add" uevent.
  if (!umockdev_testbed_add_from_string(testbed_, device_record(*slot.adapter, slot.syspath).c_str(), &error)) {
    std::string msg = error ? error->message : "?";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot add the emulated adapter " + slot.syspath + ": " + msg);
  }
  slot.plugged = true;
  slot.adapter->set_plugged(true);
  slots_.push_back(std::move(slot));
  return slots_.back().adapter;
}

void AdapterBus::unplug(EmulatedAdapter& adapter) {
  std::lock_guard lock(mu_);
  for (Slot& s : slots_) {
    if (s.adapter.get() != &adapter || !s.plugged) continue;
    s.node->disconnect();
    // umockdev 0.17.16 does not announce a removal: the "remove" uevent goes first, while
    // the device's properties can still be read, then the device goes. The ioctl handler
    // stays attached while a handle is open: it keeps getting ENODEV, where a lost socket
    // would end the process.
    umockdev_testbed_uevent(testbed_, s.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, s.syspath.c_str());
    s.plugged = false;
    s.adapter->set_plugged(false);
    break;
  }
  release_idle_nodes();
}

void AdapterBus::set_default_bus(BusProfile profile) {
  std::lock_guard lock(mu_);
  default_bus_ = profile;
}

BusProfile AdapterBus::default_bus() const {
  std::lock_guard lock(mu_);
  return default_bus_;
}

std::vector<std::shared_ptr<EmulatedAdapter>> AdapterBus::adapters() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<EmulatedAdapter>> out;
  for (const Slot& s : slots_) out.push_back(s.adapter);
  return out;
}

libusb_device* find_device(libusb_context* ctx, const EmulatedAdapter& adapter) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < n && !found; ++i) {
    if (libusb_get_bus_number(list[i]) == adapter.bus_number() &&
        libusb_get_device_address(list[i]) == adapter.device_address()) {
      found = libusb_ref_device(list[i]);
    }
  }
  if (list) libusb_free_device_list(list, 1);
  return found;
}

}  // namespace emu
