// The screen records: defaults, and copies that own their adapter lists.
#include <gtest/gtest.h>

#include <utility>

#include "screencapture/screen_records.h"

namespace {

// Checks how the screen records behave as plain values: what a default-built record holds, and
// that copying duplicates the adapter list while moving carries it along. Device pointers are only
// compared here and never followed, so the address of a local int, cast to the device type, is
// enough as a recognisable non-null pointer.
KalvoscopeDevice* fake_device(int& storage) { return reinterpret_cast<KalvoscopeDevice*>(&storage); }

TEST(ScreenRecords, FreshRecordsAreUnsetWithSixtyHertzAndNoAdapters) {
  const Screen_Capture::ScreenMonitor screen;
  EXPECT_EQ(screen.id, 0x7FFFFFFFu);
  EXPECT_EQ(screen.rect_height, 0);
  EXPECT_EQ(screen.rect_width, 0);
  EXPECT_EQ(screen.pixel_height, 0);
  EXPECT_EQ(screen.pixel_width, 0);
  EXPECT_EQ(screen.offset_x, 0);
  EXPECT_EQ(screen.offset_y, 0);
  EXPECT_EQ(screen.refresh, 60.0);
  EXPECT_TRUE(screen.usb_monitors.empty());

  const Screen_Capture::UsbMonitor usb;
  EXPECT_EQ(usb.id, 0x7FFFFFFFu);
  EXPECT_EQ(usb.device, nullptr);
}

TEST(ScreenRecords, ACopyOwnsItsAdapterListAndAMoveTakesItOver) {
  int storage = 0;
  Screen_Capture::ScreenMonitor original;
  original.id = 1;
  original.rect_width = 1440;
  original.refresh = 59.94;
  original.usb_monitors = {{5, nullptr}, {6, fake_device(storage)}};

  Screen_Capture::ScreenMonitor copy = original;
  // Entry 0 is null in the original, so a list shared by both records would show up below as a
  // non-null device there, or as three entries instead of two.
  copy.usb_monitors[0].device = fake_device(storage);
  copy.usb_monitors.push_back({7, nullptr});
  ASSERT_EQ(original.usb_monitors.size(), 2u);
  EXPECT_EQ(original.usb_monitors[0].device, nullptr) << "binding a copy's entry leaves the original unbound";

  Screen_Capture::ScreenMonitor assigned;
  assigned = original;
  EXPECT_EQ(assigned.id, 1u);
  EXPECT_EQ(assigned.rect_width, 1440);
  EXPECT_EQ(assigned.refresh, 59.94);
  ASSERT_EQ(assigned.usb_monitors.size(), 2u);
  EXPECT_EQ(assigned.usb_monitors[1].device, fake_device(storage));

  // The copy has three entries by now, so finding id 7 at index 2 shows that the move brought the
  // changed list along.
  Screen_Capture::ScreenMonitor moved = std::move(copy);
  ASSERT_EQ(moved.usb_monitors.size(), 3u);
  EXPECT_EQ(moved.usb_monitors[2].id, 7u);
}

}  // namespace
