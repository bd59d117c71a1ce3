// The bus of emulated adapters, through plain libusb calls: enumeration, hot-plug, several
// adapters at once, unplugging in the middle of a transfer, an idle event loop.
#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <signal.h>
#include <filesystem>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>

#include "build_config.h"
#include "test_packages.h"
#include "usb_host.h"

namespace emu {
namespace {

using emu_test::EmulatorTest;
using emu_test::Host;
using namespace std::chrono_literals;

class Bus : public EmulatorTest {
 protected:
  struct Event {
    libusb_hotplug_event event;
    int address;
    bool operator==(const Event&) const = default;
  };
  static int on_hotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* self) {
    static_cast<Bus*>(self)->events.push_back({event, libusb_get_device_address(dev)});
    return 0;
  }
  libusb_hotplug_callback_handle watch() {
    libusb_hotplug_callback_handle cb = 0;
    EXPECT_EQ(libusb_hotplug_register_callback(
                  ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                  LIBUSB_HOTPLUG_ENUMERATE, KALVO_USB_VID, LIBUSB_HOTPLUG_MATCH_ANY,
                  LIBUSB_HOTPLUG_MATCH_ANY, &Bus::on_hotplug, this, &cb),
              LIBUSB_SUCCESS);
    return cb;
  }
  std::vector<Event> events;  // touched only on the test's thread, inside event handling
};

struct Identity {
  std::shared_ptr<EmulatedAdapter> adapter;
  uint16_t product;
  int speed;
  uint16_t max_packet;
};

TEST_F(Bus, ListsAdaptersWithTheirUsbIdentity) {
  const std::vector<Identity> expected = {
      {bus.plug({.chip = Chip::N1}), KALVO_USB_PID1, LIBUSB_SPEED_HIGH, 512},
      {bus.plug({.chip = Chip::N2, .speed = UsbSpeed::Super}), KALVO_USB_PID2, LIBUSB_SPEED_SUPER, 1024},
      {bus.plug({.chip = Chip::E4, .product_id = KALVO_USB_PID1}), KALVO_USB_PID1, LIBUSB_SPEED_HIGH, 512},
  };
  for (const Identity& id : expected) {
    libusb_device* dev = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dev = find_device(ctx, *id.adapter)) != nullptr; }, 5s));
    libusb_device_descriptor d;
    ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
    EXPECT_EQ(d.idVendor, KALVO_USB_VID);
    EXPECT_EQ(d.idProduct, id.product);
    EXPECT_EQ(libusb_get_device_speed(dev), id.speed);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(dev, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 4);
    EXPECT_EQ(config->interface[0].altsetting[0].bInterfaceClass, LIBUSB_CLASS_HID);
    const libusb_interface_descriptor& i3 = config->interface[3].altsetting[0];
    EXPECT_EQ(i3.bInterfaceNumber, 3);
    ASSERT_EQ(i3.bNumEndpoints, 1);
    EXPECT_EQ(i3.endpoint[0].bEndpointAddress, 0x04);
    EXPECT_EQ(i3.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    EXPECT_EQ(i3.endpoint[0].wMaxPacketSize, id.max_packet);
    libusb_free_config_descriptor(config);
    libusb_unref_device(dev);
  }
}

TEST_F(Bus, ReportsEnumeratedArrivedAndLeftAdapters) {
  // Plugged before the context starts, as adapters that are there when the service starts.
  auto first = bus.plug({.chip = Chip::N1});
  libusb_exit(ctx);
  ASSERT_EQ(libusb_init(&ctx), 0);
  auto cb = watch();
  // Registering with ENUMERATE reports the adapter that is already there, at once.
  ASSERT_EQ(events, (std::vector<Event>{{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, first->device_address()}}));

  auto second = bus.plug({.chip = Chip::E1});
  ASSERT_TRUE(pump_until([&] { return events.size() == 2; }, 5s));
  EXPECT_EQ(events[1], (Event{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, second->device_address()}));

  bus.unplug(*first);
  ASSERT_TRUE(pump_until([&] { return events.size() == 3; }, 5s));
  EXPECT_EQ(events[2], (Event{LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, first->device_address()}));
  EXPECT_FALSE(first->state().plugged);
  EXPECT_TRUE(second->state().plugged);
  libusb_hotplug_deregister_callback(ctx, cb);
}

// Seven adapters (one more than the service serves), each its own chip and transcript.
TEST_F(Bus, SevenAdaptersAnswerEachForItself) {
  const std::vector<Chip> chips = {Chip::N1, Chip::N2, Chip::N4, Chip::E1, Chip::E2, Chip::E3, Chip::E4};
  std::vector<std::shared_ptr<EmulatedAdapter>> adapters;
  for (Chip c : chips) adapters.push_back(bus.plug({.chip = c}));
  std::vector<Host> hosts;
  for (auto& a : adapters) hosts.push_back(open(*a));
  for (size_t i = 0; i < adapters.size(); ++i) {
    std::array<uint8_t, 4> id{};
    ASSERT_EQ(hosts[i].xdata_read(0xFF00, id), 0);
    const auto& expected = profile(chips[i]).id_bytes;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), id.begin())) << profile(chips[i]).name;
  }
  for (auto& a : adapters) {
    EXPECT_EQ(a->controls().size(), 2u);
    EXPECT_EQ(a->state().open_handles, 1);
  }
  EXPECT_EQ(bus.adapters().size(), 7u);
}

// The transfer in flight when the adapter goes ends with "no device", long before its
// time-out; the handle fails from then on and libusb reports the adapter as gone.
TEST_F(Bus, UnplugCutsTheTransferInFlight) {
  auto a = bus.plug({.chip = Chip::N2});
  Host h = open(*a);
  ASSERT_EQ(h.function(fn::kVideoOut, {16, 0, 0, 32, 0, 16}), 0);
  ASSERT_EQ(h.function(fn::kStartTransfer, {1}), 0);
  auto cb = watch();
  a->add_bulk_fault({.kind = BulkFault::Timeout});
  const auto jpeg = emu_test::encode_jpeg(emu_test::test_picture(32, 16));

  std::atomic<int> result{1};
  std::atomic<long> took_ms{0};
  std::thread sender([&] {
    const auto t0 = std::chrono::steady_clock::now();
    result = h.bulk(jpeg, 3000);
    took_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  });
  ASSERT_TRUE(a->wait_for_held_transfer(2s));
  bus.unplug(*a);
  sender.join();
  EXPECT_EQ(result, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_LT(took_ms, 2000);
  EXPECT_EQ(a->bulks().back().outcome, Outcome::Unplugged);
  EXPECT_EQ(a->state().held_transfers, 0);

  std::array<uint8_t, 4> v{};
  EXPECT_EQ(h.xdata_read(0xFF00, v), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(h.bulk(jpeg), LIBUSB_ERROR_NO_DEVICE);
  ASSERT_TRUE(pump_until([&] { return events.size() == 2; }, 5s));
  EXPECT_EQ(events[1], (Event{LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, a->device_address()}));
  libusb_device* gone = find_device(ctx, *a);
  EXPECT_EQ(gone, nullptr);
  if (gone) libusb_unref_device(gone);
  libusb_hotplug_deregister_callback(ctx, cb);
}

// An open handle with nothing in flight: libusb's event loop waits instead of reaping in
// a circle (the device node is a FIFO that is writable only while a URB has completed).
TEST_F(Bus, IdleEventLoopDoesNotPollTheDevice) {
  auto a = bus.plug({.chip = Chip::E1});
  Host h = open(*a);
  std::array<uint8_t, 4> v{};
  ASSERT_EQ(h.xdata_read(0xFF00, v), 0);
  const int before = a->empty_reaps();
  // Observing idleness takes a stretch of time: 300 ms of event handling.
  const auto end = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < end) {
    timeval tv{0, 50000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }
  EXPECT_LE(a->empty_reaps() - before, 2);
  ASSERT_EQ(h.xdata_read(0xFF00, v), 0);
  EXPECT_EQ(v[0], 0x97);
}

TEST_F(Bus, TracksClaimsAndOpenHandles) {
  auto a = bus.plug({.chip = Chip::N4});
  Host h = open(*a);
  EXPECT_EQ(a->state().claimed_interfaces, 1u << 3);
  EXPECT_EQ(a->open_handles(), 1);
  EXPECT_EQ(libusb_claim_interface(h.handle, 4), LIBUSB_ERROR_INVALID_PARAM);  // there are four
  ASSERT_EQ(libusb_release_interface(h.handle, 3), 0);
  EXPECT_EQ(a->state().claimed_interfaces, 0u);
  close(h);
  EXPECT_TRUE(a->wait_for_open_handles(0, 2s));
}

// A handle on the device node spoken to with raw usbfs ioctls, as libusb's Linux back end
// does, so that the errno of a refused submission can be seen (libusb folds most of them
// into LIBUSB_ERROR_IO).
class RawHandle {
 public:
  explicit RawHandle(const EmulatedAdapter& a)
      : fd_(::open(fmt::format("/dev/bus/usb/{:03d}/{:03d}", a.bus_number(), a.device_address()).c_str(),
                   O_RDWR | O_CLOEXEC)) {}
  ~RawHandle() { close(); }
  RawHandle(const RawHandle&) = delete;
  RawHandle& operator=(const RawHandle&) = delete;
  bool is_open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Submits one URB and reaps it: 0 and the URB's status in `status`, or the errno of the
  // refused submission.
  int transfer(uint8_t type, uint8_t endpoint, std::vector<uint8_t> buffer, int* status = nullptr) {
    usbdevfs_urb urb{};
    urb.type = type;
    urb.endpoint = endpoint;
    urb.buffer = buffer.empty() ? nullptr : buffer.data();
    urb.buffer_length = int(buffer.size());
    if (ioctl(fd_, USBDEVFS_SUBMITURB, &urb) != 0) return errno;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      void* reaped = nullptr;
      if (ioctl(fd_, USBDEVFS_REAPURBNDELAY, &reaped) == 0) {
        EXPECT_EQ(reaped, &urb);
        if (status) *status = urb.status;
        return 0;
      }
      if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the URB was not reaped: " << strerror(errno);
        return -1;
      }
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 20);
    }
  }
  // A control transfer: setup packet, then `length` bytes of data stage.
  int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
              std::vector<uint8_t> data, int* status = nullptr) {
    std::vector<uint8_t> b = {request_type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index),
                              uint8_t(index >> 8), uint8_t(data.size()), uint8_t(data.size() >> 8)};
    b.insert(b.end(), data.begin(), data.end());
    return transfer(USBDEVFS_URB_TYPE_CONTROL, 0, b, status);
  }
  // The register protocol's SET_REPORT (8-byte form) of an XDATA read, to interface `index`.
  int report(uint16_t index = 0, int* status = nullptr) {
    return control(0x21, 0x09, 0x0300, index, {0xB5, 0xFF, 0x00, 0, 0, 0, 0, 0}, status);
  }

 private:
  int fd_ = -1;
};

// Requests to an interface the handle has not claimed are answered as the kernel's usbfs
// answers them: the interface is claimed for the handle when it is free, and refused with
// EBUSY when another handle holds it; numbers past the configuration are not found, past
// the claim mask invalid; vendor and device requests need no interface. Bulk transfers
// claim the endpoint's interface the same way.
TEST_F(Bus, UnclaimedInterfacesAreClaimedOnUseOrRefused) {
  auto a = bus.plug({.chip = Chip::N2});
  RawHandle first(*a), second(*a);
  ASSERT_TRUE(first.is_open());
  ASSERT_TRUE(second.is_open());
  ASSERT_TRUE(a->wait_for_open_handles(2, 5s));
  int status = -1;

  // The first report to interface 0 claims it for the first handle.
  EXPECT_EQ(first.report(0, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(a->state().claimed_interfaces, 1u << 0);
  EXPECT_EQ(first.report(0, &status), 0);  // held already

  struct Step {
    const char* name;
    std::function<int(RawHandle&)> submit;
    int error;  // 0: submitted
  };
  const std::vector<Step> refused_or_passed = {
      {"report to interface 0, held by the other handle", [](RawHandle& h) { return h.report(0); }, EBUSY},
      {"report to interface 2, which is free", [](RawHandle& h) { return h.report(2); }, 0},
      {"report to interface 7, which the configuration lacks", [](RawHandle& h) { return h.report(7); }, ENOENT},
      {"report to interface 70, past the claim mask", [](RawHandle& h) { return h.report(70); }, EINVAL},
      {"vendor request to interface 0", [](RawHandle& h) { return h.control(0x41, 0x01, 0, 0, {}); }, 0},
      {"GET_STATUS of the device", [](RawHandle& h) { return h.control(0x80, 0x00, 0, 0, {0, 0}); }, 0},
      {"GET_STATUS of endpoint 0", [](RawHandle& h) { return h.control(0x82, 0x00, 0, 0x80, {0, 0}); }, 0},
      {"bulk to endpoint 0x05, which no interface has",
       [](RawHandle& h) { return h.transfer(USBDEVFS_URB_TYPE_BULK, 0x05, {1, 2, 3}); }, ENOENT},
  };
  for (const Step& step : refused_or_passed) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.submit(second), step.error);
  }
  EXPECT_EQ(a->state().claimed_interfaces, 1u << 0 | 1u << 2);

  // A package claims interface 3 for the first handle; the second cannot use its endpoint
  // then, by a bulk transfer or by a request addressed to it (with or without the
  // direction bit that a bulk OUT endpoint does not have).
  EXPECT_EQ(first.transfer(USBDEVFS_URB_TYPE_BULK, 0x04, {}, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(second.transfer(USBDEVFS_URB_TYPE_BULK, 0x04, {}), EBUSY);
  EXPECT_EQ(second.control(0x02, 0x01, 0, 0x04, {}), EBUSY);  // CLEAR_FEATURE(HALT)
  EXPECT_EQ(second.control(0x02, 0x01, 0, 0x84, {}), EBUSY);
  EXPECT_EQ(second.transfer(USBDEVFS_URB_TYPE_CONTROL, 0x04, std::vector<uint8_t>(8)), EBUSY);
  EXPECT_EQ(first.transfer(USBDEVFS_URB_TYPE_CONTROL, 0x04, std::vector<uint8_t>(8)), EINVAL);  // not a control pipe

  // Closing the first handle frees its interfaces for the second.
  first.close();
  EXPECT_TRUE(a->wait_for_open_handles(1, 5s));
  EXPECT_EQ(second.report(0, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(second.transfer(USBDEVFS_URB_TYPE_BULK, 0x04, {}, &status), 0);
  EXPECT_EQ(a->state().claimed_interfaces, 1u << 0 | 1u << 2 | 1u << 3);
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Plugging, using and pulling out adapters many times does not pile up file descriptors:
// an unplugged adapter gives its node and ioctl socket back once its handle is closed.
TEST_F(Bus, UnpluggedAdaptersGiveTheirDescriptorsBack) {
  auto warm = bus.plug({.chip = Chip::N1});
  Host first = open(*warm);
  close(first);
  bus.unplug(*warm);
  const int before = open_descriptors();
  for (int i = 0; i < 150; ++i) {
    auto a = bus.plug({.chip = i % 2 ? Chip::E4 : Chip::N2});
    Host h = open(*a);
    std::array<uint8_t, 4> v{};
    ASSERT_EQ(h.xdata_read(0xFF00, v), 0);
    bus.unplug(*a);
    close(h);
  }
  bus.plug({.chip = Chip::N1});  // sweeps the last one
  EXPECT_LE(open_descriptors() - before, 10);
  EXPECT_EQ(bus.adapters().size(), 152u);
}

// A child process that inherits the preload library and UMOCKDEV_DIR talks to the adapters
// emulated here, as the demo's service does.
TEST(ChildProcess, TalksToTheParentsAdapters) {
  AdapterBus bus;
  auto n2 = bus.plug({.chip = Chip::N2});
  auto e1 = bus.plug({.chip = Chip::E1, .speed = UsbSpeed::Super});
  const std::string out = std::string(testing::TempDir()) + "probe-" + std::to_string(getpid()) + ".txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char marker[] = "77";
  char* argv[] = {const_cast<char*>(EMU_CHILD_PROBE), marker, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, EMU_CHILD_PROBE, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string printed;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, f)) printed += line;
    std::fclose(f);
  }
  std::remove(out.c_str());
  EXPECT_NE(printed.find(fmt::format("1:{} d7 13 0a", n2->device_address())), std::string::npos) << printed;
  EXPECT_NE(printed.find(fmt::format("1:{} 97 16 0a", e1->device_address())), std::string::npos) << printed;
  for (auto& a : {n2, e1}) {
    EXPECT_EQ(a->read_xdata(0x1000, 1)[0], 77);
    EXPECT_EQ(a->state().counters.sets, 2);
  }
}

// A host process that dies gives its claims back, as the kernel gives back those of a
// process whose last file on the device closes: at once when it dies between requests
// (umockdev closes the connection and says so), and at the latest when the next handle
// connects when it dies while a request of its is being answered (umockdev then stops
// reading the connection without closing it; the emulator finds its peer gone). After
// either, a new host claims the adapter's interfaces.
struct DeathRow {
  const char* name;
  bool in_request;
};
void PrintTo(const DeathRow& row, std::ostream* os) { *os << row.name; }

class KilledHost : public testing::TestWithParam<DeathRow> {
 protected:
  // Starts the child probe in `mode` ("hold" or "loop"); its pid once it has claimed the
  // first adapter, or -1 (the child killed) when it did not.
  static pid_t spawn_holder(const char* mode) {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string m = mode;
    char* argv[] = {const_cast<char*>(EMU_CHILD_PROBE), m.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, EMU_CHILD_PROBE, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char line[16] = {};
    FILE* from_child = fdopen(out[0], "r");
    const bool claimed = spawned == 0 && std::fgets(line, sizeof line, from_child) != nullptr &&
                         std::string(line) == "claimed\n";
    std::fclose(from_child);
    if (spawned == 0 && !claimed) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return claimed ? pid : -1;
  }
};

TEST_P(KilledHost, GivesItsClaimsBack) {
  AdapterBus bus;
  auto a = bus.plug({.chip = Chip::N2});
  std::promise<void> inside, go_on;
  std::atomic<bool> armed{false};
  if (GetParam().in_request) {
    // Holds the next report on umockdev's worker thread until the child is dead.
    a->add_control_fault({.kind = ControlFault::Fail, .persistent = true, .match = [&](const ControlRecord&) {
                            if (armed.exchange(false)) {
                              inside.set_value();
                              go_on.get_future().wait();
                            }
                            return false;
                          }});
  }

  const pid_t pid = spawn_holder(GetParam().in_request ? "loop" : "hold");
  ASSERT_GT(pid, 0) << "the child did not claim the adapter";
  EXPECT_EQ(a->state().claimed_interfaces, 1u << 0 | 1u << 3);

  if (GetParam().in_request) {
    armed = true;
    auto entered = inside.get_future();
    const bool held = entered.wait_for(30s) == std::future_status::ready;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    go_on.set_value();
    ASSERT_TRUE(held) << "the child's report never reached the adapter";
  } else {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Known at once: no other handle needs to come for the claims to go.
    EXPECT_TRUE(a->wait_until([](const EmulatedAdapter::View& v) { return v.state.claimed_interfaces == 0; }, 10s))
        << "claims still held: " << a->state().claimed_interfaces;
  }

  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device* dev = find_device(ctx, *a);
  ASSERT_NE(dev, nullptr);
  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_open(dev, &h), 0);
  libusb_unref_device(dev);
  EXPECT_EQ(libusb_claim_interface(h, 3), 0);
  std::array<uint8_t, 8> report{0xB6, 0x10, 0x00, 0x42};
  EXPECT_EQ(libusb_control_transfer(h, 0x21, 0x09, 0x0300, 0, report.data(), 8, 1000), 8);
  EXPECT_EQ(a->read_xdata(0x1000, 1)[0], 0x42);
  EXPECT_EQ(a->state().claimed_interfaces, 1u << 0 | 1u << 3);
  EXPECT_EQ(a->open_handles(), 1);
  if (GetParam().in_request) EXPECT_EQ(a->vanished_handles(), 1);
  libusb_close(h);
  libusb_exit(ctx);

  // The next host that dies is noticed at once as well (a connection left open by the
  // first death does not hide the new one).
  ASSERT_TRUE(a->wait_for_open_handles(0, 10s));
  const pid_t next = spawn_holder("hold");
  ASSERT_GT(next, 0) << "the second child did not claim the adapter";
  kill(next, SIGKILL);
  int status = 0;
  waitpid(next, &status, 0);
  EXPECT_TRUE(a->wait_until([](const EmulatedAdapter::View& v) { return v.state.claimed_interfaces == 0; }, 10s))
      << "claims still held: " << a->state().claimed_interfaces;
}

INSTANTIATE_TEST_SUITE_P(Deaths, KilledHost,
                         testing::Values(DeathRow{"BetweenRequests", false}, DeathRow{"InTheMiddleOfARequest", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A parent chooses the bus rate of the emulator it starts through the environment.
TEST(BusProfileFromEnvironment, ChoosesTheDefaultOfTheBus) {
  setenv(kBusProfileVariable, "usb2", 1);
  {
    AdapterBus bus;
    EXPECT_EQ(bus.default_bus(), BusProfile::Usb2High);
  }
  setenv(kBusProfileVariable, "usb 2", 1);
  try {
    AdapterBus bus;
    ADD_FAILURE() << "a name of no profile was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "KALVO_EMU_BUS=usb 2 names no bus profile (off, usb2 or usb3)");
  }
  unsetenv(kBusProfileVariable);
  AdapterBus bus;
  EXPECT_EQ(bus.default_bus(), BusProfile::Off);
}

}  // namespace
}  // namespace emu
