// One emulated USB device node as libusb's Linux backend sees it: the usbfs ioctls that it
// sends through umockdev's ioctl socket (capabilities, interface claims, URB submission,
// reaping and discarding, halt clearing) are answered here, and the transfers themselves
// are handed to a UsbFunction, the device's behaviour.
//
// Threads: every ioctl arrives on umockdev's worker thread. `disconnect` and `open_handles`
// are called from the test's threads. One mutex guards the URB queues; the UsbFunction's
// callbacks are made while it is held (lock order: this device, then the function).
//
// The node is a FIFO rather than a plain file: libusb polls it for POLLOUT, which a plain
// file always reports, so an open handle would make libusb's event loop spin. The FIFO is
// kept full (not writable) and drained (writable) only while a completed URB waits to be
// reaped.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "feature_report.h"

struct _UMockdevIoctlBase;
struct _UMockdevIoctlClient;
struct _UMockdevIoctlData;

namespace emu {

enum class UrbStatus {
  Ok,
  Stall,  // -EPIPE: libusb reports LIBUSB_ERROR_PIPE
  Error,  // -EPROTO: libusb reports LIBUSB_ERROR_IO
  Hold,   // the URB stays in flight until the host discards it or the device is unplugged
};

struct TransferResult {
  UrbStatus status = UrbStatus::Ok;
  int actual_length = 0;  // bytes of the data stage (control) or of the buffer (bulk)
  uint64_t token = 0;     // names a held transfer in `held_transfer_ended`
};

enum class HeldEnd { Discarded, Unplugged };

// The behaviour behind a device node. Called on umockdev's worker thread with the device's
// lock held; must not call back into the UsbfsDevice.
class UsbFunction {
 public:
  virtual ~UsbFunction() = default;
  // A control transfer. `data` is the data stage: the bytes sent (OUT) or room for the
  // reply (IN, `setup.length` bytes at most).
  virtual TransferResult control(const ControlSetup& setup, std::span<uint8_t> data) = 0;
  // A bulk OUT transfer; `data` is empty for a zero-length packet.
  virtual TransferResult bulk_out(uint8_t endpoint, std::span<const uint8_t> data) = 0;
  virtual void clear_halt(uint8_t endpoint) = 0;
  virtual void held_transfer_ended(uint64_t token, HeldEnd how) = 0;
  // The host's side changed: open handles and the bit mask of claimed interfaces.
  virtual void host_changed(int open_handles, uint32_t claimed_interfaces) = 0;
};

struct UsbfsIdentity {
  uint8_t devnum = 0;
  bool super_speed = false;
  int interfaces = 4;
  std::vector<uint8_t> out_endpoints;  // bulk OUT endpoints, e.g. 0x04
  int bulk_interface = 3;              // the interface that holds them
};

class UsbfsDevice {
 public:
  // Creates the FIFO at `node_path` (the device node's place inside the testbed) and the
  // ioctl handler. `function` must outlive this object.
  UsbfsDevice(const UsbfsIdentity& identity, const std::string& node_path, UsbFunction* function);
  ~UsbfsDevice();
  UsbfsDevice(const UsbfsDevice&) = delete;
  UsbfsDevice& operator=(const UsbfsDevice&) = delete;

  _UMockdevIoctlBase* ioctl_handler() const { return handler_; }

  // The device is unplugged: held URBs complete with -ESHUTDOWN (LIBUSB_ERROR_NO_DEVICE),
  // later submissions and most other ioctls fail with ENODEV.
  void disconnect();
  // Handles still open on the node (closed ones are noticed here and at every ioctl).
  int open_handles();
  // Reaps that found nothing: libusb polled the node although no URB had completed.
  int empty_reaps();
  // After `disconnect`, once no handle is open any more: closes the FIFO. True when the
  // device holds no more resources (now or from an earlier call); the ioctl handler may then
  // be detached.
  bool release_when_idle();

 private:
  struct Urb {
    _UMockdevIoctlData* urb = nullptr;     // the client's struct usbdevfs_urb, one reference
    _UMockdevIoctlData* buffer = nullptr;  // its buffer (none when empty), one reference
    uint64_t token = 0;
  };
  struct Client {
    _UMockdevIoctlClient* client = nullptr;  // one reference
    std::deque<Urb> done;                    // completed, waiting to be reaped
    std::vector<Urb> held;                   // in flight
    uint32_t claimed = 0;
  };

  static int on_ioctl(_UMockdevIoctlBase* handler, _UMockdevIoctlClient* client, void* self);
  static void on_connected(_UMockdevIoctlBase* handler, _UMockdevIoctlClient* client, void* self);
  void handle(_UMockdevIoctlClient* client);
  void submit(Client& c, _UMockdevIoctlClient* client, _UMockdevIoctlData* arg);
  void reap(Client& c, _UMockdevIoctlClient* client, _UMockdevIoctlData* arg);
  void discard(Client& c, _UMockdevIoctlClient* client, _UMockdevIoctlData* arg);
  int claim(Client& c, unsigned iface);
  int use_interface(Client& c, unsigned iface);
  int interface_of(unsigned endpoint) const;
  int check_recipient(Client& c, const ControlSetup& setup);
  Client& client_for(_UMockdevIoctlClient* client);
  void prune_clients();
  void report_host();
  void update_fifo();
  static void release(Urb& u);

  UsbfsIdentity identity_;
  UsbFunction* function_;  // not owned; outlives this object
  _UMockdevIoctlBase* handler_ = nullptr;
  unsigned long ioctl_signal_ = 0;
  unsigned long connect_signal_ = 0;
  int fifo_ = -1;
  bool fifo_ready_ = true;  // drained: libusb sees POLLOUT

  std::mutex mu_;
  std::vector<Client> clients_;
  bool gone_ = false;
  int empty_reaps_ = 0;
};

}  // namespace emu
