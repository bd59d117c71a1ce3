// What an emulated monitor shows: 32-bit pixels in byte order B, G, R, A, rows packed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;  // width * height * 4 bytes

  Picture() = default;
  Picture(int w, int h) { reset(w, h); }
  // Black (all bytes zero, alpha included) at the new size.
  void reset(int w, int h);
  const uint8_t* pixel(int x, int y) const { return &bgra[(size_t(y) * width + x) * 4]; }
  uint8_t* pixel(int x, int y) { return &bgra[(size_t(y) * width + x) * 4]; }
  // Copies `pixels` (r.w * r.h, rows packed) to `r`; the part outside the picture is cut.
  void draw(const Rect& r, const std::vector<uint8_t>& pixels);
  // Writes the picture as an 8-bit RGB PNG file; false when it cannot be written.
  bool write_png(const std::string& path) const;
};

}  // namespace emu
