// The pixel layouts of the simulated machine's images: every layout a display's screen
// image or the decoded cursor picture can take, byte for byte as CoreGraphics documents
// it, and the layouts the machine refuses to produce.
#include <AppKit/AppKit.h>
#include <CoreGraphics/CoreGraphics.h>
#include <ImageIO/ImageIO.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simmac/simmac.h"

namespace {

// Two pixels: an opaque one (B 0x10, G 0x20, R 0x30) and a translucent one (B 30, G 90,
// R 255, alpha 170 = 2/3, so its premultiplied colour is exact: 20, 60, 170).
simmac::Picture two_pixels() { return {2, 1, {0x10, 0x20, 0x30, 0xFF, 30, 90, 255, 170}}; }

// One row of the table below: the format handed to the simulated machine and what the resulting
// image must look like. The pixel size is stated separately because the component size does not
// settle it: 8 bit components make 24 bit pixels without a fourth byte and 32 bit pixels with one.
// `opaque` and `translucent` each hold bits_per_pixel / 8 bytes.
struct Layout {
  std::string name;
  simmac::ImageFormat format;
  size_t bits_per_pixel;
  std::vector<uint8_t> opaque, translucent;  // the pixels' bytes in memory
  // GoogleTest finds this by argument-dependent lookup and prints the row's name in failures
  // instead of dumping the object's bytes.
  friend void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }
};

// The Copy call hands over a reference that must be released here, while the provider from the Get
// call is only borrowed. The bytes belong to `data`, so they are copied into the vector before the
// release.
std::vector<uint8_t> image_bytes(CGImageRef image, size_t* bytes_per_row) {
  CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(image));
  std::vector<uint8_t> out(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
  CFRelease(data);
  *bytes_per_row = CGImageGetBytesPerRow(image);
  return out;
}

// A failed ASSERT returns from this function only. The callers still go on to CGImageRelease,
// which accepts null.
void expect_layout(CGImageRef image, const Layout& l) {
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(CGImageGetBitmapInfo(image), l.format.bitmap_info);
  // The alpha kind is the low bits of the bitmap info, so masking the requested value gives the
  // expected answer.
  EXPECT_EQ(CGImageGetAlphaInfo(image), l.format.bitmap_info & kCGBitmapAlphaInfoMask);
  EXPECT_EQ(CGImageGetBitsPerComponent(image), l.format.bits_per_component);
  EXPECT_EQ(CGImageGetBitsPerPixel(image), l.bits_per_pixel);
  EXPECT_EQ(CGImageGetWidth(image), 2u);
  size_t row = 0;
  const std::vector<uint8_t> bytes = image_bytes(image, &row);
  const size_t pixel = l.bits_per_pixel / 8;
  // Rows may be padded. Two 32 bit pixels take 8 bytes, so with an alignment of 64 the row has at
  // least 64 bytes, and the loop at the end requires those after the first 8 to be zero.
  EXPECT_EQ(row % l.format.row_alignment, 0u);
  EXPECT_GE(row, 2 * pixel);
  // The picture is one pixel high, so the whole data is exactly one row.
  ASSERT_EQ(bytes.size(), row);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + pixel), l.opaque);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + pixel, bytes.begin() + 2 * pixel), l.translucent);
  for (size_t i = 2 * pixel; i < row; ++i) ASSERT_EQ(bytes[i], 0) << "padding at " << i;
}

class ImageLayouts : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};

TEST_P(ImageLayouts, AScreenImageHasTheDisplaysLayout) {
  const Layout& l = GetParam();
  simmac::DisplayState d;
  // Bounds and mode are both 2 x 1, so one point is one pixel and the picture drawn below covers
  // the whole screen, leaving no background in the captured image.
  d.bounds = {1440, 0, 2, 1};
  d.modes = {{2, 1, 60.0}};
  d.image_format = l.format;
  const uint32_t id = simmac::add_display(d);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(simmac::draw_display_picture(id, 0, 0, two_pixels()));
  CGImageRef image = CGDisplayCreateImage(id);
  expect_layout(image, l);
  CGImageRelease(image);
}

TEST_P(ImageLayouts, TheCursorPictureDecodesInTheChosenLayout) {
  const Layout& l = GetParam();
  // Picture and format are both set before the cursor is fetched. The picture then travels as TIFF
  // data through ImageIO, so the layout is checked on the decoded image.
  ASSERT_TRUE(simmac::set_cursor_image(two_pixels(), {0, 0}));
  ASSERT_TRUE(simmac::set_cursor_image_format(l.format));
  std::shared_ptr<NSCursor> cursor = NSCursor::currentSystemCursor();
  ASSERT_NE(cursor, nullptr);
  CGImageSourceRef source = CGImageSourceCreateWithData(cursor->image()->TIFFRepresentation(), nullptr);
  ASSERT_NE(source, nullptr);
  CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
  // The image came from a Create call and holds its own reference, so the source can go first.
  CFRelease(source);
  expect_layout(image, l);
  CGImageRelease(image);
}

using simmac::ImageFormat;
// A 32 bit little-endian order reverses the four components in memory: alpha first, then R, G, B,
// is stored as B, G, R, alpha. Premultiplied rows expect the scaled colour, for example G = 90 *
// 170 / 255 = 60; the others keep 90, and skipped alpha is stored as 0. With 16 bit components,
// each 8 bit value fills both bytes (0x30 becomes 0x30 0x30), so the two byte orders look alike
// within a component. The names become test name suffixes, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, ImageLayouts,
    ::testing::Values(
        Layout{"skip_first_32_little", {kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little, 8, 64}, 32,
               {0x10, 0x20, 0x30, 0x00}, {30, 90, 255, 0x00}},
        Layout{"premultiplied_first_32_little", {kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little, 8, 16},
               32, {0x10, 0x20, 0x30, 0xFF}, {20, 60, 170, 170}},
        Layout{"first_32_little", {kCGImageAlphaFirst | kCGBitmapByteOrder32Little, 8, 16}, 32,
               {0x10, 0x20, 0x30, 0xFF}, {30, 90, 255, 170}},
        Layout{"premultiplied_first_32_big", {kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Big, 8, 64}, 32,
               {0xFF, 0x30, 0x20, 0x10}, {170, 170, 60, 20}},
        Layout{"skip_first_default", {kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrderDefault, 8, 16}, 32,
               {0x00, 0x30, 0x20, 0x10}, {0x00, 255, 90, 30}},
        Layout{"premultiplied_last_default", {kCGImageAlphaPremultipliedLast | kCGBitmapByteOrderDefault, 8, 16}, 32,
               {0x30, 0x20, 0x10, 0xFF}, {170, 60, 20, 170}},
        Layout{"last_32_big", {kCGImageAlphaLast | kCGBitmapByteOrder32Big, 8, 16}, 32, {0x30, 0x20, 0x10, 0xFF},
               {255, 90, 30, 170}},
        Layout{"last_32_little", {kCGImageAlphaLast | kCGBitmapByteOrder32Little, 8, 16}, 32,
               {0xFF, 0x10, 0x20, 0x30}, {170, 30, 90, 255}},
        Layout{"premultiplied_last_32_little", {kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Little, 8, 16},
               32, {0xFF, 0x10, 0x20, 0x30}, {170, 20, 60, 170}},
        Layout{"skip_last_32_little", {kCGImageAlphaNoneSkipLast | kCGBitmapByteOrder32Little, 8, 16}, 32,
               {0x00, 0x10, 0x20, 0x30}, {0x00, 30, 90, 255}},
        Layout{"skip_last_default", {kCGImageAlphaNoneSkipLast | kCGBitmapByteOrderDefault, 8, 8}, 32,
               {0x30, 0x20, 0x10, 0x00}, {255, 90, 30, 0x00}},
        Layout{"rows_of_100_bytes", {kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little, 8, 100}, 32,
               {0x10, 0x20, 0x30, 0x00}, {30, 90, 255, 0x00}},
        Layout{"rgb_24_bits", {kCGImageAlphaNone, 8, 16}, 24, {0x30, 0x20, 0x10}, {255, 90, 30}},
        Layout{"rgba_16_bits_big", {kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder16Big, 16, 16}, 64,
               {0x30, 0x30, 0x20, 0x20, 0x10, 0x10, 0xFF, 0xFF}, {170, 170, 60, 60, 20, 20, 170, 170}},
        Layout{"rgbx_16_bits_little", {kCGImageAlphaNoneSkipLast | kCGBitmapByteOrder16Little, 16, 16}, 64,
               {0x30, 0x30, 0x20, 0x20, 0x10, 0x10, 0x00, 0x00}, {255, 255, 90, 90, 30, 30, 0x00, 0x00}}),
    [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

TEST(ImageLayoutDefaults, BuiltInVirtualAndCursorLayoutsDiffer) {
  simmac::reset_to_default();
  CGImageRef built_in = CGDisplayCreateImage(1);
  ASSERT_NE(built_in, nullptr);
  EXPECT_EQ(CGImageGetBitmapInfo(built_in), kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little);
  // 2880 pixels of 4 bytes make 11520 bytes, so the built-in display's rows carry no padding.
  EXPECT_EQ(CGImageGetBytesPerRow(built_in), 2880u * 4u);
  CGImageRelease(built_in);
  EXPECT_EQ(simmac::kVirtualImageFormat.bitmap_info, kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Big);
  // A null image is answered with zero values instead of a crash; kCGImageAlphaNone is itself 0.
  EXPECT_EQ(CGImageGetBitmapInfo(nullptr), 0u);
  EXPECT_EQ(CGImageGetAlphaInfo(nullptr), kCGImageAlphaNone);
  EXPECT_EQ(CGImageGetBitsPerPixel(nullptr), 0u);
}

TEST(ImageLayoutRefusals, LayoutsTheMachineCannotProduceAreRefused) {
  simmac::reset_to_default();
  // Each entry strays in one respect from a layout accepted above: the alpha kind, a byte order
  // that does not fit the pixel or component size, float components, a row alignment of 0, a
  // packed pixel format, or 10 bit components.
  const ImageFormat refused[] = {
      {kCGImageAlphaOnly, 8, 16},
      {kCGImageAlphaNone | kCGBitmapByteOrder32Little, 8, 16},
      {kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder16Little, 8, 16},
      {kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little, 16, 16},
      {kCGImageAlphaPremultipliedLast | kCGBitmapFloatComponents, 8, 16},
      {kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little, 8, 0},
      {kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little | (1u << 16), 8, 16},  // RGB 5-5-5
      {kCGImageAlphaNoneSkipFirst, 10, 16},
  };
  // The query and all three ways of setting a format must agree, so that no path lets in a layout
  // the others refuse.
  for (const ImageFormat& f : refused) {
    SCOPED_TRACE(f.bitmap_info);
    EXPECT_FALSE(simmac::image_format_supported(f));
    EXPECT_FALSE(simmac::set_display_image_format(1, f));
    EXPECT_FALSE(simmac::set_cursor_image_format(f));
    simmac::DisplayState d;
    d.image_format = f;
    EXPECT_EQ(simmac::add_display(d), 0u);
  }
  // The failed attempts must not have changed display 1. The format in the next check is a
  // supported one, so there it is the unknown id that causes the refusal.
  EXPECT_EQ(simmac::find_display(1)->image_format, simmac::kBuiltInImageFormat);
  EXPECT_FALSE(simmac::set_display_image_format(4242, simmac::kBuiltInImageFormat));
}

}  // namespace
