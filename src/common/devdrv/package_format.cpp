/*
 * Lays out block packages in a caller's buffer and pads JPEG packages. build_block_package checks
 * the rectangle, takes the size from block_package_length, converts the pixels behind the space
 * left for the header, and then has display_block_package frame them. No state is kept between
 * calls.
 */
#include "common/devdrv/package_format.h"

#include <cstring>

#include "common/devdrv/uyvy_convert.h"

namespace devdrv {

int64_t block_package_length(int32_t width, int32_t height) {
  // Widened before multiplying: two INT32_MAX sizes give just under 2^63, and the 16 extra bytes
  // still fit.
  const int64_t w = width > 0 ? width : 0;
  const int64_t h = height > 0 ? height : 0;
  return w * h * 2 + kBlockHeaderSize + kBlockTrailerSize;
}

bool display_block_package(uint8_t* package, int32_t length, const Screen_Capture::ImageRect& rect,
                           bool jpeg_support) {
  if (package == nullptr || length < kBlockHeaderSize + kBlockTrailerSize) return false;
  // The 12-bit cut keeps a field out of its neighbour's half of a shared byte; 4096 becomes 0. For
  // example, x = 1920 (0x780) and y = 1080 (0x438) give bytes 0x78, 0x04, 0x38.
  const uint16_t x = static_cast<uint16_t>(rect.left) & 0x0FFF;
  const uint16_t y = static_cast<uint16_t>(rect.top) & 0x0FFF;
  const uint16_t w = static_cast<uint16_t>(Screen_Capture::Width(rect)) & 0x0FFF;
  const uint16_t h = static_cast<uint16_t>(Screen_Capture::Height(rect)) & 0x0FFF;
  package[0] = 0xFF;
  package[1] = jpeg_support ? 0x02 : 0x00;
  package[2] = static_cast<uint8_t>(x >> 4);
  package[3] = static_cast<uint8_t>(((x & 0x0F) << 4) | (y >> 8));
  package[4] = static_cast<uint8_t>(y & 0xFF);
  package[5] = static_cast<uint8_t>(w >> 4);
  package[6] = static_cast<uint8_t>(((w & 0x0F) << 4) | (h >> 8));
  package[7] = static_cast<uint8_t>(h & 0xFF);
  uint8_t* trailer = package + length - kBlockTrailerSize;
  std::memset(trailer, 0, kBlockTrailerSize);
  trailer[0] = 0xFF;
  trailer[1] = jpeg_support ? 0xC2 : 0xC0;
  return true;
}

int64_t build_block_package(const uint8_t* picture, int32_t stride,
                            const Screen_Capture::ImageRect& rect, bool jpeg_support,
                            uint8_t* package, size_t capacity) {
  const int32_t w = Screen_Capture::Width(rect);
  const int32_t h = Screen_Capture::Height(rect);
  if (picture == nullptr || package == nullptr || w <= 0 || h <= 0 || rect.left < 0 ||
      rect.top < 0 || static_cast<int64_t>(stride) < static_cast<int64_t>(rect.right) * 4) {
    return -1;
  }
  const int64_t length = block_package_length(w, h);
  // An odd last pixel of a row gives 4 bytes (U, Y, V, 0), 2 more than w * 2: the next row,
  // or for the last row the trailer written after it, covers them, so nothing lands past
  // the package.
  if (length > INT32_MAX || static_cast<uint64_t>(length) > capacity) return -1;
  const uint8_t* p = picture + static_cast<size_t>(rect.top) * static_cast<size_t>(stride) +
                     static_cast<size_t>(rect.left) * 4;
  // The INT32_MAX check above also keeps w * 2 within int32_t.
  if (ARGBToUYVY(p, stride, package + kBlockHeaderSize, w * 2, w, h) != 0) return -1;
  // The result can be ignored: package is not null and length is at least 18 here.
  display_block_package(package, static_cast<int32_t>(length), rect, jpeg_support);
  return length;
}

// Size 5 gets zeros at 5, 6 and 7 and returns 8; sizes 0 and 8 write nothing.
size_t pad_to_multiple_of_4(uint8_t* data, size_t size) {
  while (size % 4 != 0) data[size++] = 0;
  return size;
}

}  // namespace devdrv
