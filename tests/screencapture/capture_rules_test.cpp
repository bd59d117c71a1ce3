// The capture decisions as plain functions (screen comparison, clone group and clone
// decision, capture mode, refresh in 0.01 Hz) and the frame hand-over on one thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "screencapture/DirectXThread.h"
#include "screencapture/screendetect.h"

namespace {

using Screen_Capture::ScreenMonitor;
using Screen_Capture::UsbMonitor;

// The table suites give a plain function the input of each row and compare the result, and the
// row's name becomes the test's name. The hand-over tests call store, take_newest and then release
// or offer_again step by step on one thread, so the state of both slots is known between the
// calls. Test frames carry a tag byte in each pixel, which shows which frame came out. Slot states
// and the frame count show what was kept, replaced or refused.
std::string RowName(const std::string& name) { return name; }

// The base screen of the comparison tables. A row that changes a field must choose another value
// than the one set here, or the comparison has nothing to find.
ScreenMonitor Screen(uint32_t id, std::vector<uint32_t> usb = {}) {
  ScreenMonitor s;
  s.id = id;
  s.rect_width = 1920;
  s.rect_height = 1080;
  s.pixel_width = 3840;
  s.pixel_height = 2160;
  s.offset_x = 1440;
  s.offset_y = 0;
  s.refresh = 60.0;
  for (uint32_t u : usb) s.usb_monitors.push_back(UsbMonitor{u, nullptr});
  return s;
}

// --- one screen against another --------------------------------------------------------------

struct FieldRow {
  // Goes into the generated test name, so it must be unique in its table and made of letters,
  // digits or underscores.
  const char* name;
  std::function<void(ScreenMonitor&)> change;
  bool differs;
};

class CompareOneMonitor : public testing::TestWithParam<FieldRow> {};

// The change is made to a copy, so the two screens differ in that one field. Both argument orders
// are checked, because the answer must not depend on which screen is the new one.
TEST_P(CompareOneMonitor, ReportsEveryFieldButTheAdapterList) {
  // The adapter list starts with one entry, so clearing it in the last row is a real change, which
  // the function must still ignore.
  const ScreenMonitor before = Screen(7, {7});
  ScreenMonitor after = before;
  GetParam().change(after);
  EXPECT_EQ(compareOneMonitor(after, before), GetParam().differs);
  EXPECT_EQ(compareOneMonitor(before, after), GetParam().differs);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CompareOneMonitor,
    testing::Values(FieldRow{"Unchanged", [](ScreenMonitor&) {}, false},
                    FieldRow{"DisplayId", [](ScreenMonitor& s) { s.id = 8; }, true},
                    FieldRow{"PixelWidth", [](ScreenMonitor& s) { s.pixel_width = 2880; }, true},
                    FieldRow{"PixelHeight", [](ScreenMonitor& s) { s.pixel_height = 1800; }, true},
                    FieldRow{"OffsetX", [](ScreenMonitor& s) { s.offset_x = 0; }, true},
                    FieldRow{"OffsetY", [](ScreenMonitor& s) { s.offset_y = -1080; }, true},
                    FieldRow{"RectWidth", [](ScreenMonitor& s) { s.rect_width = 1280; }, true},
                    FieldRow{"RectHeight", [](ScreenMonitor& s) { s.rect_height = 1024; }, true},
                    FieldRow{"RefreshTo5994", [](ScreenMonitor& s) { s.refresh = 59.94; }, true},
                    FieldRow{"RefreshNaN", [](ScreenMonitor& s) { s.refresh = std::nan(""); }, true},
                    FieldRow{"AdapterListIgnored", [](ScreenMonitor& s) { s.usb_monitors.clear(); }, false}),
    [](const auto& info) { return RowName(info.param.name); });

// NaN is unequal to itself, so a screen with such a refresh counts as changed even against the
// same object. A shortcut for equal addresses, or a bytewise comparison, would break this.
TEST(CompareOneMonitorNaN, NaNRefreshDiffersFromItself) {
  ScreenMonitor a = Screen(7);
  a.refresh = std::nan("");
  EXPECT_TRUE(compareOneMonitor(a, a));
}

// --- screen lists ---------------------------------------------------------------------------

struct ListRow {
  const char* name;
  std::vector<ScreenMonitor> fresh;
  std::vector<ScreenMonitor> current;
  int expected;  // 1 changed, 2 same
};

class CompareZTMonitors : public testing::TestWithParam<ListRow> {};

// Position counts: the same two adapters swapped on one screen give 1. Unlike compareOneMonitor,
// this comparison sees the adapter lists, as {5, 6} against {5} shows.
TEST_P(CompareZTMonitors, ComparesScreensAndAdapterEntriesInOrder) {
  EXPECT_EQ(compareZTMonitors(GetParam().fresh, GetParam().current), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CompareZTMonitors,
    testing::Values(ListRow{"BothEmpty", {}, {}, 2},
                    ListRow{"FirstCapture", {Screen(5, {5})}, {}, 1},
                    ListRow{"AllGone", {}, {Screen(5, {5})}, 1},
                    ListRow{"Same", {Screen(1, {5, 6}), Screen(7, {7})}, {Screen(1, {5, 6}), Screen(7, {7})}, 2},
                    ListRow{"ScreensSwapped", {Screen(7, {7}), Screen(1, {5})}, {Screen(1, {5}), Screen(7, {7})}, 1},
                    ListRow{"MirrorJoined", {Screen(1, {5, 6})}, {Screen(1, {5})}, 1},
                    ListRow{"MirrorsSwapped", {Screen(1, {6, 5})}, {Screen(1, {5, 6})}, 1},
                    ListRow{"SecondScreenChanged", {Screen(1, {5}), Screen(8, {8})}, {Screen(1, {5}), Screen(7, {7})},
                            1}),
    [](const auto& info) { return RowName(info.param.name); });

// --- the clone group ------------------------------------------------------------------------

display_info_t Info(uint32_t id, uint8_t clone_code) { return display_info_t{4, id, clone_code}; }

struct GroupRow {
  const char* name;
  std::vector<uint8_t> codes;
  bool supported;
};

class CloneGroup : public testing::TestWithParam<GroupRow> {};

TEST_P(CloneGroup, OnlyOneCompleteValidGroupSupportsCopy) {
  std::vector<display_info_t> infos;
  uint32_t id = 10;
  // Take 0xB4: the low nibble 4 is binary 0100, size bits 01 and index 00, and 11 + 4 = 15, so it
  // is valid. 0xA5 has index 01 and completes the pair. With 0xB5 instead the sum is 16 and the
  // group fails. 0x78 and 0x69 are valid codes, but belong to a group of three of which one is
  // absent.
  for (uint8_t code : GetParam().codes) infos.push_back(Info(id++, code));
  EXPECT_EQ(CheckCopySupport(infos), GetParam().supported);
}

// Group of two: low nibbles 0x4 and 0x5 (size bits 01); of three: 0x8, 0x9, 0xA; of four:
// 0xC to 0xF. The high nibble is 15 minus the low nibble.
INSTANTIATE_TEST_SUITE_P(
    Codes, CloneGroup,
    testing::Values(GroupRow{"NoAdapter", {}, false}, GroupRow{"OneAdapter", {0xF0}, false},
                    GroupRow{"PairOfTwo", {0xB4, 0xA5}, true}, GroupRow{"PairInOtherOrder", {0xA5, 0xB4}, true},
                    GroupRow{"HighNibbleNotComplement", {0xB4, 0xB5}, false},
                    GroupRow{"SameIndexTwice", {0xB4, 0xB4}, false},
                    GroupRow{"GroupSizeSaysThree", {0x78, 0x69}, false},
                    GroupRow{"ThreeOfThree", {0x78, 0x69, 0x5A}, true},
                    GroupRow{"FourOfFour", {0x3C, 0x2D, 0x1E, 0x0F}, true},
                    GroupRow{"ThreeOfFour", {0x3C, 0x2D, 0x1E}, false},
                    GroupRow{"AllZero", {0x00, 0x00}, false}),
    [](const auto& info) { return RowName(info.param.name); });

struct DecisionRow {
  const char* name;
  std::vector<uint32_t> list;           // adapter displays of the screen, in order
  std::vector<display_info_t> infos;    // the running adapters
  // The position in list of the entry to remove, not a display id.
  size_t removed;
  // One bit, set at the index the removed adapter has in its clone group: index 1 gives 0x02.
  uint8_t mask;
};

class CloneDecisionRows : public testing::TestWithParam<DecisionRow> {};

// In these rows the first two entries of the list decide. For {5, 7, 6} their indexes are 0 and 2,
// no neighbours, so entry 0 goes and the mask is 1 << 0. For {7, 5, 6} they are 2 and 0: 0 follows
// 2 by wrapping round in a group of three, so entry 1 goes, again with the mask 1 << 0.
TEST_P(CloneDecisionRows, RemovesTheFollowerAndNamesItsIndex) {
  std::vector<UsbMonitor> list;
  for (uint32_t id : GetParam().list) list.push_back(UsbMonitor{id, nullptr});
  const CloneDecision d = decide_clone(list, GetParam().infos);
  EXPECT_EQ(d.removed, GetParam().removed);
  EXPECT_EQ(d.mask, GetParam().mask);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, CloneDecisionRows,
    testing::Values(
        // With two adapters b is always removed: b follows a, or wraps round to a.
        DecisionRow{"TwoLeaderFirst", {5, 6}, {Info(5, 0xB4), Info(6, 0xA5)}, 1, 0x02},
        DecisionRow{"TwoMemberFirst", {6, 5}, {Info(5, 0xB4), Info(6, 0xA5)}, 1, 0x01},
        DecisionRow{"ThreeInOrder", {5, 6, 7}, {Info(5, 0x78), Info(6, 0x69), Info(7, 0x5A)}, 1, 0x02},
        DecisionRow{"ThreeLastThenFirst", {7, 5, 6}, {Info(5, 0x78), Info(6, 0x69), Info(7, 0x5A)}, 1, 0x01},
        DecisionRow{"ThreeNotNeighbours", {5, 7, 6}, {Info(5, 0x78), Info(6, 0x69), Info(7, 0x5A)}, 0, 0x01},
        DecisionRow{"ThreeBackwards", {6, 5, 7}, {Info(5, 0x78), Info(6, 0x69), Info(7, 0x5A)}, 0, 0x02},
        DecisionRow{"UnknownIdCountsAsIndexZero", {9, 6}, {Info(5, 0xB4), Info(6, 0xA5)}, 1, 0x02}),
    [](const auto& info) { return RowName(info.param.name); });

// --- capture mode and refresh ---------------------------------------------------------------

struct ModeRow {
  const char* name;
  bool screencapturekit;
  bool avfoundation;
  int32_t rect_w, rect_h, pixel_w, pixel_h;
  // 0 polls images, 1 uses AVFoundation, 2 uses ScreenCaptureKit.
  int32_t mode;
};

class CaptureModeChoice : public testing::TestWithParam<ModeRow> {};

// ScreenCaptureKit wins whenever its flag is set. Otherwise AVFoundation needs both its flag and
// the same aspect in points and pixels, and what remains is polled.
TEST_P(CaptureModeChoice, ByVersionAndAspect) {
  const ModeRow& r = GetParam();
  EXPECT_EQ(choose_capture_mode(r.screencapturekit, r.avfoundation, r.rect_w, r.rect_h, r.pixel_w, r.pixel_h), r.mode);
}

// 1280 x 1024 is 1.25 and 1920 x 1080 about 1.78, so that row is polled. In the last row the
// aspects differ by about one part in 131072, and a product such as 65536 * 131072 = 2^33 does not
// fit in 32 bits, so a comparison by products must use wider integers.
INSTANTIATE_TEST_SUITE_P(
    Modes, CaptureModeChoice,
    testing::Values(ModeRow{"ScreenCaptureKitWhateverTheAspect", true, true, 1280, 1024, 1920, 1080, 2},
                    ModeRow{"ScreenCaptureKitWithoutAVFoundation", true, false, 1920, 1080, 3840, 2160, 2},
                    ModeRow{"SameAspectTakesAVFoundation", false, true, 1920, 1080, 3840, 2160, 1},
                    ModeRow{"OtherAspectIsPolled", false, true, 1280, 1024, 1920, 1080, 0},
                    ModeRow{"SameAspectWithoutAVFoundationIsPolled", false, false, 1920, 1080, 3840, 2160, 0},
                    ModeRow{"PortraitSameAspect", false, true, 1080, 1920, 1440, 2560, 1},
                    ModeRow{"HugeSizesDoNotOverflow", false, true, 65536, 65536, 131072, 131071, 0}),
    [](const auto& info) { return RowName(info.param.name); });

struct RefreshRow {
  const char* name;
  double hz;
  int32_t centihertz;
};

class RefreshCentihertz : public testing::TestWithParam<RefreshRow> {};

TEST_P(RefreshCentihertz, TruncatesHundredthsOfAHertz) {
  EXPECT_EQ(refresh_centihertz(GetParam().hz), GetParam().centihertz);
}

// 29.999 Hz is 2999.9 hundredths and gives 2999; -0.019 is -1.9 and gives -1, where rounding down
// would give -2. NaN and 1e300 have no int32_t value and converting them directly is undefined in
// C++, so the results 0 and the largest int32_t are pinned here.
INSTANTIATE_TEST_SUITE_P(
    Rates, RefreshCentihertz,
    testing::Values(RefreshRow{"Sixty", 60.0, 6000}, RefreshRow{"NtscRate", 59.94, 5994},
                    RefreshRow{"Zero", 0.0, 0}, RefreshRow{"TruncatedNotRounded", 29.999, 2999},
                    RefreshRow{"NaN", std::nan(""), 0},
                    RefreshRow{"Huge", 1e300, std::numeric_limits<int32_t>::max()},
                    RefreshRow{"NegativeTowardZero", -0.019, -1}),
    [](const auto& info) { return RowName(info.param.name); });

// --- the frame hand-over on one thread ------------------------------------------------------

// A frame of `w` x `h` pixels whose pixel (x, y) is (x, y, tag, 255), rows `stride` bytes
// apart; padding bytes are 0xEE.
std::vector<uint8_t> Frame(int w, int h, int stride, uint8_t tag) {
  // stride must be at least w * 4. The fill value stays in the padding, so padding copied by
  // mistake shows up in the comparison.
  std::vector<uint8_t> f(static_cast<size_t>(stride) * h, 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &f[static_cast<size_t>(y) * stride + x * 4];
      // The position in each pixel exposes rows or pixels copied to the wrong place. It is kept
      // modulo 256, enough for the small frames here.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = tag;
      p[3] = 255;
    }
  return f;
}

// The slot holds the frame packed: width x 4 bytes a row, no padding.
void ExpectPacked(const FrameSlot& slot, int w, int h, uint8_t tag) {
  // A wrong size ends the helper here, before memcmp reads as many bytes as the expected frame
  // has.
  ASSERT_EQ(slot.width, w);
  ASSERT_EQ(slot.height, h);
  const std::vector<uint8_t> packed = Frame(w, h, w * 4, tag);
  EXPECT_EQ(std::memcmp(slot.data, packed.data(), packed.size()), 0);
}

TEST(FrameHandOverSlots, TwoFramesBeforeTheWorkerRunsDeliverOnlyTheNewer) {
  FrameHandOver frames;
  const auto older = Frame(8, 4, 32, 1);
  const auto newer = Frame(8, 4, 32, 2);
  ASSERT_EQ(frames.store(older.data(), 32, 8, 4), FrameHandOver::StoreResult::kStored);
  ASSERT_EQ(frames.store(newer.data(), 32, 8, 4), FrameHandOver::StoreResult::kStored);
  EXPECT_EQ(frames.frame_count(), 2);

  // Taking the newest frame claims its slot and frees the other ready one. The slot stays claimed
  // until release.
  FrameSlot* taken = frames.take_newest();
  ASSERT_NE(taken, nullptr);
  ExpectPacked(*taken, 8, 4, 2);
  EXPECT_EQ(frames.slot(0).state.load(), 0);  // the older one was freed
  frames.release(taken);
  EXPECT_EQ(frames.take_newest(), nullptr);
}

// A still screen's last change must reach the adapters: whatever the worker is doing, the
// newest frame takes the place of a ready frame that was not delivered yet.
TEST(FrameHandOverSlots, NewestFrameReplacesAReadyUndeliveredOne) {
  struct Row {
    const char* name;
    bool first_in_delivery;  // else both earlier frames are still ready
  };
  // In the first row frame 1 is in delivery and frame 2 waits, so frame 3 can replace 2 alone. In
  // the second row 1 and 2 both wait, frame 3 overwrites 1, the older, and taking 3 then frees 2.
  // Both rows end with frame 3 and nothing left.
  const Row rows[] = {{"while the worker delivers the other slot", true},
                      {"with both slots ready", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameHandOver frames;
    const auto first = Frame(8, 4, 32, 1);
    const auto second = Frame(8, 4, 32, 2);
    const auto third = Frame(8, 4, 32, 3);
    ASSERT_EQ(frames.store(first.data(), 32, 8, 4), FrameHandOver::StoreResult::kStored);
    // Taken between the two stores, so the second frame has to use the other slot.
    FrameSlot* delivering = row.first_in_delivery ? frames.take_newest() : nullptr;
    ASSERT_EQ(frames.store(second.data(), 32, 8, 4), FrameHandOver::StoreResult::kStored);
    EXPECT_EQ(frames.store(third.data(), 32, 8, 4), FrameHandOver::StoreResult::kStored);
    EXPECT_EQ(frames.frame_count(), 3);
    if (delivering) {
      ExpectPacked(*delivering, 8, 4, 1);  // the slot in delivery was left alone
      frames.release(delivering);
    }
    FrameSlot* taken = frames.take_newest();
    ASSERT_NE(taken, nullptr);
    ExpectPacked(*taken, 8, 4, 3);
    frames.release(taken);
    EXPECT_EQ(frames.take_newest(), nullptr) << "the replaced frame is gone";
  }
}

// With one slot in delivery and the other being filled there is no place: the frame is
// dropped (the one being filled is newer than anything ready).
TEST(FrameHandOverSlots, NoPlaceWhileOneSlotIsDeliveredAndTheOtherFilled) {
  FrameHandOver frames;
  const auto f = Frame(4, 4, 16, 1);
  ASSERT_EQ(frames.store(f.data(), 16, 4, 4), FrameHandOver::StoreResult::kStored);
  FrameSlot* delivering = frames.take_newest();
  ASSERT_NE(delivering, nullptr);
  // The other slot claimed by a producer that is still copying.
  auto& other = const_cast<FrameSlot&>(frames.slot(delivering == &frames.slot(0) ? 1 : 0));
  // The state is set by hand, since on one thread no store can be caught half way.
  other.state.store(1);
  EXPECT_EQ(frames.store(f.data(), 16, 4, 4), FrameHandOver::StoreResult::kNoFreeSlot);
  EXPECT_EQ(delivering->state.load(), FrameSlot::kDelivering);
  other.state.store(0);
  frames.release(delivering);
}

// A frame an adapter could not take is offered again at the next pass, until a newer frame
// comes; the newer one may also replace it while it waits.
TEST(FrameHandOverSlots, FrameOfferedAgainStaysUntilANewerOneComes) {
  FrameHandOver frames;
  const auto refused = Frame(4, 4, 16, 7);
  const auto newer = Frame(4, 4, 16, 8);
  ASSERT_EQ(frames.store(refused.data(), 16, 4, 4), FrameHandOver::StoreResult::kStored);
  // offer_again makes the slot ready once more without a new store, so each pass must get the same
  // pixels, tag 7. With release in its place the second pass would get null.
  for (int pass = 0; pass < 3; ++pass) {
    FrameSlot* taken = frames.take_newest();
    ASSERT_NE(taken, nullptr) << "pass " << pass;
    ExpectPacked(*taken, 4, 4, 7);
    frames.offer_again(taken);
  }
  // The frame waits in one slot; a newer one fills the other; a newer still replaces the
  // one that waited (the older ready frame).
  ASSERT_EQ(frames.store(newer.data(), 16, 4, 4), FrameHandOver::StoreResult::kStored);
  const auto newest = Frame(4, 4, 16, 9);
  ASSERT_EQ(frames.store(newest.data(), 16, 4, 4), FrameHandOver::StoreResult::kStored);
  FrameSlot* taken = frames.take_newest();
  ASSERT_NE(taken, nullptr);
  ExpectPacked(*taken, 4, 4, 9);
  frames.release(taken);
  EXPECT_EQ(frames.take_newest(), nullptr) << "the frame between them was the older of two ready ones";
}

// Two producers publish out of number order when one takes its number before the other's
// frame and marks its slot ready only after the worker has taken that frame: the late,
// older frame is dropped (delivered, it would put the adapters back to an older picture),
// and the next newer frame is delivered as usual.
TEST(FrameHandOverSlots, FrameOlderThanTheOneTakenLastIsDropped) {
  FrameHandOver frames;
  // Producer A has claimed slot 0, copied its frame and taken number 10.
  frames.set_frame_count(11);
  auto& late = const_cast<FrameSlot&>(frames.slot(0));
  late.state.store(1);
  // Producer B stores number 11 in slot 1, which the worker takes and delivers.
  const auto b = Frame(4, 4, 16, 2);
  ASSERT_EQ(frames.store(b.data(), 16, 4, 4), FrameHandOver::StoreResult::kStored);
  FrameSlot* taken = frames.take_newest();
  ASSERT_EQ(taken, &frames.slot(1));
  ExpectPacked(*taken, 4, 4, 2);
  frames.release(taken);
  // A marks its frame ready now.
  late.state.store(10 + 2);
  EXPECT_EQ(frames.take_newest(), nullptr) << "an older frame was delivered after a newer one";
  EXPECT_EQ(frames.slot(0).state.load(), 0) << "the older frame was not freed";
  const auto c = Frame(4, 4, 16, 3);
  ASSERT_EQ(frames.store(c.data(), 16, 4, 4), FrameHandOver::StoreResult::kStored);
  taken = frames.take_newest();
  ASSERT_NE(taken, nullptr);
  ExpectPacked(*taken, 4, 4, 3);
  frames.release(taken);
}

// The frame counter starts again at 0 after 0x7FFFFFF0: the frame stored after the wrap has
// the smaller ready value and is still the newer one.
TEST(FrameHandOverSlots, FrameNumbersWrapAndTheNewerFrameStillWins) {
  struct Row {
    const char* name;
    int32_t count_before;
    // The count before plus two, with kFrameCountWrap counting as 0: wrap - 1 ends at 1 and wrap -
    // 2 at 0.
    int32_t count_after;  // after two frames
  };
  const Row rows[] = {
      {"the first frame takes the last number", FrameHandOver::kFrameCountWrap - 1, 1},
      {"the second frame takes the last number", FrameHandOver::kFrameCountWrap - 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameHandOver frames;
    // Starting just below the wrap saves storing some two billion frames first.
    frames.set_frame_count(row.count_before);
    const auto older = Frame(4, 4, 16, 1);
    const auto newer = Frame(4, 4, 16, 2);
    ASSERT_EQ(frames.store(older.data(), 16, 4, 4), FrameHandOver::StoreResult::kStored);
    ASSERT_EQ(frames.store(newer.data(), 16, 4, 4), FrameHandOver::StoreResult::kStored);
    EXPECT_EQ(frames.frame_count(), row.count_after);
    // Picking by the larger number would return the older frame here, tag 1.
    FrameSlot* taken = frames.take_newest();
    ASSERT_NE(taken, nullptr);
    ExpectPacked(*taken, 4, 4, 2);
    frames.release(taken);
    EXPECT_EQ(frames.take_newest(), nullptr);
    // A third frame after the wrap replaces nothing newer than itself.
    ASSERT_EQ(frames.store(older.data(), 16, 4, 4), FrameHandOver::StoreResult::kStored);
    ASSERT_EQ(frames.store(newer.data(), 16, 4, 4), FrameHandOver::StoreResult::kStored);
    const auto third = Frame(4, 4, 16, 3);
    ASSERT_EQ(frames.store(third.data(), 16, 4, 4), FrameHandOver::StoreResult::kStored);
    taken = frames.take_newest();
    ASSERT_NE(taken, nullptr);
    ExpectPacked(*taken, 4, 4, 3);
    frames.release(taken);
  }
}

TEST(FrameHandOverSlots, WiderRowsAreStoredPacked) {
  FrameHandOver frames;
  // Five pixels are 20 bytes and a row is 32, so 12 bytes of 0xEE follow each row.
  const auto padded = Frame(5, 3, 5 * 4 + 12, 9);
  ASSERT_EQ(frames.store(padded.data(), 5 * 4 + 12, 5, 3), FrameHandOver::StoreResult::kStored);
  FrameSlot* taken = frames.take_newest();
  ASSERT_NE(taken, nullptr);
  ExpectPacked(*taken, 5, 3, 9);
  // The buffer is sized for packed rows: 60 bytes, not the 96 of the source.
  EXPECT_EQ(taken->capacity, 5 * 3 * 4);
}

TEST(FrameHandOverSlots, BufferGrowsForLargerFramesAndIsReusedForSmallerOnes) {
  FrameHandOver frames;
  // One whole round: store, take, check, release. The release at the end frees slot 0 for the next
  // round, so each call works on the same buffer.
  auto deliver = [&](int w, int h, uint8_t tag) {
    const auto f = Frame(w, h, w * 4, tag);
    EXPECT_EQ(frames.store(f.data(), w * 4, w, h), FrameHandOver::StoreResult::kStored);
    FrameSlot* taken = frames.take_newest();
    EXPECT_EQ(taken, &frames.slot(0));  // slot 0 is free again each time
    ExpectPacked(*taken, w, h, tag);
    const int32_t capacity = taken->capacity;
    frames.release(taken);
    return capacity;
  };
  // 64 is 4 * 4 * 4 bytes and 512 is 16 * 8 * 4. The last frame needs 32 and fits in the 512
  // already there, so neither capacity nor address changes.
  EXPECT_EQ(deliver(4, 4, 1), 64);
  EXPECT_EQ(deliver(16, 8, 2), 512);  // grew
  const uint8_t* kept = frames.slot(0).data;
  EXPECT_EQ(deliver(4, 2, 3), 512);   // reused
  EXPECT_EQ(frames.slot(0).data, kept);
}

struct BadFrameRow {
  const char* name;
  bool null_pixels;
  int bytes_per_row, width, height;
};

class FrameHandOverRejects : public testing::TestWithParam<BadFrameRow> {};

TEST_P(FrameHandOverRejects, UnusableFramesAndKeepsBothSlotsFree) {
  FrameHandOver frames;
  std::vector<uint8_t> pixels(4096, 0);
  const BadFrameRow& r = GetParam();
  // The sizes can claim far more than the 4096 bytes in pixels: the last row describes 131072 *
  // 32768 bytes, 4 GiB. store must refuse it before it reads a pixel.
  EXPECT_EQ(frames.store(r.null_pixels ? nullptr : pixels.data(), r.bytes_per_row, r.width, r.height),
            FrameHandOver::StoreResult::kBadFrame);
  // A refused frame claims no slot and does not advance the count.
  EXPECT_EQ(frames.slot(0).state.load(), 0);
  EXPECT_EQ(frames.slot(1).state.load(), 0);
  EXPECT_EQ(frames.frame_count(), 0);
}

// Each row breaks one rule. 4 pixels need 16 bytes, so rows of 12 are too short. In the last row
// the stride of 1 << 17 does match a width of 1 << 15 pixels, and the total size alone is at
// fault.
INSTANTIATE_TEST_SUITE_P(Frames, FrameHandOverRejects,
                         testing::Values(BadFrameRow{"NoPixels", true, 16, 4, 4},
                                         BadFrameRow{"ZeroWidth", false, 16, 0, 4},
                                         BadFrameRow{"NegativeHeight", false, 16, 4, -1},
                                         BadFrameRow{"RowsShorterThanWidth", false, 12, 4, 4},
                                         BadFrameRow{"Over2GiB", false, 1 << 17, 1 << 15, 1 << 15}),
                         [](const auto& info) { return RowName(info.param.name); });

}  // namespace
