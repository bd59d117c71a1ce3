#include "usbfs_device.h"

#include <umockdev.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <algorithm>

namespace emu {

namespace {

// Large bulk transfers then arrive as one URB (libusb would split them into 16 KiB URBs
// otherwise); zero-length packets may be flagged.
constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;

// The kernel's claim mask is an unsigned long: interface numbers from 64 on are invalid.
constexpr unsigned kClaimBits = 64;
// The HID interface's interrupt IN endpoint.
constexpr unsigned kInterruptEndpoint = 0x81;

// USB_SPEED_HIGH and USB_SPEED_SUPER of the kernel's enum usb_device_speed.
constexpr int kSpeedHigh = 3;
constexpr int kSpeedSuper = 5;

// Resolves the client's memory that the pointer at `offset` of `data` points to; one
// reference that the holder gives back. Null when the pointer is null, the length 0, or
// the memory cannot be read.
class Resolved {
 public:
  Resolved(UMockdevIoctlData* data, size_t offset, size_t length) {
    GError* error = nullptr;
    if (length > 0) d_ = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error) g_error_free(error);
  }
  ~Resolved() { reset(); }
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;
  UMockdevIoctlData* get() const { return d_; }
  UMockdevIoctlData* release() { return std::exchange(d_, nullptr); }
  explicit operator bool() const { return d_ != nullptr; }
  template <class T> T* as() const { return reinterpret_cast<T*>(d_->data); }
  void reset() {
    if (d_) g_object_unref(d_);
    d_ = nullptr;
  }

 private:
  UMockdevIoctlData* d_ = nullptr;
};

void complete(UMockdevIoctlClient* client, long result, int error = 0) {
  umockdev_ioctl_client_complete(client, result, error);
}
void fail(UMockdevIoctlClient* client, int error) { complete(client, -1, error); }

int urb_status(UrbStatus s) {
  switch (s) {
    case UrbStatus::Ok: return 0;
    case UrbStatus::Stall: return -EPIPE;
    case UrbStatus::Error: return -EPROTO;
    case UrbStatus::Hold: break;
  }
  return 0;
}

}  // namespace

UsbfsDevice::UsbfsDevice(const UsbfsIdentity& identity, const std::string& node_path,
                         UsbFunction* function)
    : identity_(identity), bytes_per_second_(bulk_bytes_per_second(identity.bus)), function_(function) {
  unlink(node_path.c_str());
  if (mkfifo(node_path.c_str(), 0666) != 0)
    throw std::runtime_error("cannot create the device node FIFO " + node_path + ": " + strerror(errno));
  fifo_ = open(node_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo_ < 0) throw std::runtime_error("cannot open " + node_path + ": " + strerror(errno));
  // One page of pipe: a single byte then fills it, and filling or draining is one call.
  fcntl(fifo_, F_SETPIPE_SZ, 4096);
  update_fifo();
  handler_ = umockdev_ioctl_base_new();
  ioctl_signal_ = g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsDevice::on_ioctl), this);
  connect_signal_ =
      g_signal_connect(handler_, "client-connected", G_CALLBACK(&UsbfsDevice::on_connected), this);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) throw std::runtime_error(std::string("cannot create an eventfd: ") + strerror(errno));
  // The emulator's threads, named so that they are not taken for the host's.
  transfer_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "emu-bulk-pipe");
    transfer_loop();
  });
  watcher_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "emu-hangups");
    watch_hangups();
  });
}

UsbfsDevice::~UsbfsDevice() {
  stop_transfers();
  g_signal_handler_disconnect(handler_, ioctl_signal_);
  g_signal_handler_disconnect(handler_, connect_signal_);
  g_object_unref(handler_);
  std::lock_guard lock(mu_);
  for (Urb& u : bulk_queue_) release(u);
  bulk_queue_.clear();
  while (!clients_.empty()) {
    Client& c = clients_.front();
    for (Urb& u : c.done) release(u);
    for (Urb& u : c.held) release(u);
    g_object_unref(c.client);
    clients_.pop_front();
  }
  if (fifo_ >= 0) close(fifo_);
}

void UsbfsDevice::stop_transfers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (active_ && !active_->ended) active_->ended = BusEnd::Unplugged;
  }
  transfers_cv_.notify_all();
  wake_watcher();
  if (transfer_thread_.joinable()) transfer_thread_.join();
  if (watcher_thread_.joinable()) watcher_thread_.join();
  if (wake_ >= 0) close(wake_);
  wake_ = -1;
}

void UsbfsDevice::wake_watcher() {
  const uint64_t one = 1;
  if (wake_ >= 0) [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
}

// The watcher thread: sleeps in poll on every handle's connection and wakes when a peer
// hangs up (its process closed the node or died), to drop that handle at once. Data on a
// connection (a request) does not wake it: only POLLRDHUP is asked for.
void UsbfsDevice::watch_hangups() {
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      prune_clients();
      update_fifo();
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      for (const Client& c : clients_) {
        if (c.socket >= 0) fds.push_back(pollfd{c.socket, POLLRDHUP, 0});
      }
    }
    transfers_cv_.notify_all();  // a dropped handle may have had the active transfer
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    uint64_t count;
    [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
  }
}

void UsbfsDevice::release(Urb& u) {
  if (u.buffer) g_object_unref(u.buffer);
  if (u.urb) g_object_unref(u.urb);
  u.buffer = u.urb = nullptr;
}

int UsbfsDevice::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  static_cast<UsbfsDevice*>(self)->handle(client);
  return TRUE;
}

// A handle is opened: known from now on, before its first ioctl.
void UsbfsDevice::on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  auto* dev = static_cast<UsbfsDevice*>(self);
  std::lock_guard lock(dev->mu_);
  dev->prune_clients();
  dev->client_for(client);
}

UsbfsDevice::Client& UsbfsDevice::client_for(UMockdevIoctlClient* client) {
  for (Client& c : clients_) {
    if (c.client == client) return c;
  }
  Client c;
  c.id = next_client_id_++;
  c.socket = find_new_socket();
  c.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
  clients_.push_back(std::move(c));
  report_host();
  wake_watcher();  // one more connection to watch
  return clients_.back();
}

UsbfsDevice::Client* UsbfsDevice::client_by_id(uint64_t id) {
  for (Client& c : clients_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

namespace {

// The peer of our end of a connection has closed it.
bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

// The connection that umockdev has just accepted for a new handle: the one socket of this
// process connected to the node's ioctl socket that no known handle has yet and whose peer
// is there (those of handles dropped dead stay open: umockdev never closes them). -1 when
// that cannot be told. Called on umockdev's worker thread, the only one that accepts, so no
// other connection of this node appears meanwhile.
int UsbfsDevice::find_new_socket() const {
  if (identity_.socket_path.empty()) return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  std::vector<int> candidates;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    // Only sockets are looked at: the link names a socket without touching the descriptor,
    // which another thread may be closing (the node's own FIFO, libusb's files).
    char link[64];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string_view(link, size_t(n)).substr(0, 7) != "socket:") continue;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
    sockaddr_un addr{};
    len = sizeof addr;
    // An accepted connection carries the name of the socket it was accepted on.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) continue;
    if (identity_.socket_path != addr.sun_path) continue;
    bool known = false;
    for (const Client& c : clients_) known = known || c.socket == fd;
    if (!known && !peer_gone(fd)) candidates.push_back(fd);
  }
  closedir(dir);
  return candidates.size() == 1 ? candidates.front() : -1;
}

// Drops the handles whose connection is gone: closed by umockdev, or (umockdev stops
// reading a connection whose process died while one of its requests was being answered,
// and never closes it) whose peer has hung up.
void UsbfsDevice::prune_clients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto next = std::next(it);
    const bool closed = !umockdev_ioctl_client_get_connected(it->client);
    if (closed || (it->socket >= 0 && peer_gone(it->socket))) {
      if (!closed) ++vanished_;
      drop_client(it);
    }
    it = next;
  }
}

// The kernel's release of a closed file: pending URBs are killed and freed, claims given back.
void UsbfsDevice::drop_client(std::list<Client>::iterator it) {
  const uint64_t id = it->id;
  for (auto q = bulk_queue_.begin(); q != bulk_queue_.end();) {
    if (q->owner == id) {
      release(*q);
      q = bulk_queue_.erase(q);
    } else {
      ++q;
    }
  }
  if (active_ && active_->urb.owner == id && !active_->ended) active_->ended = BusEnd::Discarded;
  for (Urb& u : it->done) release(u);
  for (Urb& u : it->held) {
    function_->held_transfer_ended(u.token, HeldEnd::Discarded);
    release(u);
  }
  g_object_unref(it->client);
  clients_.erase(it);
  report_host();
}

void UsbfsDevice::report_host() {
  uint32_t claimed = 0;
  for (const Client& c : clients_) claimed |= c.claimed;
  function_->host_changed(int(clients_.size()), claimed);
}

void UsbfsDevice::update_fifo() {
  if (fifo_ < 0) return;  // released: nothing is in flight any more
  bool ready = false;
  for (const Client& c : clients_) ready = ready || !c.done.empty();
  if (ready == fifo_ready_) return;
  char buf[4096];
  if (ready) {
    while (read(fifo_, buf, sizeof buf) > 0) {}
  } else {
    std::memset(buf, 0, sizeof buf);
    while (write(fifo_, buf, sizeof buf) > 0) {}
  }
  fifo_ready_ = ready;
}

int UsbfsDevice::open_handles() {
  std::lock_guard lock(mu_);
  prune_clients();
  update_fifo();
  return int(clients_.size());
}

int UsbfsDevice::empty_reaps() {
  std::lock_guard lock(mu_);
  return empty_reaps_;
}

int UsbfsDevice::vanished_handles() {
  std::lock_guard lock(mu_);
  prune_clients();
  return vanished_;
}

bool UsbfsDevice::release_when_idle() {
  {
    std::lock_guard lock(mu_);
    if (!gone_) return false;
    prune_clients();
    if (!clients_.empty()) return false;
    if (fifo_ >= 0) close(fifo_);
    fifo_ = -1;
  }
  stop_transfers();  // nothing is queued any more: every client is gone
  return true;
}

void UsbfsDevice::disconnect() {
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    for (Urb& u : bulk_queue_) {
      u.status = -ESHUTDOWN;
      u.actual_length = 0;
      if (Client* owner = client_by_id(u.owner)) {
        owner->done.push_back(u);
      } else {
        release(u);
      }
    }
    bulk_queue_.clear();
    if (active_ && !active_->ended) active_->ended = BusEnd::Unplugged;
    for (Client& c : clients_) {
      for (Urb& u : c.held) {
        u.status = -ESHUTDOWN;
        function_->held_transfer_ended(u.token, HeldEnd::Unplugged);
        c.done.push_back(u);
      }
      c.held.clear();
    }
    update_fifo();
  }
  transfers_cv_.notify_all();
}

// As the kernel's claimintf: numbers past the claim mask are invalid, interfaces the
// configuration does not have are not found, one claimed by another handle is busy.
int UsbfsDevice::claim(Client& c, unsigned iface) {
  if (iface >= kClaimBits) return EINVAL;
  if (iface >= unsigned(identity_.interfaces)) return ENOENT;
  if (c.claimed & (1u << iface)) return 0;
  for (const Client& other : clients_) {
    if (&other != &c && (other.claimed & (1u << iface))) return EBUSY;
  }
  c.claimed |= 1u << iface;
  report_host();
  return 0;
}

// As the kernel's checkintf: an interface used without a claim is claimed for the handle
// that uses it, when it can be.
int UsbfsDevice::use_interface(Client& c, unsigned iface) { return claim(c, iface); }

// The interface that holds an endpoint address (direction bit included); -1 for none.
int UsbfsDevice::interface_of(unsigned endpoint) const {
  if (endpoint == kInterruptEndpoint) return 0;
  for (uint8_t ep : identity_.out_endpoints) {
    if (endpoint == ep) return identity_.bulk_interface;
  }
  return -1;
}

// As the kernel's check_ctrlrecip: vendor requests and requests to the device pass; one to
// an interface, or to an endpoint other than 0, uses that interface (claiming it when
// free). 0 or an errno.
int UsbfsDevice::check_recipient(Client& c, const ControlSetup& s) {
  if ((s.request_type & 0x60) == 0x40) return 0;  // vendor
  const unsigned index = s.index & 0xFF;
  switch (s.request_type & 0x1F) {
    case 1:  // interface
      return use_interface(c, index);
    case 2: {  // endpoint
      if ((index & 0x7F) == 0) return 0;
      int iface = interface_of(index);
      if (iface < 0) iface = interface_of(index ^ 0x80);  // the number without its direction
      return iface < 0 ? ENOENT : use_interface(c, unsigned(iface));
    }
    default:
      return 0;
  }
}

void UsbfsDevice::handle(UMockdevIoctlClient* client) {
  std::lock_guard lock(mu_);
  prune_clients();
  Client& c = client_for(client);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);

  switch (request) {
    case USBDEVFS_SUBMITURB:
      submit(c, client, arg);
      break;
    case USBDEVFS_REAPURB:  // libusb only reaps without waiting; answer both alike
    case USBDEVFS_REAPURBNDELAY:
      reap(c, client, arg);
      break;
    case USBDEVFS_DISCARDURB:
      discard(c, client, arg);
      break;
    default:
      if (gone_) {
        fail(client, ENODEV);
        break;
      }
      switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
          Resolved caps(arg, 0, sizeof(uint32_t));
          if (!caps) return fail(client, EFAULT);
          *caps.as<uint32_t>() = kCapabilities;
          complete(client, 0);
          break;
        }
        case USBDEVFS_CLAIMINTERFACE: {
          Resolved iface(arg, 0, sizeof(unsigned));
          if (!iface) return fail(client, EFAULT);
          int err = claim(c, *iface.as<unsigned>());
          err ? fail(client, err) : complete(client, 0);
          break;
        }
        case USBDEVFS_DISCONNECT_CLAIM: {  // no kernel driver is bound: a plain claim
          Resolved dc(arg, 0, sizeof(usbdevfs_disconnect_claim));
          if (!dc) return fail(client, EFAULT);
          int err = claim(c, dc.as<usbdevfs_disconnect_claim>()->interface);
          if (err == ENOENT) err = EINVAL;  // as the kernel answers this ioctl
          err ? fail(client, err) : complete(client, 0);
          break;
        }
        case USBDEVFS_RELEASEINTERFACE: {
          Resolved iface(arg, 0, sizeof(unsigned));
          if (!iface) return fail(client, EFAULT);
          const unsigned n = *iface.as<unsigned>();
          if (n >= unsigned(identity_.interfaces) || !(c.claimed & (1u << n))) return fail(client, EINVAL);
          c.claimed &= ~(1u << n);
          report_host();
          complete(client, 0);
          break;
        }
        case USBDEVFS_CLEAR_HALT: {
          Resolved ep(arg, 0, sizeof(unsigned));
          if (!ep) return fail(client, EFAULT);
          function_->clear_halt(uint8_t(*ep.as<unsigned>()));
          complete(client, 0);
          break;
        }
        case USBDEVFS_CONNECTINFO: {
          Resolved ci(arg, 0, sizeof(usbdevfs_connectinfo));
          if (!ci) return fail(client, EFAULT);
          ci.as<usbdevfs_connectinfo>()->devnum = identity_.devnum;
          ci.as<usbdevfs_connectinfo>()->slow = 0;
          complete(client, 0);
          break;
        }
        case USBDEVFS_GET_SPEED:
          complete(client, identity_.super_speed ? kSpeedSuper : kSpeedHigh);
          break;
        case USBDEVFS_RESET:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
          complete(client, 0);
          break;
        case USBDEVFS_IOCTL:      // kernel driver connect or disconnect: there is none
        case USBDEVFS_GETDRIVER:
          fail(client, ENODATA);
          break;
        default:
          fail(client, ENOTTY);
          break;
      }
  }
  update_fifo();
}

void UsbfsDevice::submit(Client& c, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (gone_) return fail(client, ENODEV);
  Resolved urb(arg, 0, sizeof(usbdevfs_urb));
  if (!urb) return fail(client, EFAULT);
  usbdevfs_urb* u = urb.as<usbdevfs_urb>();
  // The checks of the kernel's proc_do_submiturb, in its order: an endpoint other than 0
  // belongs to an interface, which the handle must hold or be able to claim; then the
  // endpoint must exist and be of the transfer's type.
  const bool default_pipe = (u->endpoint & 0x7F) == 0;
  if (!(u->type == USBDEVFS_URB_TYPE_CONTROL && default_pipe)) {
    const int iface = interface_of(u->endpoint);
    if (iface < 0) return fail(client, ENOENT);
    if (int err = use_interface(c, unsigned(iface))) return fail(client, err);
  }
  const bool control = u->type == USBDEVFS_URB_TYPE_CONTROL && default_pipe;
  const bool bulk_out = u->type == USBDEVFS_URB_TYPE_BULK && interface_of(u->endpoint) == identity_.bulk_interface;
  if (u->buffer_length < 0) return fail(client, EINVAL);
  // Transfers on the HID interface's interrupt IN endpoint are not emulated (the host never
  // polls it); they, and a type that does not match the endpoint, fail with EINVAL.
  if (!control && !bulk_out) return fail(client, EINVAL);
  if (control && u->buffer_length < 8) return fail(client, EINVAL);

  Resolved buffer(urb.get(), offsetof(usbdevfs_urb, buffer), size_t(u->buffer_length));
  if (u->buffer_length > 0 && !buffer) return fail(client, EFAULT);
  uint8_t* bytes = buffer ? reinterpret_cast<uint8_t*>(buffer.get()->data) : nullptr;
  const size_t buffer_length = size_t(u->buffer_length);
  u = nullptr;  // the URB's bytes are umockdev's to read from here on

  Urb entry{urb.release(), buffer.release()};
  entry.owner = c.id;
  entry.submitted = std::chrono::steady_clock::now();
  if (!control) {
    // The bulk pipe: carried out in order by the transfer thread.
    bulk_queue_.push_back(entry);
    transfers_cv_.notify_all();
    return complete(client, 0);
  }

  ControlSetup s;
  s.request_type = bytes[0];
  s.request = bytes[1];
  s.value = uint16_t(bytes[2] | bytes[3] << 8);
  s.index = uint16_t(bytes[4] | bytes[5] << 8);
  s.length = uint16_t(bytes[6] | bytes[7] << 8);
  const int err = buffer_length < size_t(s.length) + 8 ? EINVAL : check_recipient(c, s);
  if (err) {
    release(entry);
    return fail(client, err);
  }
  const TransferResult r = function_->control(s, std::span<uint8_t>(bytes + 8, s.length));
  entry.token = r.token;
  if (r.status == UrbStatus::Hold) {
    c.held.push_back(entry);
  } else {
    entry.status = urb_status(r.status);
    entry.actual_length = r.actual_length;
    c.done.push_back(entry);
  }
  complete(client, 0);
}

void UsbfsDevice::reap(Client& c, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (c.done.empty()) {
    ++empty_reaps_;
    return fail(client, gone_ ? ENODEV : EAGAIN);
  }
  Resolved target(arg, 0, sizeof(void*));
  if (!target) return fail(client, EFAULT);
  Urb u = c.done.front();
  c.done.pop_front();
  auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
  urb->status = u.status;
  urb->actual_length = u.actual_length;
  // The client's pointer now names its URB; completing writes the URB (status, length) and
  // its buffer (a control reply) back into the client's memory.
  umockdev_ioctl_data_set_ptr(target.get(), 0, u.urb);
  complete(client, 0);
  release(u);
}

// As the kernel's DISCARDURB: 0 when the URB was still in flight (it then completes with
// -ENOENT and is reaped), EINVAL when it had completed already.
void UsbfsDevice::discard(Client& c, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  const unsigned long addr = *reinterpret_cast<const unsigned long*>(arg->data);
  for (auto it = c.held.begin(); it != c.held.end(); ++it) {
    if (it->urb->client_addr != addr) continue;
    it->status = -ENOENT;
    it->actual_length = 0;
    function_->held_transfer_ended(it->token, HeldEnd::Discarded);
    c.done.push_back(*it);
    c.held.erase(it);
    return complete(client, 0);
  }
  for (auto it = bulk_queue_.begin(); it != bulk_queue_.end(); ++it) {
    if (it->owner != c.id || it->urb->client_addr != addr) continue;
    it->status = -ENOENT;
    it->actual_length = 0;
    c.done.push_back(*it);
    bulk_queue_.erase(it);
    return complete(client, 0);
  }
  if (active_ && active_->urb.owner == c.id && active_->urb.urb->client_addr == addr) {
    if (!active_->ended) active_->ended = BusEnd::Discarded;
    transfers_cv_.notify_all();
    return complete(client, 0);  // the transfer thread completes it
  }
  fail(client, EINVAL);  // already completed: it is reaped as it is
}

// ---- the bulk pipe ----

class UsbfsDevice::ActiveBusTime final : public BusTime {
 public:
  explicit ActiveBusTime(UsbfsDevice& dev) : dev_(dev) {}
  BusEnd wait_for_arrival() override {
    std::unique_lock lock(dev_.mu_);
    const auto arrival = dev_.active_->arrival;
    dev_.transfers_cv_.wait_until(lock, arrival, [&] { return dev_.active_->ended.has_value(); });
    return dev_.active_->ended.value_or(BusEnd::Arrived);
  }

 private:
  UsbfsDevice& dev_;
};

// The transfer thread: takes the bulk URBs in submission order, gives each its time on the
// virtual bus clock, and has the function carry it out without this device's lock.
void UsbfsDevice::transfer_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    transfers_cv_.wait(lock, [&] { return stopping_ || !bulk_queue_.empty(); });
    if (stopping_) return;
    Active a;
    a.urb = bulk_queue_.front();
    bulk_queue_.pop_front();
    const size_t length = a.urb.buffer ? size_t(a.urb.buffer->data_len) : 0;
    // The bus carries one transfer at a time: this one starts when it was submitted or when
    // the one before it left the bus, whichever is later.
    const auto start = std::max(a.urb.submitted, bus_free_);
    a.arrival = start;
    if (bytes_per_second_ > 0) {
      a.arrival += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(double(length) / bytes_per_second_));
    }
    bus_free_ = a.arrival;
    const uint8_t endpoint = reinterpret_cast<const usbdevfs_urb*>(a.urb.urb->data)->endpoint;
    const auto* bytes = a.urb.buffer ? reinterpret_cast<const uint8_t*>(a.urb.buffer->data) : nullptr;
    active_ = a;

    lock.unlock();
    ActiveBusTime bus(*this);
    const TransferResult r = function_->bulk_out(endpoint, std::span<const uint8_t>(bytes, length), bus);
    lock.lock();
    finish_bulk(r);
  }
}

// With mu_ held: the active bulk URB goes to its client's completed ones (or is held).
void UsbfsDevice::finish_bulk(const TransferResult& r) {
  Urb u = active_->urb;
  const std::optional<BusEnd> ended = active_->ended;
  active_.reset();
  Client* owner = client_by_id(u.owner);
  u.token = r.token;
  if (r.status == UrbStatus::Hold) {
    if (owner && !ended) {
      owner->held.push_back(u);
      return;
    }
    // Its handle or the device went while the function took it up.
    function_->held_transfer_ended(u.token, ended == BusEnd::Unplugged ? HeldEnd::Unplugged : HeldEnd::Discarded);
  }
  if (!owner) {
    release(u);
    return;
  }
  if (ended) {
    u.status = *ended == BusEnd::Unplugged ? -ESHUTDOWN : -ENOENT;
    u.actual_length = 0;
  } else {
    u.status = r.status == UrbStatus::Hold ? -ENOENT : urb_status(r.status);
    u.actual_length = r.actual_length;
  }
  owner->done.push_back(u);
  update_fifo();
}

}  // namespace emu
