// Screen images and cursor pictures in every pixel layout the machine produces: the frame
// a polled capture delivers is the expected B, G, R, A whatever the layout, the cursor is
// drawn with straight colour, and layouts that cannot be read are refused with a log line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "screencapture/CaptureScreen.h"
#include "screencapture/image_layout.h"
#include "simmac/simmac.h"
#include "support/log_capture.h"

namespace {

using simmac::Bgra;
using simmac::ImageFormat;

// One delivered frame, kept after the sink has returned: pixels holds the rows without padding,
// while bytes_per_row keeps the row length as it was delivered.
struct Frame {
  int bytes_per_row = 0, width = 0, height = 0;
  std::vector<Bgra> pixels;
};

// The returned sink refers to the caller's vector, which must outlive it. It copies the pixels out
// during the call and steps rows by bytes_per_row, so padding is left out: with 5-pixel rows of
// 100 bytes, pixel (0, 1) is read at byte 100 and stored at index 5.
Screen_Capture::FrameSink collect(std::vector<Frame>& frames) {
  return [&frames](uint8_t* pixels, int bytes_per_row, int width, int height) {
    Frame f{bytes_per_row, width, height, {}};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = pixels + static_cast<size_t>(y) * bytes_per_row + x * 4;
        f.pixels.push_back({p[0], p[1], p[2], p[3]});
      }
    frames.push_back(std::move(f));
  };
}

// The height follows from the count, so ten pixels at width 5 make two rows. The width must not be
// 0 and the count should be a multiple of it, because a partial last row would add bytes that the
// height doesn't cover.
simmac::Picture picture_of(uint32_t width, const std::vector<Bgra>& pixels) {
  simmac::Picture p{width, static_cast<uint32_t>(pixels.size() / width), {}};
  for (const Bgra& c : pixels) p.bgra.insert(p.bgra.end(), {c.b, c.g, c.r, c.a});
  return p;
}

// Whether the layout has a real alpha, a premultiplied one, or none (skipped).
enum class Alpha { kStraight, kPremultiplied, kSkipped };

struct Layout {
  std::string name;
  // In order: the bitmap info, the bits per component and the row alignment in bytes.
  ImageFormat format;
  // Stated by hand for each row of the table, so that the expected pixels do not depend on the
  // code that interprets the bitmap info.
  Alpha alpha;
  friend void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }
};

// Alpha first or last gives its place in the 32-bit pixel, and the little-endian order reverses
// the bytes in memory: alpha first is stored as B, G, R, A and alpha last as A, B, G, R. A 5-pixel
// row needs 20 bytes, which is a multiple of none of these alignments, so every layout is also
// tested with padded rows.
const Layout kReadable[] = {
    {"bgrx_skip_first_32_little", {kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little, 8, 64}, Alpha::kSkipped},
    {"bgra_premultiplied_first_32_little", {kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little, 8, 64},
     Alpha::kPremultiplied},
    {"bgra_first_32_little", {kCGImageAlphaFirst | kCGBitmapByteOrder32Little, 8, 16}, Alpha::kStraight},
    {"argb_premultiplied_first_32_big", {kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Big, 8, 64},
     Alpha::kPremultiplied},
    {"xrgb_skip_first_default", {kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrderDefault, 8, 16}, Alpha::kSkipped},
    {"rgba_premultiplied_last_default", {kCGImageAlphaPremultipliedLast | kCGBitmapByteOrderDefault, 8, 16},
     Alpha::kPremultiplied},
    {"rgba_last_32_big", {kCGImageAlphaLast | kCGBitmapByteOrder32Big, 8, 16}, Alpha::kStraight},
    {"abgr_last_32_little", {kCGImageAlphaLast | kCGBitmapByteOrder32Little, 8, 16}, Alpha::kStraight},
    {"abgr_premultiplied_last_32_little", {kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Little, 8, 16},
     Alpha::kPremultiplied},
    {"xbgr_skip_last_32_little", {kCGImageAlphaNoneSkipLast | kCGBitmapByteOrder32Little, 8, 16}, Alpha::kSkipped},
    {"rgbx_skip_last_default", {kCGImageAlphaNoneSkipLast | kCGBitmapByteOrderDefault, 8, 8}, Alpha::kSkipped},
    {"bgrx_rows_padded_to_100_bytes", {kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little, 8, 100},
     Alpha::kSkipped},
};

class Layouts : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    simmac::reset_to_default();
    // The cases compare whole frames exactly, so the screen's content must not change on its own.
    simmac::freeze_animation(0);
  }
  testing_support::LogCapture log_;
  std::vector<Frame> frames_;
};

// A 5 x 2 screen whose point size is its pixel size, so the frame is the image unscaled.
// Its pixels are opaque but one, whose alpha is 2/3: its premultiplied colour (20, 60, 170)
// is exact.
TEST_P(Layouts, APolledFrameIsTheScreenInBgra) {
  const Layout& l = GetParam();
  const Bgra translucent{30, 90, 255, 170};
  const std::vector<Bgra> shown = {{0x10, 0x20, 0x30, 255}, {0, 0, 0, 255},  {255, 255, 255, 255}, {1, 2, 3, 255},
                                   {200, 100, 50, 255},     {9, 99, 199, 255}, translucent,         {0, 255, 0, 255},
                                   {255, 0, 0, 255},        {0, 0, 255, 255}};
  simmac::DisplayState d;
  // The display's left edge is at 1440 in global points; the record's offset_x below has to match
  // it.
  d.bounds = {1440, 0, 5, 2};
  d.modes = {{5, 2, 60.0}};
  d.image_format = l.format;
  const uint32_t id = simmac::add_display(d);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(simmac::draw_display_picture(id, 0, 0, picture_of(5, shown)));
  // Far outside the display, so that no cursor pixel is drawn over the expected picture.
  simmac::set_cursor_position(-100, -100);
  Screen_Capture::ScreenMonitor screen;
  screen.id = id;
  screen.rect_width = screen.pixel_width = 5;
  screen.rect_height = screen.pixel_height = 2;
  screen.offset_x = 1440;

  Screen_Capture::CaptureScreen(screen, 0, collect(frames_));

  // An assertion that stops the case, because the checks below index the first frame.
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].bytes_per_row % static_cast<int>(l.format.row_alignment), 0) << "the image's own rows";
  // Only index 6, the translucent pixel, depends on the layout. The opaque pixels must be the same
  // in all of them, which catches swapped channels.
  std::vector<Bgra> want = shown;
  // Premultiplied colour stays as the screen image holds it; a skipped alpha is opaque.
  if (l.alpha == Alpha::kPremultiplied) want[6] = {20, 60, 170, 170};
  // The colour isn't multiplied by the lost alpha: (30, 90, 255) stays as it is and only the alpha
  // becomes 255.
  if (l.alpha == Alpha::kSkipped) want[6] = {30, 90, 255, 255};
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(frames_[0].pixels[i], want[i]) << "pixel " << i;
  EXPECT_EQ(log_.count_containing("not readable"), 0);
}

// The cursor overlay copies the cursor's pixels with alpha above 128 unblended, so a
// premultiplied picture must be divided back to its straight colour. Alphas 170 (2/3) and
// 204 (4/5) with these colours survive premultiplying exactly.
TEST_P(Layouts, TheCursorIsDrawnWithStraightColour) {
  const Layout& l = GetParam();
  const Bgra ground{0x11, 0x22, 0x33, 0xFF};
  // In a premultiplied layout (50, 100, 255) at alpha 204 is held as (40, 80, 204), and dividing
  // by 204/255 gives the original back. The pixel (1, 2, 3) at alpha 128 would lose its colour to
  // rounding, but it is not above the threshold and so is not drawn there.
  const std::vector<Bgra> cursor = {{0x10, 0x20, 0x30, 255}, {30, 90, 255, 170}, {50, 100, 255, 204},
                                    {1, 2, 3, 128},          {0, 0, 0, 0}};
  ASSERT_TRUE(simmac::set_cursor_image(picture_of(5, cursor), {0, 0}));
  ASSERT_TRUE(simmac::set_cursor_image_format(l.format));
  // With a zero hot spot and a screen origin left at its default, the five cursor pixels cover
  // columns 2 to 6 of row 1.
  simmac::set_cursor_position(2, 1);
  Screen_Capture::ScreenMonitor screen;
  screen.id = 1;
  screen.rect_width = 8;
  screen.rect_height = 3;
  std::vector<uint8_t> image(8 * 3 * 4);
  for (size_t i = 0; i < image.size(); i += 4) std::memcpy(&image[i], &ground, 4);

  Screen_Capture::DrawCursor(screen, image.data(), 8 * 4);

  // Alphas 128 and 0 are not above the threshold, so the last two columns keep the ground.
  std::vector<Bgra> want = {cursor[0], cursor[1], cursor[2], ground, ground};
  // Without an alpha every cursor pixel is opaque, drawn with its colour as it is.
  if (l.alpha == Alpha::kSkipped)
    want = {cursor[0], {30, 90, 255, 255}, {50, 100, 255, 255}, {1, 2, 3, 255}, {0, 0, 0, 255}};
  for (int x = 0; x < 8; ++x) {
    const uint8_t* p = &image[(1 * 8 + x) * 4];
    const Bgra got{p[0], p[1], p[2], p[3]};
    // Columns 0, 1 and 7 lie outside the cursor and must still show the ground.
    const Bgra expected = x >= 2 && x < 7 ? want[x - 2] : ground;
    EXPECT_EQ(got, expected) << "column " << x;
  }
  EXPECT_EQ(log_.count_containing("not readable"), 0);
}

INSTANTIATE_TEST_SUITE_P(Readable, Layouts, ::testing::ValuesIn(kReadable),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

// A suite of its own for cases that run once and not per layout. They reuse the reset, the log and
// the frame list of Layouts, but have no parameter, so GetParam() must not be called in them.
class RefusedLayouts : public Layouts {};

// A 24-bit or 16-bit-component screen image gives no frame; the refusal is logged once,
// and again after a readable image came in between.
TEST_F(RefusedLayouts, AScreenImageThatCannotBeReadGivesNoFrameAndOneLogLine) {
  simmac::DisplayState d;
  d.bounds = {1440, 0, 4, 4};
  d.modes = {{4, 4, 60.0}};
  const uint32_t id = simmac::add_display(d);
  Screen_Capture::ScreenMonitor screen;
  screen.id = id;
  screen.rect_width = screen.rect_height = screen.pixel_width = screen.pixel_height = 4;
  screen.offset_x = 1440;
  // Without an alpha the pixel is three components of 8 bits, hence 24 bits, and the bitmap info
  // is 0.
  const std::string rgb24 =
      "screen image of display " + std::to_string(id) + " not readable: bitmap info 0x0, 24 bits per pixel, 8 bits per component";
  // Bitmap info 0x3001 is the big-endian 16-bit order (0x3000) combined with premultiplied alpha
  // last (1); four components of 16 bits make the 64.
  const std::string rgba64 = "screen image of display " + std::to_string(id) +
                             " not readable: bitmap info 0x3001, 64 bits per pixel, 16 bits per component";

  Screen_Capture::CaptureScreen(screen, 0, collect(frames_));  // readable: starts the log afresh
  ASSERT_EQ(frames_.size(), 1u);
  ASSERT_TRUE(simmac::set_display_image_format(id, {kCGImageAlphaNone, 8, 16}));
  Screen_Capture::CaptureScreen(screen, 0, collect(frames_));
  // The second refusal in a row adds neither a frame nor a log line.
  Screen_Capture::CaptureScreen(screen, 0, collect(frames_));
  EXPECT_EQ(frames_.size(), 1u);
  EXPECT_EQ(log_.count(rgb24), 1);

  // The readable capture between the two refusals allows the next one to be logged again; without
  // it this case could not tell a repeated refusal from a new one.
  ASSERT_TRUE(simmac::set_display_image_format(id, simmac::kBuiltInImageFormat));
  Screen_Capture::CaptureScreen(screen, 0, collect(frames_));
  EXPECT_EQ(frames_.size(), 2u);
  ASSERT_TRUE(simmac::set_display_image_format(id, {kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder16Big, 16, 16}));
  Screen_Capture::CaptureScreen(screen, 0, collect(frames_));
  EXPECT_EQ(frames_.size(), 2u);
  EXPECT_EQ(log_.count(rgba64), 1);
  for (const testing_support::LogLine& line : log_.lines()) {
    if (line.text.find("not readable") != std::string::npos) {
      EXPECT_EQ(line.level, spdlog::level::err);
    }
  }
}

TEST_F(RefusedLayouts, ACursorPictureThatCannotBeReadIsNotDrawnAndTheFrameStillGoesOut) {
  simmac::DisplayState d;
  d.bounds = {1440, 0, 4, 4};
  d.modes = {{4, 4, 60.0}};
  const uint32_t id = simmac::add_display(d);
  ASSERT_TRUE(simmac::fill_display_rect(id, 0, 0, 4, 4, {5, 6, 7, 255}));
  ASSERT_TRUE(simmac::set_cursor_image(picture_of(1, {{200, 200, 200, 255}}), {0, 0}));
  // The display begins at 1440, so the one-pixel cursor lands on its pixel (1, 1), which is index
  // 1 x 4 + 1 = 5 of the frame.
  simmac::set_cursor_position(1441, 1);
  Screen_Capture::ScreenMonitor screen;
  screen.id = id;
  screen.rect_width = screen.rect_height = screen.pixel_width = screen.pixel_height = 4;
  screen.offset_x = 1440;

  Screen_Capture::CaptureScreen(screen, 0, collect(frames_));  // readable: drawn
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].pixels[1 * 4 + 1], (Bgra{200, 200, 200, 255}));
  // Only the cursor's format changes; the screen image stays readable, so both captures below
  // still deliver a frame.
  ASSERT_TRUE(simmac::set_cursor_image_format({kCGImageAlphaNoneSkipLast | kCGBitmapByteOrder16Little, 16, 16}));
  Screen_Capture::CaptureScreen(screen, 0, collect(frames_));
  Screen_Capture::CaptureScreen(screen, 0, collect(frames_));
  ASSERT_EQ(frames_.size(), 3u);
  for (const Frame& f : {frames_[1], frames_[2]})
    for (const Bgra& p : f.pixels) ASSERT_EQ(p, (Bgra{5, 6, 7, 255}));
  // Two captures met the unreadable cursor but just one line is logged. 0x1005 is the
  // little-endian 16-bit order (0x1000) with a skipped last component (5).
  EXPECT_EQ(log_.count("cursor image not readable: bitmap info 0x1005, 64 bits per pixel, 16 bits per component"), 1);
}

// Layouts that no stand-in image takes, as plain data.
TEST(BgraReading, RefusesWhatIsNotEightBitComponentsInFourBytes) {
  using Screen_Capture::ImageLayout;
  struct Case {
    const char* name;
    // Unlike ImageFormat above, the third value here is the bits per pixel, not a row alignment.
    ImageLayout layout;
  };
  // Several rows have 8 bits per component and 32 per pixel, so the sizes alone would let them
  // through; they must be refused for their bitmap info. The 5-5-5 row, for example, differs from
  // a readable one only in the bits from 16 upwards.
  const Case refused[] = {
      {"float components", {kCGImageAlphaPremultipliedLast | kCGBitmapFloatComponents, 8, 32}},
      {"rgb 5-5-5", {kCGImageAlphaNoneSkipFirst | (1u << 16), 8, 32}},
      {"10-bit components", {kCGImageAlphaNoneSkipFirst | (3u << 16), 10, 32}},
      {"16-bit byte order", {kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder16Little, 8, 32}},
      {"alpha only", {kCGImageAlphaOnly, 8, 8}},
      {"no alpha in 32 bits", {kCGImageAlphaNone, 8, 32}},
      {"unknown alpha information", {9, 8, 32}},
      {"unknown byte order", {kCGImageAlphaNoneSkipFirst | 0x5000, 8, 32}},
      {"no image", {0, 0, 0}},
  };
  for (const Case& c : refused) EXPECT_FALSE(Screen_Capture::bgra_reading(c.layout).has_value()) << c.name;
  // The counterpart to the refusals: a layout whose bytes already lie as B, G, R, A but whose
  // colour is premultiplied.
  const auto bgra = Screen_Capture::bgra_reading({kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little, 8, 32});
  ASSERT_TRUE(bgra.has_value());
  // Byte order alone doesn't decide whether pixels can be taken as they are. They can when the
  // colour is wanted as stored, but not when it is wanted straight, because the premultiplied
  // colour must first be divided by its alpha.
  EXPECT_TRUE(Screen_Capture::is_bgra_already(*bgra, Screen_Capture::ColourOut::kAsStored));
  EXPECT_FALSE(Screen_Capture::is_bgra_already(*bgra, Screen_Capture::ColourOut::kStraight));
}

}  // namespace
