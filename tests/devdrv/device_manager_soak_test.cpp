// Soak: two adapters plugged in and pulled out 200 times while the job's detector runs.
// Every adapter object is destroyed, every virtual display removed, the ring drained and
// every adapter thread gone; the suite's AddressSanitizer build also finds leaked objects
// and libusb device references.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "manager_fixture.h"

namespace manager_test {
namespace {

using emu::Chip;

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Threads that carry the process's own name: the test's, the adapter threads, the
// detector's worker and umockdev's loop. Threads that the libraries name themselves
// (libusb's event thread, GLib's lazily started worker) are not counted.
int UnnamedThreads() {
  const std::string own = ReadLine("/proc/self/comm");
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    n += ReadLine(task.path().string() + "/comm") == own;
  return n;
}

class Soak : public ManagerFixture {};

TEST_F(Soak, TwoHundredPlugCyclesOfTwoAdapters) {
  constexpr int kCycles = 200;
  StartManager();
  StartDetector();
  // Threads of the bus, libusb and the detector; every adapter thread comes on top.
  const int baseline = UnnamedThreads();
  int displays_created = 0;

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Every fourth cycle runs the adapters up to their displays; the others pull them out
    // in whatever state they reached, initialisation included.
    const bool full = cycle % 4 == 0;
    auto a = bus_->plug(adapter_config(Chip::N2, full));
    auto b = bus_->plug(adapter_config(cycle % 2 ? Chip::E4 : Chip::N1, full));
    ASSERT_TRUE(PumpUntil([&] { return SlotOf(*a) >= 0 && SlotOf(*b) >= 0; }));
    ASSERT_EQ(OccupiedSlots(), 2);
    if (full) {
      for (const auto& adapter : {a, b}) {
        const int slot = SlotOf(*adapter);
        ASSERT_TRUE(WaitState(slot, DEVICE_WAIT_MONITOR));
        display_info_t info;
        ASSERT_TRUE(Slot(slot)->UpdateDisplay(&info));
        ++displays_created;
      }
      ASSERT_EQ(VirtualDisplays().size(), 2u);
    }
    bus_->unplug(*a);
    bus_->unplug(*b);
    ASSERT_TRUE(PumpUntil([&] { return OccupiedSlots() == 0 && usb_event_ring().pending() == 0; }));
    ASSERT_TRUE(VirtualDisplays().empty());
  }

  // Every object the manager built was destroyed, and its thread ended.
  const int built = log_.count_containing("usb plug-in dev_addr ") - log_.count("usb plug-in already exist!") -
                    log_.count("No room for device add!");
  EXPECT_EQ(built, 2 * kCycles);
  EXPECT_EQ(log_.count_containing(" device terminated"), built);
  EXPECT_TRUE(poll_until([&] { return UnnamedThreads() <= baseline; }, 10s))
      << UnnamedThreads() << " threads, " << baseline << " before";
  EXPECT_EQ(usb_event_ring().pending(), 0u);

  // Every display the system was given is gone again.
  int created = 0;
  for (const simmac::VirtualDisplayRecord& r : simmac::virtual_display_history()) {
    if (r.id == 0) continue;
    ++created;
    EXPECT_FALSE(simmac::find_display(r.id).has_value()) << "display " << r.id;
    EXPECT_TRUE(r.released) << "display " << r.id;
  }
  EXPECT_EQ(created, displays_created);
  // Every handle was closed (a close reaches the emulator a moment later).
  const auto adapters = bus_->adapters();
  for (size_t i = 0; i < adapters.size(); ++i)
    EXPECT_TRUE(adapters[i]->wait_for_open_handles(0, 2000ms)) << "adapter " << i << " of " << adapters.size();
}

}  // namespace
}  // namespace manager_test
