// The simulated cursor: its position through CoreGraphics events, its picture through
// NSCursor and the ImageIO decoding of that picture.
#include <AppKit/AppKit.h>
#include <CoreGraphics/CoreGraphics.h>
#include <ImageIO/ImageIO.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "screencapture/cursor_fixtures.h"
#include "simmac/simmac.h"

namespace {

// Reads the cursor position the way a client does: an event created without a source carries the
// current location. The event is owned here and released once the location has been copied out.
CGPoint event_location() {
  CGEventRef event = CGEventCreate(nullptr);
  const CGPoint at = CGEventGetLocation(event);
  CFRelease(event);
  return at;
}

using capture_test::coordinates_cursor;

// Takes the current cursor's picture through its TIFF data and an image source to a decoded image.
// Returns null when there is no cursor or the data gives no source; otherwise the caller owns the
// image and must release it. The source can go first, since the image holds its own reference to
// what it needs.
CGImageRef decode_current_cursor() {
  std::shared_ptr<NSCursor> cursor = NSCursor::currentSystemCursor();
  if (!cursor) return nullptr;
  CGImageSourceRef source = CGImageSourceCreateWithData(cursor->image()->TIFFRepresentation(), nullptr);
  if (!source) return nullptr;
  CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
  CFRelease(source);
  return image;
}

class SimCursor : public ::testing::Test {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_F(SimCursor, EventsCarryThePositionThatWasSet) {
  // The point lies right of the 1440 wide built-in display and above its top edge, so the position
  // must come back without clamping. Both values are exact in binary, which allows the exact
  // comparison.
  simmac::set_cursor_position(1500.25, -3.5);
  const CGPoint at = event_location();
  EXPECT_EQ(at.x, 1500.25);
  EXPECT_EQ(at.y, -3.5);
  EXPECT_EQ(CGEventGetLocation(nullptr).x, 0.0);
}

TEST_F(SimCursor, TheDefaultCursorMovesOverTheBuiltInDisplayWithTheClock) {
  // With the clock frozen the position depends on the set time alone, so two reads at 1234 ms must
  // agree.
  simmac::freeze_animation(1234);
  const CGPoint a = event_location();
  const CGPoint a_again = event_location();
  simmac::freeze_animation(3000);
  const CGPoint b = event_location();
  EXPECT_EQ(a.x, a_again.x);
  EXPECT_EQ(a.y, a_again.y);
  EXPECT_TRUE(a.x != b.x || a.y != b.y);
  for (const CGPoint& p : {a, b}) {
    EXPECT_GE(p.x, 0.0);
    EXPECT_LT(p.x, 1440.0);
    EXPECT_GE(p.y, 0.0);
    EXPECT_LT(p.y, 900.0);
  }
  // Stopping the movement keeps the cursor where it is.
  simmac::set_cursor_animated(false);
  // The clock moves on from 3000 to 5000 ms, yet the position must still be `b`, the one read at
  // 3000.
  simmac::freeze_animation(5000);
  EXPECT_EQ(event_location().x, b.x);
  EXPECT_EQ(simmac::cursor_position().y, b.y);
}

// With an extended screen to the right the animated cursor crosses onto it and back, and it
// is always over one of the screens; a screen that mirrors is not crossed onto.
TEST_F(SimCursor, TheAnimatedCursorCrossesOntoExtendedScreensAndBack) {
  simmac::DisplayState extended;
  // Starts where the built-in display ends and covers x from 1440 up to, but not including, 3360.
  extended.bounds = {1440, 0, 1920, 1080};
  extended.modes = {{1920, 1080, 60.0}};
  const uint32_t id = simmac::add_display(extended);
  ASSERT_NE(id, 0u);
  // Samples 14 seconds of movement every 50 ms, 280 positions in all, and counts those over each
  // screen. The upper bounds are exclusive, so a point at x = 1440 counts for the right screen
  // only. A position over neither screen fails the test at once with its time.
  auto visits = [] {
    int built_in = 0, right = 0;
    for (int64_t t = 0; t < 14000; t += 50) {
      simmac::freeze_animation(t);
      const CGPoint p = event_location();
      if (p.x >= 0 && p.x < 1440 && p.y >= 0 && p.y < 900) {
        ++built_in;
      } else if (p.x >= 1440 && p.x < 3360 && p.y >= 0 && p.y < 1080) {
        ++right;
      } else {
        ADD_FAILURE() << "off every screen at " << t << " ms: " << p.x << "," << p.y;
      }
    }
    return std::pair{built_in, right};
  };
  const auto [on_built_in, on_extended] = visits();
  // More than 40 samples amount to about two seconds on that screen, so a brief touch of the edge
  // is not enough.
  EXPECT_GT(on_built_in, 40);
  EXPECT_GT(on_extended, 40);

  // The built-in display has id 1. The second walk also repeats the check that the cursor is over
  // a screen, so all its samples must now fall on the built-in display.
  ASSERT_TRUE(simmac::set_display_mirror(id, 1));
  EXPECT_EQ(visits().second, 0) << "a mirroring screen shows the built-in display's space";
}

TEST_F(SimCursor, TheDefaultCursorIsAnOpaqueArrowOnATransparentGround) {
  std::shared_ptr<NSCursor> cursor = NSCursor::currentSystemCursor();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->hotSpot().x, 2.0);
  EXPECT_EQ(cursor->hotSpot().y, 2.0);
  CGImageRef image = decode_current_cursor();
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(CGImageGetWidth(image), 32u);
  ASSERT_EQ(CGImageGetHeight(image), 32u);
  ASSERT_EQ(CGImageGetBytesPerRow(image), 128u);
  CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(image));
  const UInt8* px = CFDataGetBytePtr(data);
  // Alpha is the fourth byte of a pixel: for (2, 2) the offset is 2 * 128 + 2 * 4 + 3 = 267. The
  // pointer is valid only until `data` is released.
  auto alpha = [&](int x, int y) { return px[y * 128 + x * 4 + 3]; };
  EXPECT_EQ(alpha(2, 2), 0xFF) << "the tip is at the hot spot";
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  CFRelease(data);
  CGImageRelease(image);
}

TEST_F(SimCursor, DecodedPicturesKeepTheirPixelsInRowsPaddedTo16Bytes) {
  // An odd width makes the row padding visible, and the fractional hot spot shows that it is not
  // rounded to whole pixels.
  ASSERT_TRUE(simmac::set_cursor_image(coordinates_cursor(17, 23), {4.7, 4.2}));
  std::shared_ptr<NSCursor> cursor = NSCursor::currentSystemCursor();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->hotSpot().x, 4.7);
  EXPECT_EQ(cursor->hotSpot().y, 4.2);

  CGImageRef image = decode_current_cursor();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(CGImageGetWidth(image), 17u);
  EXPECT_EQ(CGImageGetHeight(image), 23u);
  ASSERT_EQ(CGImageGetBytesPerRow(image), 80u) << "17 x 4 = 68 bytes, padded to 80";
  ASSERT_EQ(CGImageGetBitmapInfo(image), kCGImageAlphaPremultipliedLast | kCGBitmapByteOrderDefault);
  CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(image));
  ASSERT_EQ(CFDataGetLength(data), 80 * 23);
  const UInt8* px = CFDataGetBytePtr(data);
  // The last pixel, column 16 of row 22, sits at 22 * 80 + 16 * 4 = 1824. Its green is the row and
  // its blue the column, so a reader that ignored the 12 padding bytes per row or swapped red and
  // blue would find other values.
  const UInt8* last = px + 22 * 80 + 16 * 4;  // R G B A
  EXPECT_EQ(last[0], 0x80);
  EXPECT_EQ(last[1], 22);
  EXPECT_EQ(last[2], 16);
  EXPECT_EQ(last[3], 0xFF);
  CFRelease(data);
  CGImageRelease(image);
}

TEST_F(SimCursor, NoCursorWhileAbsentAndNoImageFromAnUnreadablePicture) {
  simmac::set_cursor_present(false);
  EXPECT_EQ(NSCursor::currentSystemCursor(), nullptr);
  simmac::set_cursor_present(true);
  // The cursor and its data still exist in this state; only the decoding fails, which is a
  // different failure from having no cursor.
  simmac::set_cursor_image_unreadable(true);
  std::shared_ptr<NSCursor> cursor = NSCursor::currentSystemCursor();
  ASSERT_NE(cursor, nullptr);
  EXPECT_GT(CFDataGetLength(cursor->image()->TIFFRepresentation()), 0);
  EXPECT_EQ(CGImageSourceCreateWithData(cursor->image()->TIFFRepresentation(), nullptr), nullptr);
}

TEST_F(SimCursor, ACursorPictureOfTheWrongPixelCountIsRefused) {
  simmac::Picture bad = coordinates_cursor(4, 4);
  // Removes one pixel of four bytes, so the 4 x 4 picture holds 60 bytes instead of 64.
  bad.bgra.resize(bad.bgra.size() - 4);
  EXPECT_FALSE(simmac::set_cursor_image(bad, {0, 0}));
  EXPECT_FALSE(simmac::set_cursor_image(simmac::Picture{}, {0, 0}));
  CGImageRef image = decode_current_cursor();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(CGImageGetWidth(image), 32u) << "the arrow stays";
  CGImageRelease(image);
}

// The name also becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores. PrintTo makes GoogleTest print it instead of the raw bytes.
struct DataCase {
  std::string name;
  std::vector<uint8_t> bytes;
  friend void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }
};

// Builds the simulated picture format: an 8-byte tag, width and height as 4-byte little-endian
// numbers, then `pixel_bytes` bytes of 0xAB. That length is not checked against the size, so
// callers can build broken data: a 2 x 2 picture needs 16, and 12 or 17 is wrong.
std::vector<uint8_t> encoded(uint32_t w, uint32_t h, size_t pixel_bytes) {
  std::vector<uint8_t> out = {'S', 'I', 'M', 'I', 'M', 'G', '0', '1'};
  for (uint32_t v : {w, h})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  out.resize(out.size() + pixel_bytes, 0xAB);
  return out;
}

class UndecodableData : public ::testing::TestWithParam<DataCase> {};

TEST_P(UndecodableData, GivesNoSource) {
  CFDataRef data = new __CFData(GetParam().bytes);
  EXPECT_EQ(CGImageSourceCreateWithData(data, nullptr), nullptr);
  CFRelease(data);
}

// The last row claims 2^30 x 2^30 pixels, or 2^62 bytes, with 16 present; in 32-bit arithmetic
// that product would wrap to 0, so the size check has to be done in a wider type.
INSTANTIATE_TEST_SUITE_P(
    Bytes, UndecodableData,
    ::testing::Values(DataCase{"empty", {}}, DataCase{"tag_only", {'S', 'I', 'M', 'I', 'M', 'G', '0', '1'}},
                      DataCase{"tiff_header", {'I', 'I', 42, 0, 8, 0, 0, 0}},
                      DataCase{"one_pixel_short", encoded(2, 2, 12)}, DataCase{"one_byte_long", encoded(2, 2, 17)},
                      DataCase{"zero_width", encoded(0, 2, 0)},
                      DataCase{"size_overflowing_the_data", encoded(0x40000000, 0x40000000, 16)}),
    [](const ::testing::TestParamInfo<DataCase>& info) { return info.param.name; });

TEST(SimCursorDecoding, AWellFormedPictureDecodesAndOnlyIndexZeroExists) {
  // This case uses no fixture, so it has to reset the machine itself.
  simmac::reset_to_default();  // the default decoding: R G B A, premultiplied
  CFDataRef data = new __CFData(encoded(2, 2, 16));
  CGImageSourceRef source = CGImageSourceCreateWithData(data, nullptr);
  CFRelease(data);  // the source keeps its own copy
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(CGImageSourceCreateImageAtIndex(source, 1, nullptr), nullptr);
  CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
  CFRelease(source);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(CGImageGetWidth(image), 2u);
  CFDataRef pixels = CGDataProviderCopyData(CGImageGetDataProvider(image));
  // 171 * 171 / 255 is 114.67, rounded to 115 = 0x73; cutting off the fraction would give 0x72.
  // Alpha itself is not multiplied and stays 0xAB.
  EXPECT_EQ(CFDataGetBytePtr(pixels)[0], 0x73) << "R 0xAB times alpha 0xAB / 255";
  EXPECT_EQ(CFDataGetBytePtr(pixels)[3], 0xAB);
  CFRelease(pixels);
  CGImageRelease(image);
}

}  // namespace
