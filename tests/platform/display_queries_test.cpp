// CoreGraphics display queries and the CoreVideo display link on the simulated displays:
// bounds, modes, mirroring and the nominal refresh period.
#include <CoreGraphics/CoreGraphics.h>
#include <CoreVideo/CoreVideo.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simmac/simmac.h"

namespace {

// Sets up simulated displays through simmac and checks what CoreGraphics and CoreVideo then report
// about them. A case changes the simulated state first and queries afterwards, because mode
// objects already copied keep their old values. Unknown displays are probed with an id that was
// never added, and each query has its own answer for that: a zero size, null, the null display or
// an error code. Objects from Copy and Create calls are released by the case that obtained them.
// The display link cases run one body over a table of mode and override combinations.
simmac::DisplayState external(double x, uint32_t w, uint32_t h, double hz = 60.0) {
  simmac::DisplayState d;
  d.bounds = {x, 0, static_cast<double>(w), static_cast<double>(h)};
  d.modes = {{w, h, hz}};
  return d;
}

class DisplayQueries : public ::testing::Test {
 protected:
  // Display 1 is changed in place by many cases, so each one needs the default built-in display
  // back.
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_F(DisplayQueries, BoundsAreThePointRectOfTheDisplayAndZeroForAnUnknownOne) {
  const CGRect built_in = CGDisplayBounds(1);
  EXPECT_EQ(built_in.origin.x, 0.0);
  EXPECT_EQ(built_in.origin.y, 0.0);
  EXPECT_EQ(built_in.size.width, 1440.0);
  EXPECT_EQ(built_in.size.height, 900.0);

  // A negative, fractional origin shows that coordinates come back as given, neither rounded nor
  // clamped.
  ASSERT_TRUE(simmac::set_display_bounds(1, {-100.5, 20.0, 1280.0, 800.0}));
  const CGRect moved = CGDisplayBounds(1);
  EXPECT_EQ(moved.origin.x, -100.5);
  EXPECT_EQ(moved.origin.y, 20.0);
  EXPECT_EQ(moved.size.width, 1280.0);
  EXPECT_EQ(moved.size.height, 800.0);

  const CGRect unknown = CGDisplayBounds(4242);
  EXPECT_EQ(unknown.size.width, 0.0);
  EXPECT_EQ(unknown.size.height, 0.0);
  EXPECT_FALSE(simmac::set_display_bounds(4242, {0, 0, 1, 1}));
}

TEST_F(DisplayQueries, CurrentModeReportsPixelsAndRefreshAndFollowsModeChanges) {
  // The mode is owned by this case and is kept on purpose past the mode change below, to compare
  // it with a fresh copy.
  CGDisplayModeRef mode = CGDisplayCopyDisplayMode(1);
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(CGDisplayModeGetPixelWidth(mode), 2880u);
  EXPECT_EQ(CGDisplayModeGetPixelHeight(mode), 1800u);
  EXPECT_EQ(CGDisplayModeGetRefreshRate(mode), 0.0) << "a built-in panel reports no rate";

  // The last argument picks the current mode by index, so 1 selects the 1920 x 1200 entry.
  ASSERT_TRUE(simmac::set_display_modes(1, {{2880, 1800, 60.0}, {1920, 1200, 59.94}}, 1));
  CGDisplayModeRef changed = CGDisplayCopyDisplayMode(1);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(CGDisplayModeGetPixelWidth(changed), 1920u);
  EXPECT_EQ(CGDisplayModeGetPixelHeight(changed), 1200u);
  EXPECT_EQ(CGDisplayModeGetRefreshRate(changed), 59.94);
  // A copy is a snapshot: the earlier mode object keeps its values.
  EXPECT_EQ(CGDisplayModeGetPixelWidth(mode), 2880u);
  CGDisplayModeRelease(changed);
  CGDisplayModeRelease(mode);

  EXPECT_EQ(CGDisplayCopyDisplayMode(4242), nullptr);
}

TEST_F(DisplayQueries, WithoutACurrentModeTheModeListStillAnswers) {
  ASSERT_TRUE(simmac::set_display_modes(1, {{2880, 1800, 60.0}, {1440, 900, 0.0}}, 0));
  // Clears only the current mode; the two entries set above stay in the list.
  ASSERT_TRUE(simmac::set_display_current_mode(1, simmac::kNoCurrentMode));
  EXPECT_EQ(CGDisplayCopyDisplayMode(1), nullptr);

  CFArrayRef modes = CGDisplayCopyAllDisplayModes(1, nullptr);
  ASSERT_NE(modes, nullptr);
  ASSERT_EQ(CFArrayGetCount(modes), 2);
  // Elements are borrowed from the array and valid only as long as it is, unless they are retained
  // separately.
  auto first = static_cast<CGDisplayModeRef>(CFArrayGetValueAtIndex(modes, 0));
  auto second = static_cast<CGDisplayModeRef>(CFArrayGetValueAtIndex(modes, 1));
  EXPECT_EQ(CGDisplayModeGetPixelWidth(second), 1440u);
  EXPECT_EQ(CGDisplayModeGetRefreshRate(second), 0.0) << "an unknown rate is reported as 0";
  // A mode retained out of the array outlives it (the sanitizer build catches a dangling one).
  CGDisplayModeRetain(first);
  CFRelease(modes);
  EXPECT_EQ(CGDisplayModeGetPixelWidth(first), 2880u);
  EXPECT_EQ(CGDisplayModeGetPixelHeight(first), 1800u);
  CGDisplayModeRelease(first);

  EXPECT_EQ(CGDisplayCopyAllDisplayModes(4242, nullptr), nullptr);
}

TEST_F(DisplayQueries, AModeIndexOutsideTheListIsRefusedAndChangesNothing) {
  EXPECT_FALSE(simmac::set_display_current_mode(1, 1));
  // The index is checked against the new list: it has one entry, so 1 is already outside.
  EXPECT_FALSE(simmac::set_display_modes(1, {{800, 600, 60.0}}, 1));
  EXPECT_FALSE(simmac::set_display_modes(4242, {{800, 600, 60.0}}, 0));
  CGDisplayModeRef mode = CGDisplayCopyDisplayMode(1);
  ASSERT_NE(mode, nullptr);
  // Still 2880 rather than 800: the refused call did not install its list before rejecting the
  // index.
  EXPECT_EQ(CGDisplayModeGetPixelWidth(mode), 2880u);
  CGDisplayModeRelease(mode);
  // An empty list with no current mode is a valid state.
  EXPECT_TRUE(simmac::set_display_modes(1, {}, simmac::kNoCurrentMode));
  EXPECT_EQ(CGDisplayCopyDisplayMode(1), nullptr);
}

TEST_F(DisplayQueries, MirrorsDisplayNamesTheMasterOfTheMirrorSet) {
  const uint32_t a = simmac::add_display(external(1440, 1920, 1080));
  const uint32_t b = simmac::add_display(external(3360, 1920, 1080));
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(CGDisplayMirrorsDisplay(1), kCGNullDirectDisplay);
  EXPECT_EQ(CGDisplayMirrorsDisplay(a), kCGNullDirectDisplay);

  ASSERT_TRUE(simmac::set_display_mirror(a, 1));
  // The chain is now b to a to 1, and queries on b follow it to the end instead of stopping at a.
  ASSERT_TRUE(simmac::set_display_mirror(b, a));
  EXPECT_EQ(CGDisplayMirrorsDisplay(a), 1u);
  EXPECT_EQ(CGDisplayMirrorsDisplay(b), 1u) << "a mirror of a mirror names the master";
  EXPECT_EQ(CGDisplayMirrorsDisplay(1), kCGNullDirectDisplay) << "the master mirrors nothing";

  ASSERT_TRUE(simmac::set_display_mirror(a, 0));
  EXPECT_EQ(CGDisplayMirrorsDisplay(a), kCGNullDirectDisplay);
  // b's own link to a was left untouched, so once a stops mirroring, the chain from b ends at a.
  EXPECT_EQ(CGDisplayMirrorsDisplay(b), a);

  EXPECT_EQ(CGDisplayMirrorsDisplay(4242), kCGNullDirectDisplay);
}

TEST_F(DisplayQueries, AMirrorLoopMirrorsNothing) {
  const uint32_t a = simmac::add_display(external(1440, 800, 600));
  const uint32_t b = simmac::add_display(external(2240, 800, 600));
  ASSERT_TRUE(simmac::set_display_mirror(a, b));
  // Closing the loop is accepted when set. The query has to cope with it: following the links from
  // either display never reaches a master, and the answer is the null display.
  ASSERT_TRUE(simmac::set_display_mirror(b, a));
  EXPECT_EQ(CGDisplayMirrorsDisplay(a), kCGNullDirectDisplay);
  EXPECT_EQ(CGDisplayMirrorsDisplay(b), kCGNullDirectDisplay);
}

// One row of the display link table: the state to set up on display 1 and the period expected from
// it.
struct LinkCase {
  std::string name;
  std::vector<simmac::DisplayMode> modes;
  // Index into `modes`, or kNoCurrentMode.
  size_t current;
  // A separate flag, because an override of 0 is a case of its own and cannot double as "no
  // override".
  bool override_link;
  double link_hz;
  bool indefinite;
  double expected_hz;  // time scale / time value
  // GoogleTest prints a failing parameter through this, giving the row's name instead of a dump of
  // its bytes.
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class DisplayLinkPeriod : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_P(DisplayLinkPeriod, NominalPeriodGivesBackTheRate) {
  const LinkCase& c = GetParam();
  ASSERT_TRUE(simmac::set_display_modes(1, c.modes, c.current));
  if (c.override_link) {
    // Set after the modes, so the override is in place together with a current mode that may state
    // another rate.
    ASSERT_TRUE(simmac::set_display_link_refresh(1, c.link_hz));
  }

  CVDisplayLinkRef link = nullptr;
  ASSERT_EQ(CVDisplayLinkCreateWithCGDisplay(1, &link), kCVReturnSuccess);
  ASSERT_NE(link, nullptr);
  const CVTime period = CVDisplayLinkGetNominalOutputVideoRefreshPeriod(link);
  CVDisplayLinkRelease(link);
  // An indefinite period has a time value of 0, so the row ends here, before the division below.
  if (c.indefinite) {
    EXPECT_EQ(period.timeValue, 0);
    EXPECT_NE(period.flags & kCVTimeIsIndefinite, 0);
    return;
  }
  ASSERT_NE(period.timeValue, 0);
  EXPECT_EQ(period.flags & kCVTimeIsIndefinite, 0);
  // Compared exactly: the scale and value must divide to the very double in the table. For 59.94 a
  // pair such as 5994 / 100 does.
  EXPECT_EQ(static_cast<double>(period.timeScale) / static_cast<double>(period.timeValue), c.expected_hz);
}

// The override decides whenever there is one: 75 beats a 60 Hz mode, and an override of 0 gives an
// indefinite period even though the mode says 60. Row names become test name suffixes, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rates, DisplayLinkPeriod,
    ::testing::Values(
        LinkCase{"current_mode_60", {{2880, 1800, 60.0}}, 0, false, 0, false, 60.0},
        LinkCase{"current_mode_59_94", {{1920, 1080, 59.94}}, 0, false, 0, false, 59.94},
        LinkCase{"override_wins_over_the_mode", {{1920, 1080, 60.0}}, 0, true, 75.0, false, 75.0},
        LinkCase{"no_mode_no_override", {{1920, 1080, 60.0}}, simmac::kNoCurrentMode, false, 0, true, 0},
        LinkCase{"no_mode_with_override", {}, simmac::kNoCurrentMode, true, 144.0, false, 144.0},
        LinkCase{"mode_without_rate", {{1920, 1080, 0.0}}, 0, false, 0, true, 0},
        LinkCase{"override_without_rate", {{1920, 1080, 60.0}}, 0, true, 0.0, true, 0}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST_F(DisplayQueries, DisplayLinkRefusesUnknownDisplaysAndNullOutput) {
  // Starts as a non-null dummy that is never dereferenced, so the null check below proves that the
  // failed create wrote to it.
  CVDisplayLinkRef link = reinterpret_cast<CVDisplayLinkRef>(0x1);
  EXPECT_EQ(CVDisplayLinkCreateWithCGDisplay(4242, &link), kCVReturnInvalidDisplay);
  EXPECT_EQ(link, nullptr);
  EXPECT_EQ(CVDisplayLinkCreateWithCGDisplay(1, nullptr), kCVReturnInvalidArgument);

  // A link whose display leaves reports no rate rather than a stale one.
  const uint32_t gone = simmac::add_display(external(1440, 800, 600, 75.0));
  ASSERT_EQ(CVDisplayLinkCreateWithCGDisplay(gone, &link), kCVReturnSuccess);
  // The link is still held while its display goes away; it must stay usable for the query and
  // still needs its release.
  ASSERT_TRUE(simmac::remove_display(gone));
  EXPECT_EQ(CVDisplayLinkGetNominalOutputVideoRefreshPeriod(link).timeValue, 0);
  CVDisplayLinkRelease(link);
}

}  // namespace
