// CGVirtualDisplay stand-ins: a display lives exactly as long as a strong reference to
// its object, joins the list as an extended screen and can be refused by the system.
#include <CoreGraphics/CGVirtualDisplay.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "simmac/simmac.h"

namespace {

// The colour coordinates are whole multiples of 1/1024 (0.3125 is 320/1024, 0.0595703125 is
// 61/1024), so binary floating point holds them exactly and the read-back case can compare with
// EXPECT_EQ instead of a tolerance.
CGVirtualDisplayDescriptor descriptor(const char* name = "Panel") {
  CGVirtualDisplayDescriptor d;
  d.queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0);
  d.name = name;
  d.whitePoint = {0.3125, 0.3291015625};
  d.redPrimary = {0.640625, 0.330078125};
  d.greenPrimary = {0.2998046875, 0.599609375};
  d.bluePrimary = {0.150390625, 0.0595703125};
  d.maxPixelsWide = 1920;
  d.maxPixelsHigh = 1200;
  d.sizeInMillimeters = {520, 320};
  // The three numbers differ from one another, so a mix-up between the fields would fail the
  // read-back case.
  d.serialNum = 0x01020304;
  d.productID = 0x3412;
  d.vendorID = 0x10AC;
  return d;
}

// The order of the modes matters: the first one becomes the current mode and sets the size of the
// listed screen.
CGVirtualDisplaySettings settings(std::vector<CGVirtualDisplayMode> modes, bool hidpi = false) {
  CGVirtualDisplaySettings s;
  s.hiDPI = hidpi;
  s.modes = std::move(modes);
  return s;
}

// Creates a display and applies a single 60 Hz mode, which is what puts it on the list. Returns
// null when either step is refused; in the second case the local reference goes with the return,
// so no half-configured display stays behind. The caller has to keep the result for as long as the
// display should exist.
std::shared_ptr<CGVirtualDisplay> shown(const char* name, unsigned w, unsigned h) {
  auto display = CGVirtualDisplay::initWithDescriptor(descriptor(name));
  if (!display || !display->applySettings(settings({CGVirtualDisplayMode(w, h, 60.0)}))) return nullptr;
  return display;
}

// Copies the first `count` entries of the array, so unused slots never show up as zero ids. The
// array has room for 16 displays, far more than these cases create.
std::vector<CGDirectDisplayID> active_ids() {
  CGDirectDisplayID ids[16] = {};
  uint32_t count = 0;
  CGGetActiveDisplayList(16, ids, &count);
  return {ids, ids + count};
}

// Every case starts from the default machine: the built-in display alone, no creation
// history and no refusal left by an earlier case in this process.
class CGVirtualDisplayLifetime : public ::testing::Test {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};
// Inherits the reset in SetUp, so a refusal set by one case is gone before the next one begins.
class CGVirtualDisplayRefusal : public CGVirtualDisplayLifetime {};

TEST_F(CGVirtualDisplayLifetime, ListedFromAppliedSettingsUntilTheLastReferenceGoes) {
  std::shared_ptr<CGVirtualDisplay> display = CGVirtualDisplay::initWithDescriptor(descriptor());
  ASSERT_NE(display, nullptr);
  // Read while the object exists, because the checks after the release still need the id.
  const CGDirectDisplayID id = display->displayID();
  EXPECT_NE(id, 0u);
  // 1 is the built-in display's id, which a virtual display must not take over.
  EXPECT_NE(id, 1u);
  EXPECT_EQ(active_ids(), std::vector<CGDirectDisplayID>{1}) << "no modes yet, nothing to show";

  ASSERT_TRUE(display->applySettings(settings({CGVirtualDisplayMode(1920, 1080, 60.0)})));
  EXPECT_EQ(active_ids(), (std::vector<CGDirectDisplayID>{1, id}));

  // A copy of the pointer shares ownership: resetting `display` leaves one owner and the screen
  // stays, and resetting the copy drops the last one.
  std::shared_ptr<CGVirtualDisplay> second_reference = display;
  display.reset();
  EXPECT_TRUE(simmac::find_display(id).has_value()) << "a strong reference is still held";
  second_reference.reset();
  EXPECT_FALSE(simmac::find_display(id).has_value());
  EXPECT_EQ(active_ids(), std::vector<CGDirectDisplayID>{1});
  // The history outlives the display: its record remains and is marked as released.
  const std::vector<simmac::VirtualDisplayRecord> history = simmac::virtual_display_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].released);
}

TEST_F(CGVirtualDisplayLifetime, ExtendedScreensArePlacedLeftToRightWithTheirFirstMode) {
  auto first = CGVirtualDisplay::initWithDescriptor(descriptor("first"));
  ASSERT_TRUE(first->applySettings(settings(
      {CGVirtualDisplayMode(1920, 1080, 60.0), CGVirtualDisplayMode(1280, 720, 50.0)})));
  auto second = shown("second", 1280, 1024);
  ASSERT_NE(second, nullptr);

  const auto a = simmac::find_display(first->displayID());
  const auto b = simmac::find_display(second->displayID());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind, simmac::DisplayKind::kVirtual);
  EXPECT_EQ(a->bounds.x, 1440.0) << "right of the built-in display";
  EXPECT_EQ(a->bounds.y, 0.0);
  EXPECT_EQ(a->bounds.width, 1920.0) << "without hiDPI a point is a pixel";
  EXPECT_EQ(a->bounds.height, 1080.0);
  // An index into `modes`, so 0 means the 1920 x 1080 mode that was given first.
  EXPECT_EQ(a->current_mode, 0u);
  ASSERT_EQ(a->modes.size(), 2u);
  EXPECT_EQ(a->modes[1].refresh_hz, 50.0);
  // Screens are laid side by side: 1440 for the built-in display plus 1920 for the first virtual
  // one puts the second at 3360.
  EXPECT_EQ(b->bounds.x, 1440.0 + 1920.0);
  EXPECT_EQ(b->bounds.width, 1280.0);
  EXPECT_EQ(b->bounds.height, 1024.0);
}

TEST_F(CGVirtualDisplayLifetime, HiDpiHalvesThePointSize) {
  auto display = CGVirtualDisplay::initWithDescriptor(descriptor());
  // With hiDPI two pixels make one point in each direction: 2560 x 1440 pixels become bounds of
  // 1280 x 720 points, while the current mode goes on reporting 2560 pixels.
  ASSERT_TRUE(display->applySettings(settings({CGVirtualDisplayMode(2560, 1440, 60.0)}, /*hidpi=*/true)));
  const auto d = simmac::find_display(display->displayID());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bounds.width, 1280.0);
  EXPECT_EQ(d->bounds.height, 720.0);
  EXPECT_EQ(d->current()->width, 2560u);
}

TEST_F(CGVirtualDisplayLifetime, IdsAreFreshEvenAfterARelease) {
  auto first = shown("first", 800, 600);
  ASSERT_NE(first, nullptr);
  const CGDirectDisplayID released = first->displayID();
  // The release has to come before the second creation; with both displays alive, different ids
  // would say nothing about reuse.
  first.reset();
  auto second = shown("second", 800, 600);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->displayID(), released);
  EXPECT_NE(second->displayID(), 1u);
}

TEST_F(CGVirtualDisplayLifetime, DescriptorAndModesAreReadBack) {
  auto display = CGVirtualDisplay::initWithDescriptor(descriptor("Studio"));
  ASSERT_TRUE(display->applySettings(settings(
      {CGVirtualDisplayMode(1920, 1200, 60.0), CGVirtualDisplayMode(1600, 900, 75.0)})));
  const std::vector<simmac::VirtualDisplayRecord> history = simmac::virtual_display_history();
  ASSERT_EQ(history.size(), 1u);
  // Refers into the local `history` vector, which therefore has to stay in scope for all the
  // checks below.
  const simmac::VirtualDisplayRecord& r = history[0];
  EXPECT_EQ(r.id, display->displayID());
  EXPECT_EQ(r.settings_accepted, 1);
  // libdispatch hands out the same global queue for the same priority, so comparing the handles
  // shows that the descriptor's queue was kept.
  EXPECT_EQ(r.data.queue, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0));
  EXPECT_EQ(r.data.name, "Studio");
  EXPECT_EQ(r.data.serial, 0x01020304u);
  EXPECT_EQ(r.data.vendor_id, 0x10ACu);
  EXPECT_EQ(r.data.product_id, 0x3412u);
  EXPECT_EQ(r.data.width_mm, 520.0);
  EXPECT_EQ(r.data.height_mm, 320.0);
  EXPECT_EQ(r.data.max_pixels_wide, 1920u);
  EXPECT_EQ(r.data.max_pixels_high, 1200u);
  EXPECT_EQ(r.data.white_point.x, 0.3125);
  EXPECT_EQ(r.data.red_primary.y, 0.330078125);
  EXPECT_EQ(r.data.green_primary.x, 0.2998046875);
  EXPECT_EQ(r.data.blue_primary.y, 0.0595703125);
  EXPECT_FALSE(r.data.hidpi);
  ASSERT_EQ(r.modes.size(), 2u);
  EXPECT_EQ(r.modes[1].width, 1600u);
  EXPECT_EQ(r.modes[1].height, 900u);
  EXPECT_EQ(r.modes[1].refresh_hz, 75.0);
  // The listed display carries the same data.
  const auto d = simmac::find_display(display->displayID());
  // Both the display and its virtual data can be absent, so they are tested in this order before
  // either is dereferenced.
  ASSERT_TRUE(d && d->virtual_data);
  EXPECT_EQ(d->virtual_data->name, "Studio");
}

TEST_F(CGVirtualDisplayRefusal, NoDisplayFromTheDescriptor) {
  // The refusal stays in force until it is set back to kNone or the machine is reset.
  simmac::set_virtual_display_refusal(simmac::VirtualDisplayRefusal::kAtInit);
  EXPECT_EQ(CGVirtualDisplay::initWithDescriptor(descriptor()), nullptr);
  const auto history = simmac::virtual_display_history();
  // A refused creation is recorded too: the id is 0 because no display came into being, but the
  // descriptor's data is kept.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, 0u);
  EXPECT_EQ(history[0].data.name, "Panel");
  simmac::set_virtual_display_refusal(simmac::VirtualDisplayRefusal::kNone);
  EXPECT_NE(shown("later", 800, 600), nullptr);
}

TEST_F(CGVirtualDisplayRefusal, SettingsAnsweredNoLeaveTheListAlone) {
  // Creation still succeeds under this refusal and only applySettings answers false, so the object
  // exists without ever appearing in the active list.
  simmac::set_virtual_display_refusal(simmac::VirtualDisplayRefusal::kAtApplySettings);
  auto display = CGVirtualDisplay::initWithDescriptor(descriptor());
  ASSERT_NE(display, nullptr);
  EXPECT_FALSE(display->applySettings(settings({CGVirtualDisplayMode(1920, 1080, 60.0)})));
  EXPECT_EQ(active_ids(), std::vector<CGDirectDisplayID>{1});
  EXPECT_EQ(simmac::virtual_display_history()[0].settings_refused, 1);
}

// No refusal is set here: an empty mode list and a mode of zero width are turned down on their own
// account, and neither attempt adds a screen.
TEST_F(CGVirtualDisplayRefusal, SettingsWithoutUsableModesAreRefused) {
  auto display = CGVirtualDisplay::initWithDescriptor(descriptor());
  EXPECT_FALSE(display->applySettings(settings({})));
  EXPECT_FALSE(display->applySettings(settings({CGVirtualDisplayMode(0, 1080, 60.0)})));
  EXPECT_EQ(active_ids(), std::vector<CGDirectDisplayID>{1});
}

TEST_F(CGVirtualDisplayRefusal, ResetClearsTheRefusal) {
  simmac::set_virtual_display_refusal(simmac::VirtualDisplayRefusal::kAtInit);
  // SetUp relies on this reset. Were the refusal to survive it, `shown` would get no object from
  // the descriptor and return null.
  simmac::reset_to_default();
  EXPECT_NE(shown("after reset", 800, 600), nullptr);
}

}  // namespace
