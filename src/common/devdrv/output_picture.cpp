/*
 * Places a stored frame in the output picture and carries rectangles between frame and output
 * coordinates. Composition returns the frame itself when it already matches the output and no turn
 * is asked for; otherwise it builds the picture in the caller's work buffer. The rectangle
 * functions apply the same scale, centring offset and turn, so a changed area lands where
 * composition puts its pixels. Nothing is kept between calls: FrameGeometry carries the sizes, and
 * the functions that take one check it before dividing by them.
 */
#include "common/devdrv/output_picture.h"

#include <libyuv.h>

#include <algorithm>
#include <cstring>

namespace devdrv {

namespace {

using Screen_Capture::ImageRect;

// Largest size of any of the three: above every output the adapters have (3840 x 2160), and
// small enough that every product below stays far inside int64 and every result inside int32.
constexpr int32_t kMaxSide = 8192;

inline int32_t round_down(int32_t v, int32_t m) { return v / m * m; }  // v >= 0
// A multiple of m stays as it is: with m = 4, 8 gives 8 and 9 gives 12.
inline int32_t round_up(int32_t v, int32_t m) { return (v + m - 1) / m * m; }

// Copying through memcpy puts no alignment demand on p; store_pixel writes the same four bytes
// back, so channel order survives.
inline uint32_t load_pixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store_pixel(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

// The input has no size relation to the image, so a frame may be scaled up or down.
bool FrameGeometry::valid() const {
  const auto in_range = [](int32_t v) { return v > 0 && v <= kMaxSide; };
  return in_range(input_width) && in_range(input_height) && in_range(image_width) &&
         in_range(image_height) && in_range(output_width) && in_range(output_height) &&
         image_width <= output_width && image_height <= output_height;
}

// Example: input width 1920, image and output width 1280, columns 101 to 203. Left is 101 * 1280 /
// 1920 = 67, then 64 on the grid of 4; right is 135.3 rounded up to 136, already on the grid.
ImageRect map_change_rect(const FrameGeometry& g, const ImageRect& input_rect) {
  if (!g.valid()) return ImageRect();
  const int64_t l = std::clamp<int64_t>(input_rect.left, 0, g.input_width);
  const int64_t t = std::clamp<int64_t>(input_rect.top, 0, g.input_height);
  const int64_t r = std::clamp<int64_t>(input_rect.right, 0, g.input_width);
  const int64_t b = std::clamp<int64_t>(input_rect.bottom, 0, g.input_height);
  // A rectangle wholly outside the frame has both edges clamped to the same border and ends here.
  if (l >= r || t >= b) return ImageRect();
  // Left and top scale down, right and bottom up, so the output rectangle covers every output
  // pixel that an input pixel of the rectangle contributes to.
  const int32_t left = g.dx() + static_cast<int32_t>(l * g.image_width / g.input_width);
  const int32_t top = g.dy() + static_cast<int32_t>(t * g.image_height / g.input_height);
  const int32_t right =
      g.dx() + static_cast<int32_t>((r * g.image_width + g.input_width - 1) / g.input_width);
  const int32_t bottom =
      g.dy() + static_cast<int32_t>((b * g.image_height + g.input_height - 1) / g.input_height);
  // UYVY pairs and the adapter's block positions want x on 4 and y on 2.
  return ImageRect(round_down(left, 4), round_down(top, 2),
                   std::min(round_up(right, 4), g.output_width),
                   std::min(round_up(bottom, 2), g.output_height));
}

// Right and bottom are exclusive, so the old right edge becomes the new left without a correction
// of one. In a 1920 wide output, columns 64 to 136 become 1784 to 1856.
ImageRect rotate_rect180(const ImageRect& rect, int32_t output_width, int32_t output_height) {
  return ImageRect(output_width - rect.right, output_height - rect.bottom,
                   output_width - rect.left, output_height - rect.top);
}

ImageRect package_rect(const FrameGeometry& geometry, const ImageRect& input_rect,
                       uint32_t frame_count, bool rotated) {
  if (!geometry.valid()) return ImageRect();
  // The whole output turns into itself, so this needs no rotation.
  if (frame_count < 2) return ImageRect(0, 0, geometry.output_width, geometry.output_height);
  const ImageRect mapped = map_change_rect(geometry, input_rect);
  // An empty result must skip the turn, which would move its zero corners to the output's far
  // corner and break the all-zero form of empty.
  if (!rotated || mapped == ImageRect()) return mapped;
  return rotate_rect180(mapped, geometry.output_width, geometry.output_height);
}

// Blocks take two bytes per pixel. For a 64 x 100 rectangle and 5100 bytes, 5084 remain for
// 128-byte rows: 39 fit, cut to 38.
ImageRect block_rows_that_fit(const ImageRect& rect, size_t capacity) {
  const int64_t w = Screen_Capture::Width(rect);
  const int64_t h = Screen_Capture::Height(rect);
  if (w <= 0 || h <= 0) return ImageRect();
  // Signed arithmetic lets a capacity below 16 go negative instead of wrapping to a huge size.
  const int64_t room = static_cast<int64_t>(capacity) - 16;  // header and trailer
  if (room >= w * h * 2) return rect;
  const int64_t rows = room > 0 ? room / (w * 2) / 2 * 2 : 0;
  if (rows < 2) return ImageRect();
  return ImageRect(rect.left, rect.top, rect.right, rect.top + static_cast<int32_t>(rows));
}

// Rounds outwards so that mapping the result forward again loses nothing. With input width 1920
// and image width 1280, image columns 67 to 136 give input columns 100 to 204, which
// map_change_rect turns into 64 to 136.
ImageRect input_rect_covering(const FrameGeometry& g, const ImageRect& output_rect) {
  if (!g.valid()) return ImageRect();
  // Image pixels, relative to the image's corner.
  const int64_t l = std::clamp<int64_t>(int64_t{output_rect.left} - g.dx(), 0, g.image_width);
  const int64_t t = std::clamp<int64_t>(int64_t{output_rect.top} - g.dy(), 0, g.image_height);
  const int64_t r = std::clamp<int64_t>(int64_t{output_rect.right} - g.dx(), 0, g.image_width);
  const int64_t b = std::clamp<int64_t>(int64_t{output_rect.bottom} - g.dy(), 0, g.image_height);
  if (l >= r || t >= b) return ImageRect();
  return ImageRect(static_cast<int32_t>(l * g.input_width / g.image_width),
                   static_cast<int32_t>(t * g.input_height / g.image_height),
                   static_cast<int32_t>((r * g.input_width + g.image_width - 1) / g.image_width),
                   static_cast<int32_t>((b * g.input_height + g.image_height - 1) / g.image_height));
}

// The result is not clipped: a right edge of 1366 becomes 1376.
ImageRect align_to_mcu_grid(const ImageRect& rect) {
  return ImageRect(round_down(rect.left, 16), round_down(rect.top, 8), round_up(rect.right, 16),
                   round_up(rect.bottom, 8));
}

bool wants_partial_jpeg_update(const ImageRect& mcu_rect, int32_t output_width,
                               int32_t output_height) {
  if (output_width <= 0 || output_height <= 0 || output_width % 16 != 0) return false;
  const int64_t w = Screen_Capture::Width(mcu_rect);
  const int64_t h = Screen_Capture::Height(mcu_rect);
  if (w <= 0 || h <= 0) return false;
  // Doubling the area avoids a rounded half; exactly half, such as 960 x 1080 of 1920 x 1080,
  // gives false.
  return 2 * w * h < static_cast<int64_t>(output_width) * output_height;
}

// Reversing the order of all pixels reverses rows and columns at once, which is the half turn.
void rotate180_rgba(uint8_t* pixels, int32_t width, int32_t height) {
  if (pixels == nullptr || width <= 0 || height <= 0) return;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  uint8_t* lo = pixels;
  uint8_t* hi = pixels + (n - 1) * 4;
  for (size_t i = 0; i < n / 2; ++i, lo += 4, hi -= 4) {
    const uint32_t a = load_pixel(lo);
    store_pixel(lo, load_pixel(hi));
    store_pixel(hi, a);
  }
}

void rotate180_rgba_diff(const uint8_t* source, uint8_t* destination, int32_t width,
                         int32_t height) {
  if (source == nullptr || destination == nullptr || width <= 0 || height <= 0) return;
  // The copy loop below would overwrite source pixels before reading them if both pointers were
  // equal.
  if (source == destination) {
    rotate180_rgba(destination, width, height);
    return;
  }
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  uint8_t* out = destination + (n - 1) * 4;
  for (size_t i = 0; i < n; ++i, source += 4, out -= 4) store_pixel(out, load_pixel(source));
}

bool compose_output_picture(const uint8_t* frame, const FrameGeometry& g, bool rotated,
                            uint8_t* work_buffer, size_t work_size, OutputPicture* picture) {
  if (frame == nullptr || picture == nullptr || !g.valid()) return false;
  const size_t out_stride = static_cast<size_t>(g.output_width) * 4;
  const size_t out_bytes = out_stride * static_cast<size_t>(g.output_height);
  const bool same_input_image = g.input_width == g.image_width && g.input_height == g.image_height;
  const bool whole_output = same_input_image && g.image_width == g.output_width &&
                            g.image_height == g.output_height;
  // The result borrows the caller's frame, so the frame must stay unchanged while the picture is
  // in use. The work buffer is not looked at and may be null here.
  if (whole_output && !rotated) {
    *picture = OutputPicture{frame, g.input_width * 4, false};
    return true;
  }
  // The JPEG encoder reads the work buffer in whole 8-row MCU rows.
  const size_t mcu_bytes = out_stride * static_cast<size_t>(jpeg_frame_rows(g.output_height));
  if (work_buffer == nullptr || work_size < mcu_bytes) return false;

  // Every output pixel gets overwritten, so no clearing is needed first.
  if (whole_output) {
    rotate180_rgba_diff(frame, work_buffer, g.output_width, g.output_height);
    *picture = OutputPicture{work_buffer, g.output_width * 4, true};
    return true;
  }

  // Must precede the copy or scale: it blackens the borders and removes what an earlier picture
  // left there.
  std::memset(work_buffer, 0, out_bytes);
  uint8_t* origin = work_buffer + static_cast<size_t>(g.dy()) * out_stride +
                    static_cast<size_t>(g.dx()) * 4;
  const size_t in_stride = static_cast<size_t>(g.input_width) * 4;
  if (same_input_image) {
    // Frame rows are packed at in_stride but land out_stride apart, so one block copy would shear
    // the picture when the widths differ.
    for (int32_t y = 0; y < g.input_height; ++y) {
      std::memcpy(origin + static_cast<size_t>(y) * out_stride, frame + y * in_stride, in_stride);
    }
  } else if (libyuv::ARGBScale(frame, g.input_width * 4, g.input_width, g.input_height, origin,
                               g.output_width * 4, g.image_width, g.image_height,
                               libyuv::kFilterBox) != 0) {
    // The work buffer has already been cleared by now, while *picture keeps its old value.
    return false;
  }
  // Turns the whole output, borders included, to match rotate_rect180. With an odd border total
  // the image shifts by one: 5 spare columns put it at 2 before the turn and 3 after.
  if (rotated) rotate180_rgba(work_buffer, g.output_width, g.output_height);
  *picture = OutputPicture{work_buffer, g.output_width * 4, true};
  return true;
}

}  // namespace devdrv
