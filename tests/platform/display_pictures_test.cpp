// Display pictures: screen images at the mode's pixel size, drawing and reading back,
// mirroring, mode changes and the animation clock.
#include <CoreGraphics/CoreGraphics.h>
#include <CoreGraphics/CGVirtualDisplay.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "simmac/simmac.h"

namespace {

using simmac::Bgra;

// Checks what a simulated display shows by drawing through the simmac calls and reading back both
// through CoreGraphics screen images and through simmac itself. Screen images are first unpacked
// into tightly packed B, G, R, A pixels, so that expectations do not depend on the row padding or
// the component order. The displays and the animation clock are shared by the whole process, which
// is why the fixture resets them before each case. Cases that compare animated pictures freeze the
// clock first, since two reads could otherwise differ by time alone.
constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kGreen{0, 255, 0, 255};
constexpr Bgra kBlue{255, 0, 0, 255};
constexpr Bgra kBlack{0, 0, 0, 255};

// Bounds and the single mode get the same numbers, so one point is one pixel here, unlike on a
// display whose mode has more pixels than its bounds have points.
simmac::DisplayState external(double x, uint32_t w, uint32_t h) {
  simmac::DisplayState d;
  d.bounds = {x, 0, static_cast<double>(w), static_cast<double>(h)};
  d.modes = {{w, h, 60.0}};
  return d;
}

// The memory order of one pixel's components in the layouts these tests meet, as
// CoreGraphics documents them: "x" is a skipped component.
std::string memory_order(CGBitmapInfo info) {
  // The alpha position is named from the top of a 32-bit value, so little-endian order reverses it
  // in memory: alpha first becomes B, G, R, A.
  switch (info) {
    case kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little: return "BGRx";
    case kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little: return "BGRA";
    case kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Big: return "ARGB";
    // The empty result marks an unsupported layout: take_image reports it as a failure and skips
    // its pixel loop.
    default: return "";
  }
}

// A screen image taken apart: its size, row distance, layout and its pixels as B, G, R, A
// (a skipped component read as 255).
struct Image {
  size_t width = 0, height = 0, bytes_per_row = 0, data_length = 0;
  CGBitmapInfo bitmap_info = 0;
  simmac::Picture packed;
};

// Returns nothing when CoreGraphics gives no image, so callers can test for absence; otherwise the
// pixels are copied out and both CoreFoundation objects are released before returning.
std::optional<Image> take_image(uint32_t display) {
  CGImageRef image = CGDisplayCreateImage(display);
  if (!image) return std::nullopt;
  Image out;
  out.width = CGImageGetWidth(image);
  out.height = CGImageGetHeight(image);
  out.bytes_per_row = CGImageGetBytesPerRow(image);
  out.bitmap_info = CGImageGetBitmapInfo(image);
  const std::string order = memory_order(out.bitmap_info);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(order.size(), 4u) << "a layout this test does not read: 0x" << std::hex << out.bitmap_info;
  EXPECT_EQ(CGImageGetBitsPerPixel(image), 32u);
  CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(image));
  out.data_length = static_cast<size_t>(CFDataGetLength(data));
  out.packed.width = static_cast<uint32_t>(out.width);
  out.packed.height = static_cast<uint32_t>(out.height);
  out.packed.bgra.resize(out.width * out.height * 4);
  // The length test in the loop condition keeps order[i] below within a known layout; with an
  // unknown one the packed pixels stay zero.
  for (size_t y = 0; order.size() == 4 && y < out.height; ++y)
    for (size_t x = 0; x < out.width; ++x) {
      // Source rows advance by bytes_per_row and packed rows by width * 4. At width 33 a row holds
      // 132 bytes of pixels, yet row 1 starts at byte 192.
      const UInt8* in = CFDataGetBytePtr(data) + y * out.bytes_per_row + x * 4;
      uint8_t* px = &out.packed.bgra[(y * out.width + x) * 4];
      // Set before the components are copied, so a layout with alpha overwrites it and one with a
      // skipped component keeps 255.
      px[3] = 255;
      for (size_t i = 0; i < 4; ++i) {
        // Maps a source byte to its packed slot: in "ARGB" byte 0 is 'A' and goes to slot 3. An
        // 'x' is not found, so that byte is dropped.
        const size_t at = std::string("BGRA").find(order[i]);
        if (at != std::string::npos) px[at] = in[i];
      }
    }
  // The copied data is owned here and must outlive the loop that reads its bytes. The provider
  // came from a Get call and is not released.
  CFRelease(data);
  CGImageRelease(image);
  return out;
}

class DisplayPictures : public ::testing::Test {
 protected:
  // Displays added, modes changed or clocks frozen by an earlier case would otherwise leak into
  // the next one.
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_F(DisplayPictures, ScreenImageHasTheModesPixelSizeWithRowsAlignedTo64Bytes) {
  struct Row {
    uint32_t width, height;
    size_t bytes_per_row;
  };
  // Rows are four bytes a pixel, rounded up to a multiple of 64: 1920 gives 7680, already a
  // multiple; 1366 gives 5464, rounded to 5504; 33 gives 132, rounded to 192.
  for (const Row& r : {Row{1920, 1080, 7680}, Row{1366, 768, 5504}, Row{33, 40, 192}}) {
    SCOPED_TRACE(r.width);
    const uint32_t id = simmac::add_display(external(1440, r.width, r.height));
    const std::optional<Image> image = take_image(id);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, r.width);
    EXPECT_EQ(image->height, r.height);
    EXPECT_EQ(image->bytes_per_row, r.bytes_per_row);
    EXPECT_EQ(image->data_length, r.bytes_per_row * r.height);
    EXPECT_EQ(image->packed.at(0, 0), kBlack) << "a still display starts opaque black";
    ASSERT_TRUE(simmac::remove_display(id));
  }
}

TEST_F(DisplayPictures, DrawingIsClippedAndReadBackAsTheImageShowsIt) {
  const uint32_t id = simmac::add_display(external(1440, 40, 30));
  // Covers x from -5 to 4 and y from -5 to 2, so 5 x 3 pixels remain visible. The checks at (4,
  // 2), (5, 2) and (4, 3) sit on either side of that edge.
  ASSERT_TRUE(simmac::fill_display_rect(id, -5, -5, 10, 8, kRed));   // top left corner, partly outside
  ASSERT_TRUE(simmac::fill_display_rect(id, 35, 25, 100, 100, kBlue));  // bottom right, partly outside
  ASSERT_TRUE(simmac::set_display_pixel(id, 20, 10, kGreen));
  // Single pixels outside the picture are refused, whereas a rectangle that is partly outside is
  // clipped and succeeds. Valid columns are 0 to 39.
  EXPECT_FALSE(simmac::set_display_pixel(id, 40, 0, kGreen));
  EXPECT_FALSE(simmac::set_display_pixel(id, 0, -1, kGreen));
  EXPECT_FALSE(simmac::fill_display_rect(4242, 0, 0, 1, 1, kGreen));

  const std::optional<Image> image = take_image(id);
  ASSERT_TRUE(image.has_value());
  const simmac::Picture& p = image->packed;
  EXPECT_EQ(p.at(0, 0), kRed);
  EXPECT_EQ(p.at(4, 2), kRed);
  EXPECT_EQ(p.at(5, 2), kBlack);
  EXPECT_EQ(p.at(4, 3), kBlack);
  EXPECT_EQ(p.at(35, 25), kBlue);
  EXPECT_EQ(p.at(39, 29), kBlue);
  EXPECT_EQ(p.at(34, 29), kBlack);
  EXPECT_EQ(p.at(20, 10), kGreen);
  EXPECT_EQ(simmac::display_pixel(id, 20, 10), kGreen);
  EXPECT_EQ(simmac::display_pixel(id, 40, 10), std::nullopt);
  const std::optional<simmac::Picture> read = simmac::display_picture(id);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bgra, p.bgra) << "read-back and screen image agree";
}

TEST_F(DisplayPictures, DrawingAPictureCopiesItClipped) {
  const uint32_t id = simmac::add_display(external(1440, 8, 8));
  simmac::Picture stamp;
  stamp.width = 3;
  stamp.height = 2;
  stamp.bgra = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  // At y = -1 the stamp's first row is cut off, and its second row, starting at byte value 13,
  // lands on y = 0. Its third column would be x = 8, outside the 8 pixel width.
  ASSERT_TRUE(simmac::draw_display_picture(id, 6, -1, stamp));
  EXPECT_EQ(simmac::display_pixel(id, 6, 0), (Bgra{13, 14, 15, 16}));
  EXPECT_EQ(simmac::display_pixel(id, 7, 0), (Bgra{17, 18, 19, 20}));
  EXPECT_EQ(simmac::display_pixel(id, 6, 1), kBlack);
  // Leaves 23 bytes where 3 x 2 pixels need 24.
  stamp.bgra.pop_back();
  EXPECT_FALSE(simmac::draw_display_picture(id, 0, 0, stamp)) << "size and pixel count disagree";
}

TEST_F(DisplayPictures, AMirroringDisplayShowsTheMastersPictureUntilMirroringEnds) {
  const uint32_t master = simmac::add_display(external(1440, 16, 12));
  const uint32_t mirror = simmac::add_display(external(1456, 16, 12));
  ASSERT_TRUE(simmac::fill_display_rect(master, 0, 0, 16, 12, kRed));
  // The mirror gets its own colour before mirroring starts, so the checks can tell its hidden
  // picture from the master's.
  ASSERT_TRUE(simmac::fill_display_rect(mirror, 0, 0, 16, 12, kGreen));
  ASSERT_TRUE(simmac::set_display_mirror(mirror, master));

  std::optional<Image> shown = take_image(mirror);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->packed.at(3, 3), kRed);
  // The mirror follows what the master shows now.
  ASSERT_TRUE(simmac::set_display_pixel(master, 3, 3, kBlue));
  EXPECT_EQ(simmac::display_pixel(mirror, 3, 3), kBlue);
  // Drawing into the mirror changes its own, hidden picture.
  ASSERT_TRUE(simmac::set_display_pixel(mirror, 5, 5, kBlue));
  EXPECT_EQ(simmac::display_pixel(mirror, 5, 5), kRed);

  ASSERT_TRUE(simmac::set_display_mirror(mirror, 0));
  EXPECT_EQ(simmac::display_pixel(mirror, 3, 3), kGreen);
  // The blue pixel drawn while mirroring was on had been stored in the mirror's own picture and
  // appears only now.
  EXPECT_EQ(simmac::display_pixel(mirror, 5, 5), kBlue);
}

TEST_F(DisplayPictures, AMirrorOfAnotherSizeSamplesTheMastersPicture) {
  const uint32_t master = simmac::add_display(external(1440, 4, 4));
  const uint32_t mirror = simmac::add_display(external(1444, 2, 2));
  // Quadrants of the 4 x 4 master; the 2 x 2 mirror takes one pixel of each.
  ASSERT_TRUE(simmac::fill_display_rect(master, 0, 0, 2, 2, kRed));
  ASSERT_TRUE(simmac::fill_display_rect(master, 2, 0, 2, 2, kGreen));
  ASSERT_TRUE(simmac::fill_display_rect(master, 0, 2, 2, 2, kBlue));
  // Mirror pixel (1, 0) stands for master columns 2 to 3 and rows 0 to 1, hence green. The bottom
  // right quadrant was never drawn and stays black.
  ASSERT_TRUE(simmac::set_display_mirror(mirror, master));
  const std::optional<Image> shown = take_image(mirror);
  ASSERT_TRUE(shown.has_value());
  ASSERT_EQ(shown->width, 2u);
  EXPECT_EQ(shown->packed.at(0, 0), kRed);
  EXPECT_EQ(shown->packed.at(1, 0), kGreen);
  EXPECT_EQ(shown->packed.at(0, 1), kBlue);
  EXPECT_EQ(shown->packed.at(1, 1), kBlack);
}

TEST_F(DisplayPictures, AModeOfAnotherSizeGivesANewPictureAndNoModeGivesNoImage) {
  const uint32_t id = simmac::add_display(external(1440, 20, 10));
  // Modes 0 and 2 differ only in refresh rate, mode 1 in size, so switching to each separates the
  // two effects on the picture.
  ASSERT_TRUE(simmac::set_display_modes(id, {{20, 10, 60.0}, {10, 5, 60.0}, {20, 10, 30.0}}, 0));
  ASSERT_TRUE(simmac::fill_display_rect(id, 0, 0, 20, 10, kRed));

  ASSERT_TRUE(simmac::set_display_current_mode(id, 2));
  EXPECT_EQ(simmac::display_pixel(id, 19, 9), kRed) << "a mode of the same size keeps the picture";

  ASSERT_TRUE(simmac::set_display_current_mode(id, 1));
  std::optional<Image> image = take_image(id);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 10u);
  EXPECT_EQ(image->height, 5u);
  EXPECT_EQ(image->packed.at(0, 0), kBlack);

  ASSERT_TRUE(simmac::set_display_current_mode(id, simmac::kNoCurrentMode));
  EXPECT_FALSE(take_image(id).has_value());
  EXPECT_FALSE(simmac::display_picture(id).has_value());
  // Without a mode there is no picture to draw into, so drawing fails like reading does.
  EXPECT_FALSE(simmac::fill_display_rect(id, 0, 0, 1, 1, kRed));
}

TEST_F(DisplayPictures, NoImageOfAnOfflineRemovedOrUnknownDisplay) {
  const uint32_t id = simmac::add_display(external(1440, 20, 10));
  ASSERT_TRUE(simmac::set_display_online(id, false));
  EXPECT_EQ(CGDisplayCreateImage(id), nullptr);
  // Going offline does not remove the display: it can be brought back, and only then is it removed
  // for the second check.
  ASSERT_TRUE(simmac::set_display_online(id, true));
  ASSERT_TRUE(simmac::remove_display(id));
  EXPECT_EQ(CGDisplayCreateImage(id), nullptr);
  EXPECT_EQ(CGDisplayCreateImage(4242), nullptr);
}

TEST_F(DisplayPictures, TheDefaultDesktopIsAnimatedAndAFrozenClockReproducesIt) {
  simmac::freeze_animation(1000);
  const std::optional<Image> first = take_image(1);
  const std::optional<Image> again = take_image(1);
  simmac::freeze_animation(4000);
  const std::optional<Image> later = take_image(1);
  ASSERT_TRUE(first && again && later);
  EXPECT_EQ(first->width, 2880u);
  EXPECT_EQ(first->height, 1800u);
  EXPECT_EQ(first->packed.bgra, again->packed.bgra);
  EXPECT_NE(first->packed.bgra, later->packed.bgra) << "the window moved and the text ticked";
  // Returning to an earlier time after rendering a later one shows that no state carries over from
  // frame to frame.
  simmac::freeze_animation(1000);
  EXPECT_EQ(take_image(1)->packed.bgra, first->packed.bgra) << "the picture is a function of the time alone";
  EXPECT_NE(first->packed.at(1, 1), kBlack);
}

TEST_F(DisplayPictures, TheClockRunsOnFromWhereItWasFrozen) {
  simmac::freeze_animation(50000);
  EXPECT_EQ(simmac::animation_time_ms(), 50000);
  simmac::unfreeze_animation();
  const int64_t resumed = simmac::animation_time_ms();
  EXPECT_GE(resumed, 50000);
  // Leaves ten seconds for a slow machine between unfreezing and reading, while still catching a
  // clock that jumps to some unrelated time.
  EXPECT_LT(resumed, 60000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The clock counts whole milliseconds, so an immediate second read may be equal. Spin until it
  // ticks, giving up after five seconds so that a stuck clock fails the check below instead of
  // hanging.
  while (simmac::animation_time_ms() == resumed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_GT(simmac::animation_time_ms(), resumed);
}

TEST_F(DisplayPictures, DrawingIntoAnAnimatedDisplayStopsItsAnimation) {
  simmac::freeze_animation(1000);
  // Fills pixels 10 and 11 in both directions, so (11, 11) is the last one painted.
  ASSERT_TRUE(simmac::fill_display_rect(1, 10, 10, 2, 2, kRed));
  const std::optional<simmac::Picture> at_1000 = simmac::display_picture(1);
  simmac::freeze_animation(9000);
  const std::optional<simmac::Picture> at_9000 = simmac::display_picture(1);
  ASSERT_TRUE(at_1000 && at_9000);
  EXPECT_EQ(at_1000->bgra, at_9000->bgra);
  EXPECT_EQ(at_1000->at(0, 0), kBlack) << "drawing starts from a clear picture";
  EXPECT_EQ(at_1000->at(11, 11), kRed);

  // Switching the animation back on replaces the drawn picture, with the clock still frozen at
  // 9000.
  ASSERT_TRUE(simmac::set_display_animated(1, true));
  EXPECT_NE(simmac::display_picture(1)->bgra, at_9000->bgra);
  EXPECT_FALSE(simmac::set_display_animated(4242, true));
}

TEST_F(DisplayPictures, VirtualDisplaysHaveAnAnimatedPictureOfTheirOwn) {
  CGVirtualDisplayDescriptor descriptor;
  descriptor.name = "Panel";
  auto display = CGVirtualDisplay::initWithDescriptor(descriptor);
  ASSERT_NE(display, nullptr);
  CGVirtualDisplaySettings settings;
  settings.modes = {CGVirtualDisplayMode(1920, 1080, 60.0)};
  // The image is expected at this mode's size, so the settings go in before any picture is taken.
  ASSERT_TRUE(display->applySettings(settings));

  simmac::freeze_animation(2000);
  const std::optional<Image> early = take_image(display->displayID());
  simmac::freeze_animation(6000);
  const std::optional<Image> late = take_image(display->displayID());
  ASSERT_TRUE(early && late);
  EXPECT_EQ(early->width, 1920u);
  EXPECT_EQ(early->height, 1080u);
  EXPECT_NE(early->packed.bgra, late->packed.bgra);
  const std::optional<Image> built_in = take_image(1);
  ASSERT_TRUE(built_in.has_value());
  EXPECT_NE(early->packed.at(1, 1), built_in->packed.at(1, 1)) << "not the built-in display's desktop";
}

}  // namespace
