// One emulated USB device node as libusb's Linux backend sees it: the usbfs ioctls that it
// sends through umockdev's ioctl socket (capabilities, interface claims, URB submission,
// reaping and discarding, halt clearing) are answered here, and the transfers themselves
// are handed to a UsbFunction, the device's behaviour.
//
// Threads: every ioctl arrives on umockdev's worker thread, which serves every device of
// the testbed and so must never wait long. Control transfers are answered there at once.
// Bulk transfers are queued and carried out in order by the device's own transfer thread
// (as a device's bulk pipe runs beside its control pipe): the function's bulk_out runs
// there, without this device's lock, and may take as long as decoding a picture takes;
// the bus rate (bus_rate.h) is waited out there too. `disconnect`, `open_handles` and the
// other public calls come from the test's threads. One mutex guards the clients and the URB
// queues; control callbacks, held_transfer_ended and host_changed are made while it is held
// (lock order: this device, then the function); bulk_out is made without it.
//
// A handle's connection that closes (its process ended, killed or not) gives back its
// claims and URBs at once, as the kernel does when the last file of a process goes: the
// device's watcher thread sleeps in poll on the connections and wakes at a hang-up.
//
// The node is a FIFO rather than a plain file: libusb polls it for POLLOUT, which a plain
// file always reports, so an open handle would make libusb's event loop spin. The FIFO is
// kept full (not writable) and drained (writable) only while a completed URB waits to be
// reaped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <span>
#include <string>
#include <vector>

#include "bus_rate.h"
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

// How a bulk transfer's time on the bus ended.
enum class BusEnd {
  Arrived,    // its bytes crossed the bus
  Discarded,  // the host gave it up first (time-out, cancel, or its handle closed)
  Unplugged,  // the device was pulled out first
};

// A bulk transfer's time on the bus, handed to UsbFunction::bulk_out.
class BusTime {
 public:
  // Blocks until the transfer's bytes have crossed the bus (at once when no rate is set)
  // or the transfer ended otherwise. Call it without the function's own lock held.
  virtual BusEnd wait_for_arrival() = 0;

 protected:
  ~BusTime() = default;
};

// The behaviour behind a device node. Control transfers and the notices are called on
// umockdev's worker thread with the device's lock held, bulk_out on the device's transfer
// thread without it; none may call back into the UsbfsDevice (but for `bus`).
class UsbFunction {
 public:
  virtual ~UsbFunction() = default;
  // A control transfer. `data` is the data stage: the bytes sent (OUT) or room for the
  // reply (IN, `setup.length` bytes at most).
  virtual TransferResult control(const ControlSetup& setup, std::span<uint8_t> data) = 0;
  // A bulk OUT transfer; `data` is empty for a zero-length packet. The function calls
  // `bus.wait_for_arrival()` before it shows the transfer's effect (the bytes are not all
  // there before) and, when that does not answer Arrived, shows none: the URB then ends as
  // the host or the unplugging ended it, whatever this returns.
  virtual TransferResult bulk_out(uint8_t endpoint, std::span<const uint8_t> data, BusTime& bus) = 0;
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
  std::string socket_path;             // umockdev's ioctl socket of the node
  BusProfile bus = BusProfile::Off;    // the rate of bulk transfers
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

  // The device is unplugged: held, queued and active URBs complete with -ESHUTDOWN
  // (LIBUSB_ERROR_NO_DEVICE), later submissions and most other ioctls fail with ENODEV.
  void disconnect();
  // Handles still open on the node (a closed one is dropped when the watcher sees its
  // connection hang up, and at the latest here or at the next ioctl).
  int open_handles();
  // Reaps that found nothing: libusb polled the node although no URB had completed.
  int empty_reaps();
  // Handles dropped on a hang-up that umockdev had not (yet) seen; among them every one
  // whose process died while one of its requests was being answered (umockdev then stops
  // reading that connection and never closes it).
  int vanished_handles();
  // After `disconnect`, once no handle is open any more: ends the device's threads and
  // closes the FIFO. True when the device holds no more resources (now or from an earlier
  // call); the ioctl handler may then be detached.
  bool release_when_idle();

 private:
  struct Urb {
    _UMockdevIoctlData* urb = nullptr;     // the client's struct usbdevfs_urb, one reference
    _UMockdevIoctlData* buffer = nullptr;  // its buffer (none when empty), one reference
    uint64_t token = 0;
    uint64_t owner = 0;  // Client::id
    std::chrono::steady_clock::time_point submitted{};
    // Written into the client's URB when it is reaped, on umockdev's thread (umockdev may
    // still be reading the URB's bytes for the submission's answer until then).
    int status = 0;
    int actual_length = 0;
  };
  struct Client {
    uint64_t id = 0;                         // never reused, unlike the client's address
    _UMockdevIoctlClient* client = nullptr;  // one reference
    int socket = -1;                         // our end of its connection, not owned; -1 unknown
    std::deque<Urb> done;                    // completed, waiting to be reaped
    std::vector<Urb> held;                   // in flight, held by the function
    uint32_t claimed = 0;
  };
  // The bulk URB on the bus now, owned by the transfer thread.
  struct Active {
    Urb urb;
    std::chrono::steady_clock::time_point arrival{};  // its bytes have crossed the bus
    std::optional<BusEnd> ended;                       // set when it ended before arriving
  };
  class ActiveBusTime;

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
  Client* client_by_id(uint64_t id);
  int find_new_socket() const;
  void prune_clients();
  void drop_client(std::list<Client>::iterator it);
  void report_host();
  void update_fifo();
  void transfer_loop();
  void finish_bulk(const TransferResult& r);
  void stop_transfers();
  void wake_watcher();
  void watch_hangups();
  static void release(Urb& u);

  UsbfsIdentity identity_;
  const double bytes_per_second_;  // 0: no rate
  UsbFunction* function_;  // not owned; outlives this object
  _UMockdevIoctlBase* handler_ = nullptr;
  unsigned long ioctl_signal_ = 0;
  unsigned long connect_signal_ = 0;
  int fifo_ = -1;
  bool fifo_ready_ = true;  // drained: libusb sees POLLOUT

  std::mutex mu_;
  std::condition_variable transfers_cv_;  // a bulk URB queued, the active one ended, stop
  std::list<Client> clients_;             // stable addresses: the transfer thread keeps ids
  uint64_t next_client_id_ = 1;
  std::deque<Urb> bulk_queue_;            // submitted, in order, waiting for the bus
  std::optional<Active> active_;
  std::chrono::steady_clock::time_point bus_free_{};  // the virtual bus clock
  bool gone_ = false;
  bool stopping_ = false;
  int empty_reaps_ = 0;
  int vanished_ = 0;
  int wake_ = -1;  // eventfd: the watcher's set of connections changed, or stop
  std::thread transfer_thread_;  // started last, joined first
  std::thread watcher_thread_;
};

}  // namespace emu
