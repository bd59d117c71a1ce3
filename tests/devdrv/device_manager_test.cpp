// The device manager against emulated adapters with their real adapter threads: slots and
// their reuse, the seventh adapter, the display rebuild with its pauses and settle rule, a
// refused virtual display, lookups by display id and the clone mask.
#include <gtest/gtest.h>

#include <algorithm>

#include <ostream>
#include <thread>

#include "manager_fixture.h"

namespace manager_test {
namespace {

using emu::Chip;

class DeviceManager : public ManagerFixture {};

bool IsVirtualDisplay(uint32_t id) {
  const auto d = simmac::find_display(id);
  return d.has_value() && d->kind == simmac::DisplayKind::kVirtual;
}

// An adapter plugged in while the job runs: hot-plug event, slot 0, initialisation, the
// monitor's EDID at the first poll, then a virtual display with the monitor's modes at the
// next rebuild, which settles for 2 s after the creation.
TEST_F(DeviceManager, PluggedInAdapterGetsAVirtualDisplayWithTheMonitorsModes) {
  StartManager();
  StartDetector();
  emu::AdapterConfig config = adapter_config(Chip::N2);
  config.edid = second_monitor_edid();
  config.clone_code = 0xB5;  // valid, index 1 of a group of two: no clone writes
  auto adapter = bus_->plug(config);

  ASSERT_TRUE(PumpUntil([&] { return SlotOf(*adapter) == 0; }));
  ASSERT_TRUE(WaitState(0, DEVICE_WAIT_MONITOR));
  EXPECT_TRUE(log_.contains("device 0 change from NULL to START state "));
  EXPECT_TRUE(log_.contains("device 0 change from START to WAIT_HPD state "));
  EXPECT_TRUE(log_.contains("device 0 change from WAIT_HPD to WAIT_MONITOR state "));
  EXPECT_TRUE(manager_->display_tobe_add());
  EXPECT_TRUE(VirtualDisplays().empty());

  const auto start = Clock::now();
  const std::vector<display_info_t> shown = manager_->get_displays(true);
  EXPECT_GE(elapsed_ms(start), 2000);  // settles 2 s after the creation
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].state, DEVICE_RUNNING);
  EXPECT_EQ(shown[0].clone_code, 0xB5);
  const uint32_t id = shown[0].display_id;
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Slot(0)->state(), DEVICE_RUNNING);
  EXPECT_EQ(Slot(0)->get_display_id(), id);
  EXPECT_EQ(log_.count("device 0 display " + std::to_string(id) + " is created!"), 1);
  EXPECT_FALSE(manager_->display_tobe_add());

  // The system's display: an extended virtual screen whose modes are the monitor's, its
  // only timing first, in whole hertz.
  const auto display = simmac::find_display(id);
  ASSERT_TRUE(display.has_value());
  EXPECT_EQ(display->kind, simmac::DisplayKind::kVirtual);
  ASSERT_FALSE(display->modes.empty());
  EXPECT_EQ(display->modes[0].width, 1280u);
  EXPECT_EQ(display->modes[0].height, 1024u);
  EXPECT_DOUBLE_EQ(display->modes[0].refresh_hz, 60.0);
  for (const simmac::DisplayMode& m : display->modes) {
    EXPECT_LE(m.width, 1280u);
    EXPECT_LE(m.height, 1024u);
  }
  ASSERT_TRUE(display->virtual_data.has_value());
  EXPECT_EQ(display->virtual_data->name, "SECOND VIEW");

  EXPECT_EQ(manager_->get_device_by_id(id), Slot(0));
  EXPECT_EQ(manager_->get_device_by_id(id + 1000), nullptr);
  EXPECT_TRUE(adapter->state().clone_writes.empty());
}

// Two running adapters and a third waiting: a full rebuild removes both displays, pauses
// 500 ms, creates all three in its first pass and settles; three records in slot order.
// A rebuild with nothing to do afterwards returns after one pass, without sleeping.
TEST_F(DeviceManager, FullRebuildWithTwoRunningAndOneWaiting) {
  StartManager();
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N2)), 0);
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::E4)), 1);
  std::shared_ptr<emu::EmulatedAdapter> third;
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N4, /*monitor=*/false), &third), 2);
  ASSERT_TRUE(WaitState(2, DEVICE_WAIT_HPD));

  const std::vector<display_info_t> first = manager_->get_displays(true);
  ASSERT_EQ(first.size(), 2u);
  const uint32_t old0 = first[0].display_id, old1 = first[1].display_id;
  EXPECT_EQ(old0, Slot(0)->get_display_id());
  EXPECT_EQ(old1, Slot(1)->get_display_id());

  third->plug_monitor(emu::build_edid({}));
  ASSERT_TRUE(WaitState(2, DEVICE_WAIT_MONITOR));
  ASSERT_TRUE(manager_->display_tobe_add());
  log_.clear();

  const auto start = Clock::now();
  const std::vector<display_info_t> all = manager_->get_displays(true);
  EXPECT_GE(elapsed_ms(start), 500 + 2000);
  EXPECT_EQ(log_.count("Display remove happen, wait some time"), 1);
  ASSERT_EQ(all.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].state, DEVICE_RUNNING) << "slot " << i;
    EXPECT_EQ(all[i].display_id, Slot(i)->get_display_id()) << "slot " << i;
    EXPECT_TRUE(IsVirtualDisplay(all[i].display_id)) << "slot " << i;
  }
  // The running adapters went back to WAIT_MONITOR and got their displays again.
  EXPECT_TRUE(log_.contains("device 0 change from RUNNING to WAIT_MONITOR state "));
  EXPECT_TRUE(log_.contains("device 1 change from RUNNING to WAIT_MONITOR state "));
  // Fresh displays: the old ones left the system.
  for (uint32_t old : {old0, old1}) EXPECT_FALSE(simmac::find_display(old).has_value()) << old;
  EXPECT_EQ(VirtualDisplays().size(), 3u);

  log_.clear();
  const auto again = Clock::now();
  const std::vector<display_info_t> same = manager_->get_displays(false);
  // One pass: any change would hold the call in settle rounds until 2 s without a change.
  EXPECT_LT(elapsed_ms(again), 2000);
  EXPECT_FALSE(log_.contains("Display remove happen, wait some time"));
  ASSERT_EQ(same.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(same[i].display_id, all[i].display_id);
  EXPECT_EQ(VirtualDisplays().size(), 3u);
}

// An adapter that reaches WAIT_MONITOR while a rebuild settles gets its display in the next
// pass, and the rebuild settles again from that creation.
TEST_F(DeviceManager, AdapterReadyDuringTheRebuildExtendsIt) {
  StartManager();
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N2)), 0);
  std::shared_ptr<emu::EmulatedAdapter> late;
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N2, /*monitor=*/false), &late), 1);
  ASSERT_TRUE(WaitState(1, DEVICE_WAIT_HPD));

  // Another thread plugs the second monitor once the first display exists; the adapter
  // thread then reads its EDID while the main thread is inside the rebuild.
  std::thread helper([&] {
    if (poll_until([&] { return Slot(0)->state() == DEVICE_RUNNING; }, 10s)) late->plug_monitor(emu::build_edid({}));
  });
  const std::vector<display_info_t> shown = manager_->get_displays(true);
  const auto returned = std::chrono::system_clock::now();
  helper.join();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].display_id, Slot(1)->get_display_id());
  // The rebuild created the late display (its line is written before the rebuild notes the
  // change) and then waited its whole settle time again from there. Its WAIT_MONITOR lasts
  // only until that creation, too briefly for another thread to be sure to see it.
  const std::optional<testing_support::LogLine> created =
      log_.first("device 1 display " + std::to_string(shown[1].display_id) + " is created!");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(log_.contains("device 1 change from WAIT_HPD to WAIT_MONITOR state "));
  EXPECT_GT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - created->written).count(), 2000);
}

// Unplugging deletes the adapter object with its display; the next adapter takes the
// lowest free slot.
TEST_F(DeviceManager, UnpluggedAdapterIsDeletedAndItsSlotReused) {
  StartManager();
  StartDetector();
  auto first = bus_->plug(adapter_config(Chip::N2));
  ASSERT_TRUE(PumpUntil([&] { return SlotOf(*first) == 0; }));
  auto second = bus_->plug(adapter_config(Chip::N2));
  ASSERT_TRUE(PumpUntil([&] { return SlotOf(*second) == 1; }));
  ASSERT_TRUE(WaitState(0, DEVICE_WAIT_MONITOR));
  ASSERT_TRUE(WaitState(1, DEVICE_WAIT_MONITOR));
  const std::vector<display_info_t> shown = manager_->get_displays(true);
  ASSERT_EQ(shown.size(), 2u);
  const uint32_t gone = shown[0].display_id;
  ASSERT_TRUE(first->wait_for_open_handles(1, 2000ms));

  bus_->unplug(*first);
  ASSERT_TRUE(PumpUntil([&] { return Slot(0) == nullptr; }));
  EXPECT_TRUE(log_.contains("usb plug-out"));
  EXPECT_TRUE(log_.contains("device 0 device terminated"));
  EXPECT_FALSE(simmac::find_display(gone).has_value());
  EXPECT_TRUE(IsVirtualDisplay(shown[1].display_id));
  EXPECT_EQ(Slot(1)->state(), DEVICE_RUNNING);
  EXPECT_EQ(manager_->get_device_by_id(gone), nullptr);

  auto third = bus_->plug(adapter_config(Chip::N1));
  ASSERT_TRUE(PumpUntil([&] { return SlotOf(*third) == 0; }));
  EXPECT_EQ(OccupiedSlots(), 2);
  ASSERT_TRUE(WaitState(0, DEVICE_WAIT_MONITOR));
}

// Six slots: the seventh adapter is refused and not taken up when a slot frees, until an
// attach event for it arrives again.
TEST_F(DeviceManager, SeventhAdapterIsRefused) {
  std::vector<std::shared_ptr<emu::EmulatedAdapter>> adapters;
  for (int i = 0; i < 7; ++i) adapters.push_back(bus_->plug(adapter_config(i % 2 ? Chip::N1 : Chip::N2, false)));
  StartManager();
  StartDetector();
  ASSERT_TRUE(PumpUntil([&] { return OccupiedSlots() == 6 && log_.contains("No room for device add!"); }));
  EXPECT_EQ(log_.count("No room for device add!"), 1);
  EXPECT_TRUE(LoggedAt("No room for device add!", spdlog::level::err));
  std::shared_ptr<emu::EmulatedAdapter> refused;
  for (const auto& a : adapters)
    if (SlotOf(*a) < 0) refused = a;
  ASSERT_NE(refused, nullptr);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(WaitState(i, DEVICE_WAIT_HPD)) << "slot " << i;
  EXPECT_EQ(refused->open_handles(), 0);
  EXPECT_TRUE(refused->controls().empty());

  // Unplugging the adapter of slot 3 frees it; the refused one stays out.
  std::shared_ptr<emu::EmulatedAdapter> leaving;
  for (const auto& a : adapters)
    if (SlotOf(*a) == 3) leaving = a;
  ASSERT_NE(leaving, nullptr);
  bus_->unplug(*leaving);
  ASSERT_TRUE(PumpUntil([&] { return Slot(3) == nullptr; }));
  EXPECT_TRUE(PumpUntil([&] { return usb_event_ring().pending() == 0; }));
  EXPECT_EQ(SlotOf(*refused), -1);
  EXPECT_EQ(OccupiedSlots(), 5);
  EXPECT_EQ(refused->open_handles(), 0);
}

struct RefusalRow {
  const char* name;
  simmac::VirtualDisplayRefusal refusal;
};

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class RefusedDisplay : public ManagerFixture, public testing::WithParamInterface<RefusalRow> {};

// The system refuses the display: the adapter enters ERROR, is absent from the list, and
// the rebuild (no change) returns after one pass. A second adapter is served all the same.
TEST_P(RefusedDisplay, AdapterEntersErrorAndIsNotListed) {
  StartManager();
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N2)), 0);
  simmac::set_virtual_display_refusal(GetParam().refusal);

  const auto start = Clock::now();
  EXPECT_TRUE(manager_->get_displays(true).empty());
  // One pass: a change would hold the call in settle rounds until 2 s without a change.
  EXPECT_LT(elapsed_ms(start), 2000);
  EXPECT_EQ(Slot(0)->state(), DEVICE_ERROR);
  EXPECT_EQ(Slot(0)->get_display_id(), 0u);
  EXPECT_EQ(log_.count("device 0 failed to create virtual display"), 1);
  EXPECT_TRUE(LoggedAt("device 0 failed to create virtual display", spdlog::level::err));
  EXPECT_TRUE(VirtualDisplays().empty());
  EXPECT_FALSE(manager_->display_tobe_add());

  // The adapter in ERROR keeps its slot; the next one goes to slot 1 and gets a display.
  simmac::set_virtual_display_refusal(simmac::VirtualDisplayRefusal::kNone);
  ASSERT_EQ(PlugWaiting(adapter_config(Chip::N2)), 1);
  const std::vector<display_info_t> shown = manager_->get_displays(false);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].display_id, Slot(1)->get_display_id());
  EXPECT_EQ(Slot(0)->state(), DEVICE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedDisplay,
                         testing::Values(RefusalRow{"AtInit", simmac::VirtualDisplayRefusal::kAtInit},
                                         RefusalRow{"AtApplySettings",
                                                    simmac::VirtualDisplayRefusal::kAtApplySettings}),
                         [](const auto& info) { return std::string(info.param.name); });

// An attach for a device already driven is refused; a detach for a device nobody drives
// and an attach without a device change nothing.
TEST_F(DeviceManager, AttachAndDetachResults) {
  StartManager();
  auto adapter = bus_->plug(adapter_config(Chip::N2, false));
  ASSERT_EQ(AddDevice(*adapter), 0);
  ASSERT_EQ(SlotOf(*adapter), 0);
  EXPECT_EQ(AddDevice(*adapter), -2);
  EXPECT_TRUE(LoggedAt("usb plug-in already exist!", spdlog::level::err));
  EXPECT_EQ(manager_->add_usbdevice(nullptr), -1);
  EXPECT_EQ(OccupiedSlots(), 1);

  auto other = bus_->plug(adapter_config(Chip::N2, false));
  libusb_device* stranger = nullptr;
  ASSERT_TRUE(poll_until([&] { return (stranger = emu::find_device(manager_->get_usb_context(), *other)) != nullptr; }, 5s));
  EXPECT_EQ(manager_->remove_usbdevice(stranger), -1);
  libusb_unref_device(stranger);
  EXPECT_EQ(OccupiedSlots(), 1);
  EXPECT_TRUE(WaitState(0, DEVICE_WAIT_HPD));
}

// The clone mask reaches only the adapter that leads its clone group.
TEST_F(DeviceManager, CloneMaskGoesToTheGroupLeaderOnly) {
  StartManager();
  emu::AdapterConfig leader = adapter_config(Chip::N2, false);
  leader.clone_code = 0xB4;  // index 0 of a group of two
  emu::AdapterConfig member = adapter_config(Chip::N2, false);
  member.clone_code = 0xB5;  // index 1
  std::shared_ptr<emu::EmulatedAdapter> a, b;
  ASSERT_EQ(PlugWaiting(leader, &a), 0);
  ASSERT_EQ(PlugWaiting(member, &b), 1);
  ASSERT_TRUE(WaitState(0, DEVICE_WAIT_HPD));
  ASSERT_TRUE(WaitState(1, DEVICE_WAIT_HPD));

  EXPECT_EQ(manager_->EnableScreenCopy(0xF9), 0);
  EXPECT_EQ(a->state().clone_writes, (std::vector<uint8_t>{0xF8, 0xF9}));  // initialisation, then ours
  EXPECT_TRUE(b->state().clone_writes.empty());
}

// The screen detector may send the clone mask while an adapter is still being initialised,
// whose thread reads the clone byte meanwhile: the mask goes out only once the adapter is
// known to lead its group, and after the initialisation's own one it reaches the adapter.
TEST_F(DeviceManager, CloneMaskDuringTheInitialisationWaitsForTheCloneByte) {
  StartManager();
  emu::AdapterConfig leader = adapter_config(Chip::N2, false);
  leader.clone_code = 0xB4;
  auto adapter = bus_->plug(leader);
  ASSERT_EQ(AddDevice(*adapter), 0);
  int masks = 0;
  while (Slot(0)->state() == DEVICE_START && masks < 100000) {
    manager_->EnableScreenCopy(0xF9);
    ++masks;
  }
  ASSERT_TRUE(WaitState(0, DEVICE_WAIT_HPD));
  EXPECT_EQ(manager_->EnableScreenCopy(0xF9), 0);
  const std::vector<uint8_t> writes = adapter->state().clone_writes;
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), 0xF9);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), 0xF8), 1) << "the initialisation's own mask";
  for (uint8_t w : writes) EXPECT_TRUE(w == 0xF8 || w == 0xF9) << int(w);
}

}  // namespace
}  // namespace manager_test
