// One polled capture of a screen: the image at the display's pixel size, the cursor drawn
// at its point position, box scaling to the point size, and the failure paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cursor_fixtures.h"
#include "screencapture/CaptureScreen.h"
#include "simmac/simmac.h"
#include "support/log_capture.h"

namespace {

using capture_test::coordinates_cursor;
using capture_test::cursor_pixel;
using simmac::Bgra;

// Values are in B, G, R, A order, so red is the third number.
constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kGreen{0, 255, 0, 255};

// One delivered picture. bytes_per_row keeps the row length the sink was told, while packed holds
// the rows without padding, so at() gives the same answer whatever that length was.
struct Frame {
  int bytes_per_row = 0, width = 0, height = 0;
  simmac::Picture packed;
  Bgra at(int x, int y) const { return packed.at(x, y); }
};

// Collects what CaptureScreen delivers, in call order; a test with no delivery sees got empty.
struct Frames {
  std::vector<Frame> got;
  Screen_Capture::FrameSink sink() {
    // The lambda captures this, so the Frames object must stay in place and outlive every call of
    // the sink. Pixels are copied during the call, so tests read got after CaptureScreen has
    // returned without relying on the caller's buffer.
    return [this](uint8_t* pixels, int bytes_per_row, int width, int height) {
      Frame f;
      f.bytes_per_row = bytes_per_row;
      f.width = width;
      f.height = height;
      f.packed.width = width;
      f.packed.height = height;
      f.packed.bgra.resize(static_cast<size_t>(width) * height * 4);
      // Source rows are stepped by bytes_per_row and packed rows by width * 4. For a 100 pixel
      // wide image with 448-byte rows, 400 bytes are copied and 48 skipped; one single copy would
      // shift every row after the first.
      for (int y = 0; y < height; ++y)
        std::memcpy(&f.packed.bgra[static_cast<size_t>(y) * width * 4], pixels + static_cast<size_t>(y) * bytes_per_row,
                    static_cast<size_t>(width) * 4);
      got.push_back(std::move(f));
    };
  }
};

// libyuv's box filter works in fixed point: at ratios other than whole halvings a uniform
// area may come out a few steps darker.
::testing::AssertionResult near(const Bgra& got, const Bgra& want) {
  // Each channel may differ by up to 3 either way: 252 passes for 255, 251 does not.
  auto close = [](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) <= 3; };
  if (close(got.b, want.b) && close(got.g, want.g) && close(got.r, want.r) && close(got.a, want.a))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got B" << int(got.b) << " G" << int(got.g) << " R" << int(got.r) << " A"
                                       << int(got.a);
}

// The screen record the detector would build for a display.
Screen_Capture::ScreenMonitor record_of(uint32_t id) {
  // The lookup result is dereferenced unchecked, so id must belong to a display that exists.
  const simmac::DisplayState d = *simmac::find_display(id);
  Screen_Capture::ScreenMonitor s;
  s.id = id;
  // The rect fields come from the bounds, in points, and the pixel fields from the current mode;
  // their ratio is what makes a capture need scaling.
  s.rect_width = static_cast<int32_t>(d.bounds.width);
  s.rect_height = static_cast<int32_t>(d.bounds.height);
  s.pixel_width = static_cast<int32_t>(d.current()->width);
  s.pixel_height = static_cast<int32_t>(d.current()->height);
  s.offset_x = static_cast<int32_t>(d.bounds.x);
  s.offset_y = static_cast<int32_t>(d.bounds.y);
  return s;
}

// Position and size in points are given apart from the mode's pixels, so a test picks its own
// scale: 1080 x 1920 points on 1440 x 2560 pixels is a factor of 0.75.
uint32_t add_screen(double x, double y, double w_pt, double h_pt, uint32_t w_px, uint32_t h_px) {
  simmac::DisplayState d;
  d.bounds = {x, y, w_pt, h_pt};
  d.modes = {{w_px, h_px, 60.0}};
  return simmac::add_display(d);
}

class CaptureScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    simmac::reset_to_default();
    simmac::freeze_animation(0);
    // With the hot spot at {0, 0}, the cursor's top left pixel lies exactly on the cursor
    // position.
    ASSERT_TRUE(simmac::set_cursor_image(coordinates_cursor(8, 8), {0, 0}));
  }
  // Built before SetUp runs, and anew for each test, so no lines or frames carry over from another
  // test.
  testing_support::LogCapture log;
  Frames frames;
};

TEST_F(CaptureScreen, AnImageOfThePointSizeGoesOutUnscaledWithItsOwnRowLength) {
  const uint32_t id = add_screen(1440, 0, 100, 60, 100, 60);
  ASSERT_TRUE(simmac::fill_display_rect(id, 0, 0, 100, 60, kRed));
  // Cursor positions are global: 1460 on a screen starting at 1440 is column 20. The 8 x 8 cursor
  // then covers columns 20 to 27 and rows 30 to 37, which the checks on columns 19 and 28 bracket.
  simmac::set_cursor_position(1440 + 20, 30);

  Screen_Capture::CaptureScreen(record_of(id), 0, frames.sink());

  ASSERT_EQ(frames.got.size(), 1u);
  const Frame& f = frames.got[0];
  EXPECT_EQ(f.width, 100);
  EXPECT_EQ(f.height, 60);
  // 100 pixels take 400 bytes, and the next multiple of 64 is 448.
  EXPECT_EQ(f.bytes_per_row, 448) << "the screen image's 64-byte rows, not 400";
  EXPECT_EQ(f.at(20, 30), cursor_pixel(0, 0));
  EXPECT_EQ(f.at(27, 37), cursor_pixel(7, 7));
  EXPECT_EQ(f.at(19, 30), kRed);
  EXPECT_EQ(f.at(28, 30), kRed);
  EXPECT_EQ(f.at(0, 0), kRed);
  EXPECT_EQ(simmac::display_pixel(id, 20, 30), kRed) << "the display's own picture has no cursor";
}

TEST_F(CaptureScreen, Retina2880x1800IsBoxScaledTo1440x900AndTheCursorLandsAtItsPointPosition) {
  // Every 2 x 2 block of the 2880 x 1800 picture has B 100, 200 by column and G 20, 60 by
  // row, so the box filter gives B 150 and G 40; R names the block's column.
  simmac::Picture retina;
  retina.width = 2880;
  retina.height = 1800;
  retina.bgra.resize(2880u * 1800u * 4u);
  for (uint32_t y = 0; y < 1800; ++y)
    for (uint32_t x = 0; x < 2880; ++x) {
      uint8_t* p = &retina.bgra[(static_cast<size_t>(y) * 2880 + x) * 4];
      p[0] = x % 2 ? 200 : 100;
      p[1] = y % 2 ? 60 : 20;
      // Wraps above 255, so column 300 of the result carries 44; the expected value below is cast
      // the same way.
      p[2] = static_cast<uint8_t>(x / 2);
      p[3] = 255;
    }
  ASSERT_TRUE(simmac::draw_display_picture(1, 0, 0, retina));
  simmac::set_cursor_position(300.0, 200.0);
  const Screen_Capture::ScreenMonitor screen = record_of(1);
  // The expected averages hold only for an exact 2 to 1 ratio, so it is checked before the
  // capture.
  ASSERT_EQ(screen.rect_width, 1440);
  ASSERT_EQ(screen.pixel_width, 2880);

  Screen_Capture::CaptureScreen(screen, 0, frames.sink());

  ASSERT_EQ(frames.got.size(), 1u);
  const Frame& f = frames.got[0];
  ASSERT_EQ(f.width, 1440);
  ASSERT_EQ(f.height, 900);
  EXPECT_EQ(f.bytes_per_row, 1440 * 4);
  for (int y = 0; y < 900; ++y)
    for (int x = 0; x < 1440; ++x) {
      // The cursor stays 8 x 8 at (300, 200) in the scaled picture; drawn before scaling, it would
      // be halved and blended.
      const bool cursor = x >= 300 && x < 308 && y >= 200 && y < 208;
      const Bgra want = cursor ? cursor_pixel(x - 300, y - 200) : Bgra{150, 40, static_cast<uint8_t>(x), 255};
      ASSERT_EQ(f.at(x, y), want) << "at " << x << "," << y;
    }
}

TEST_F(CaptureScreen, APortraitScreenIsScaledIntoABufferOfItsPointSize) {
  const uint32_t id = add_screen(1440, 0, 1080, 1920, 1440, 2560);
  ASSERT_TRUE(simmac::fill_display_rect(id, 0, 0, 1440, 2560, kGreen));
  // Outside the screen, so that every sampled pixel should be plain green.
  simmac::set_cursor_position(-500, -500);

  Screen_Capture::CaptureScreen(record_of(id), 0, frames.sink());

  ASSERT_EQ(frames.got.size(), 1u);
  const Frame& f = frames.got[0];
  EXPECT_EQ(f.width, 1080);
  EXPECT_EQ(f.height, 1920);
  EXPECT_EQ(f.bytes_per_row, 1080 * 4);
  for (int y = 0; y < 1920; y += 7)
    for (int x = 0; x < 1080; x += 7) ASSERT_TRUE(near(f.at(x, y), kGreen)) << x << "," << y;
  // Steps of 7 end at column 1078 and row 1918, so the last corner needs its own check.
  EXPECT_TRUE(near(f.at(1079, 1919), kGreen));
}

TEST_F(CaptureScreen, AnImageSmallerThanThePointSizeIsScaledUpAndStillGetsTheCursor) {
  const uint32_t id = add_screen(1440, 100, 100, 60, 50, 30);
  ASSERT_TRUE(simmac::fill_display_rect(id, 0, 0, 50, 30, kGreen));
  // Both offsets are non-zero here, so a capture that forgot to subtract the screen's y would miss
  // (10, 12).
  simmac::set_cursor_position(1440 + 10, 100 + 12);

  Screen_Capture::CaptureScreen(record_of(id), 0, frames.sink());

  ASSERT_EQ(frames.got.size(), 1u);
  const Frame& f = frames.got[0];
  EXPECT_EQ(f.width, 100);
  EXPECT_EQ(f.height, 60);
  // Compared exactly, unlike the green area: the cursor must not pass through the scaler.
  EXPECT_EQ(f.at(10, 12), cursor_pixel(0, 0));
  EXPECT_EQ(f.at(17, 19), cursor_pixel(7, 7));
  EXPECT_TRUE(near(f.at(60, 40), kGreen));
}

TEST_F(CaptureScreen, AMissingImageIsLoggedWithTheFrameCountAndGivesNoFrame) {
  // Filled by hand because record_of needs an existing display, and none was added with this id.
  Screen_Capture::ScreenMonitor screen;
  screen.id = 4242;
  screen.rect_width = 100;
  screen.rect_height = 60;

  Screen_Capture::CaptureScreen(screen, 7, frames.sink());

  EXPECT_TRUE(frames.got.empty());
  const std::vector<testing_support::LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].text, "imageRef is NULL, frame count:7!");
}

TEST_F(CaptureScreen, AScreenWithoutAPointSizeGetsNoFrame) {
  // A record the detector would have refused; the call must neither scale into nothing
  // nor deliver.
  Screen_Capture::ScreenMonitor screen = record_of(1);
  // Only the width is cleared; the id still names a real display, so a missing image cannot be the
  // reason for the empty result.
  screen.rect_width = 0;
  Screen_Capture::CaptureScreen(screen, 0, frames.sink());
  EXPECT_TRUE(frames.got.empty());
}

TEST_F(CaptureScreen, TheAnimatedDesktopIsCapturedReproduciblyWhileFrozen) {
  // Replaces the freeze at 0 from SetUp with another moment of the animation.
  simmac::freeze_animation(2500);
  Screen_Capture::CaptureScreen(record_of(1), 0, frames.sink());
  Screen_Capture::CaptureScreen(record_of(1), 0, frames.sink());
  ASSERT_EQ(frames.got.size(), 2u);
  // Compares every byte of both pictures, cursor included, but not row padding, which the sink
  // dropped.
  EXPECT_EQ(frames.got[0].packed.bgra, frames.got[1].packed.bgra);
}

}  // namespace
