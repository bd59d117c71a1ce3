/*
 * Makes pictures and packages for the tests, and measures how closely two pictures agree. Pixels
 * are four bytes in B, G, R, A order throughout, so libjpeg and libpng are both told to use that
 * layout. A source picture goes either whole through the JPEG encoder or, pair by pair, through
 * the UYVY conversion into a block package.
 */
#include "test_packages.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>

namespace emu_test {

emu::Picture test_picture(int width, int height, int seed) {
  emu::Picture p(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.pixel(x, y);
      // The max keeps a picture one pixel wide from dividing by zero. At width 5 the columns give
      // 0, 63, 127, 191 and 255.
      px[0] = uint8_t((x * 255) / std::max(width - 1, 1));             // blue rises to the right
      px[1] = uint8_t((y * 255) / std::max(height - 1, 1));            // green rises downwards
      px[2] = uint8_t(128 + 100 * std::sin((x + y + seed) / 9.0));      // red waves
      px[3] = 0xFF;
    }
  }
  return p;
}

std::vector<uint8_t> encode_jpeg(const emu::Picture& pic, const JpegOptions& o) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from null makes libjpeg allocate and grow the buffer itself, so it must be released
  // with free after the copy.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(pic.width);
  c.image_height = JDIMENSION(pic.height + o.extra_rows);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  c.dct_method = JDCT_IFAST;
  c.restart_interval = JDIMENSION(o.restart_interval);
  // The defaults sample luma 2x2, which would give 4:2:0, so both factors are set; chroma stays
  // 1x1.
  c.comp_info[0].h_samp_factor = o.subsample_422 ? 2 : 1;
  c.comp_info[0].v_samp_factor = 1;
  if (o.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> black(size_t(pic.width) * 4, 0);
  while (c.next_scanline < c.image_height) {
    const int y = int(c.next_scanline);
    JSAMPROW row = const_cast<uint8_t*>(y < pic.height ? pic.pixel(0, y) : black.data());
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> jpeg(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  // Rounds up: 1021 bytes become 1024, while 1024 stay as they are.
  if (o.pad_to_4) jpeg.resize((jpeg.size() + 3) / 4 * 4, 0);
  return jpeg;
}

std::array<uint8_t, 4> uyvy_pair(const uint8_t* l, const uint8_t* r) {
  auto y = [](const uint8_t* p) { return uint8_t((14 * p[0] + 75 * p[1] + 38 * p[2]) >> 7); };
  const int b = (l[0] + r[0] + 1) >> 1, g = (l[1] + r[1] + 1) >> 1, red = (l[2] + r[2] + 1) >> 1;
  // The weights sum to zero, so grey gives 128. Pure blue gives (32385 >> 8) + 128 = 254 and pure
  // yellow 1, so U and V need no clamping.
  const int u = ((127 * b - 84 * g - 43 * red) >> 8) + 128;  // arithmetic shift
  const int v = ((127 * red - 106 * g - 21 * b) >> 8) + 128;
  return {uint8_t(u), y(l), uint8_t(v), y(r)};
}

std::vector<uint8_t> block_package(const emu::Picture& src, const emu::Rect& r, bool jpeg_chip) {
  // Position and size are pairs of 12-bit numbers, each pair in three bytes: x 0x123 and y 0x045
  // become 12 30 45.
  std::vector<uint8_t> p = {0xFF, uint8_t(jpeg_chip ? 0x02 : 0x00),
                            uint8_t(r.x >> 4), uint8_t((r.x & 0x0F) << 4 | (r.y >> 8 & 0x0F)), uint8_t(r.y),
                            uint8_t(r.w >> 4), uint8_t((r.w & 0x0F) << 4 | (r.h >> 8 & 0x0F)), uint8_t(r.h)};
  for (int y = r.y; y < r.y + r.h; ++y) {
    // The width must be even: each step reads two pixels.
    for (int x = r.x; x < r.x + r.w; x += 2) {
      auto q = uyvy_pair(src.pixel(x, y), src.pixel(x + 1, y));
      p.insert(p.end(), q.begin(), q.end());
    }
  }
  p.insert(p.end(), {0xFF, uint8_t(jpeg_chip ? 0xC2 : 0xC0), 0, 0, 0, 0, 0, 0});
  return p;
}

emu::Picture read_png(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_BGRA;
  emu::Picture p(int(image.width), int(image.height));
  // A row stride of 0 means rows packed without gaps.
  if (!png_image_finish_read(&image, nullptr, p.bgra.data(), 0, nullptr)) return {};
  return p;
}

Difference compare(const emu::Picture& a, const emu::Picture& b, const emu::Rect& r) {
  Difference d;
  long sum = 0, n = 0;
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) {
      // Alpha is not compared.
      for (int k = 0; k < 3; ++k) {
        const int e = std::abs(int(a.pixel(x, y)[k]) - int(b.pixel(x, y)[k]));
        d.max = std::max(d.max, e);
        sum += e;
        ++n;
      }
    }
  }
  d.mean = n ? double(sum) / double(n) : 0;
  return d;
}

}  // namespace emu_test
