// The simulated machine's display model and the CoreGraphics display list.
#include <CoreGraphics/CoreGraphics.h>
#include <dispatch/queue.h>
#include <gtest/gtest.h>

#include <vector>

#include "simmac/simmac.h"

namespace {

// Checks that display changes made through the simmac calls show up in what the CoreGraphics list
// calls return. The SimDisplays cases add, deactivate, unplug, mirror or remove displays by id,
// then compare active_ids, online_ids or a fresh simmac lookup with the ids they expect. Both
// helpers offer room for 16 displays and return just as many entries as the call reported, so the
// comparisons cover order as well as membership. The last test touches no display: it checks which
// global dispatch queues are the same object and which arguments yield none.
std::vector<CGDirectDisplayID> active_ids() {
  CGDirectDisplayID ids[16] = {};
  uint32_t count = 0;
  EXPECT_EQ(CGGetActiveDisplayList(16, ids, &count), kCGErrorSuccess);
  return {ids, ids + count};
}

std::vector<CGDirectDisplayID> online_ids() {
  CGDirectDisplayID ids[16] = {};
  uint32_t count = 0;
  EXPECT_EQ(CGGetOnlineDisplayList(16, ids, &count), kCGErrorSuccess);
  return {ids, ids + count};
}

// Leaves the id unset, so add_display assigns one and returns it. The single mode has as many
// pixels as the bounds have points, so the scale is 1. With x = 1440 the display starts where the
// default 1440 point wide one ends.
simmac::DisplayState external(double x, uint32_t w, uint32_t h) {
  simmac::DisplayState d;
  d.bounds = {x, 0, static_cast<double>(w), static_cast<double>(h)};
  d.modes = {{w, h, 60.0}};
  return d;
}

// Every case starts from the default machine, whatever an earlier case in this process
// added, removed or mirrored.
class SimDisplays : public ::testing::Test {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_F(SimDisplays, DefaultScenarioHasTheRetinaBuiltInDisplayAlone) {
  const std::vector<simmac::DisplayState> list = simmac::display_list();
  ASSERT_EQ(list.size(), 1u);
  const simmac::DisplayState& d = list[0];
  EXPECT_EQ(d.id, 1u);
  EXPECT_EQ(d.kind, simmac::DisplayKind::kBuiltIn);
  EXPECT_EQ(d.bounds.x, 0.0);
  EXPECT_EQ(d.bounds.y, 0.0);
  EXPECT_EQ(d.bounds.width, 1440.0);
  EXPECT_EQ(d.bounds.height, 900.0);
  // The bounds are in points and the mode in pixels: 2880 / 1440 and 1800 / 900 both give the
  // Retina scale of 2.
  ASSERT_NE(d.current(), nullptr);
  EXPECT_EQ(d.current()->width, 2880u);
  EXPECT_EQ(d.current()->height, 1800u);
  EXPECT_EQ(d.current()->refresh_hz, 0.0) << "a built-in panel reports no rate";
  EXPECT_EQ(d.mirror_of, 0u);
  EXPECT_TRUE(d.online);
  EXPECT_TRUE(d.active);
  EXPECT_FALSE(d.virtual_data.has_value());
  EXPECT_EQ(active_ids(), std::vector<CGDirectDisplayID>{1});
  EXPECT_EQ(online_ids(), std::vector<CGDirectDisplayID>{1});
}

TEST_F(SimDisplays, ResetRestoresTheDefaultDisplays) {
  const uint32_t added = simmac::add_display(external(1440, 1920, 1080));
  ASSERT_NE(added, 0u);
  // Two kinds of change are made: a display is added and the default one is switched off. A reset
  // that only dropped the added display would leave the active list empty.
  ASSERT_TRUE(simmac::set_display_active(1, false));
  simmac::reset_to_default();
  EXPECT_EQ(active_ids(), std::vector<CGDirectDisplayID>{1});
  EXPECT_FALSE(simmac::find_display(added).has_value());
}

TEST_F(SimDisplays, ListCallsFollowTheCountAndCapacityRules) {
  const uint32_t second = simmac::add_display(external(1440, 1920, 1080));
  const uint32_t third = simmac::add_display(external(3360, 1280, 1024));
  ASSERT_NE(second, 0u);
  ASSERT_NE(third, 0u);
  EXPECT_NE(second, third);

  // Starts at a value no call here should give, so the 3 below must have been written by the call.
  uint32_t count = 99;
  EXPECT_EQ(CGGetActiveDisplayList(0, nullptr, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 3u) << "a null list asks for the total";

  // The array has one slot more than the capacity of 2 passed below, so the last slot still being
  // 0 shows that nothing was written past the capacity.
  CGDirectDisplayID ids[3] = {0, 0, 0};
  EXPECT_EQ(CGGetActiveDisplayList(2, ids, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 2u) << "no more than the capacity is written";
  EXPECT_EQ(ids[0], 1u) << "the main display comes first";
  EXPECT_EQ(ids[1], second);
  EXPECT_EQ(ids[2], 0u);

  EXPECT_EQ(CGGetActiveDisplayList(3, ids, nullptr), kCGErrorIllegalArgument);
  EXPECT_EQ(CGGetOnlineDisplayList(3, ids, nullptr), kCGErrorIllegalArgument);
}

TEST_F(SimDisplays, InactiveDisplaysAreOnlineButNotActive) {
  const uint32_t asleep = simmac::add_display(external(1440, 1920, 1080));
  const uint32_t gone = simmac::add_display(external(3360, 1280, 1024));
  // Being inactive takes a display off the active list only, while being offline takes it off
  // both, although the active flag of `gone` is never changed here.
  ASSERT_TRUE(simmac::set_display_active(asleep, false));
  ASSERT_TRUE(simmac::set_display_online(gone, false));
  EXPECT_EQ(active_ids(), std::vector<CGDirectDisplayID>{1});
  EXPECT_EQ(online_ids(), (std::vector<CGDirectDisplayID>{1, asleep}));
}

TEST_F(SimDisplays, AddingATakenIdFailsAndUnknownIdsAreRejected) {
  simmac::DisplayState clash = external(1440, 800, 600);
  clash.id = 1;
  EXPECT_EQ(simmac::add_display(clash), 0u);
  EXPECT_FALSE(simmac::remove_display(777));
  EXPECT_FALSE(simmac::set_display_active(777, true));
  EXPECT_FALSE(simmac::set_display_mirror(777, 1));
  EXPECT_FALSE(simmac::set_display_mirror(1, 777));
  EXPECT_FALSE(simmac::set_display_mirror(1, 1));
  // The refused calls must leave no trace: the clashing display is not listed beside the one that
  // holds id 1.
  EXPECT_EQ(simmac::display_list().size(), 1u);
}

TEST_F(SimDisplays, RemovingAMirroredDisplayEndsTheMirroring) {
  const uint32_t mirror = simmac::add_display(external(0, 1440, 900));
  ASSERT_TRUE(simmac::set_display_mirror(mirror, 1));
  EXPECT_EQ(simmac::find_display(mirror)->mirror_of, 1u);
  EXPECT_EQ(active_ids().size(), 2u) << "mirrors stay drawable";
  // Removes the display being mirrored, not the mirror. The mirror must stay listed, with
  // mirror_of back at 0, the value for a display that mirrors nothing.
  ASSERT_TRUE(simmac::remove_display(1));
  EXPECT_EQ(simmac::find_display(mirror)->mirror_of, 0u);
  EXPECT_EQ(active_ids(), std::vector<CGDirectDisplayID>{mirror});
}

TEST(DispatchQueueIdentity, GlobalQueuesAreStablePerPriority) {
  dispatch_queue_t high = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0);
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0), high);
  EXPECT_NE(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), high);
  EXPECT_NE(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), nullptr);
  // 7 is not one of the priorities dispatch defines, and the second argument is reserved and must
  // be 0, so either mistake yields null instead of a fallback queue.
  EXPECT_EQ(dispatch_get_global_queue(7, 0), nullptr);
  EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 1), nullptr);
}

}  // namespace
