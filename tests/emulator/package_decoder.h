// The adapter's decoder of picture packages from bulk endpoint 0x04. A package is either a
// baseline JPEG of the whole output (restart marker after every MCU, zero-padded to a
// multiple of 4 bytes) or a block package: an 8-byte header with the rectangle, its pixels
// as UYVY and an 8-byte trailer. Pure functions: bytes in, pixels or a reason out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "picture.h"

namespace emu {

enum class PackageKind { Jpeg, Block, Unknown };

const char* to_string(PackageKind kind);

// What the adapter knows when a package arrives.
struct PackageContext {
  int output_width = 0;   // from the latest video-output function
  int output_height = 0;
  bool jpeg_chip = false;  // the chip decodes JPEG; also selects the block markers
};

struct DecodedPackage {
  PackageKind kind = PackageKind::Unknown;
  Rect rect;                  // where the pixels go in the output picture
  std::vector<uint8_t> bgra;  // rect.w * rect.h pixels, B G R A, when ok()
  std::string error;          // why the package violates its format; empty when it does not
  // JPEG only: the restart interval in MCUs and the luma sampling (2x1 is 4:2:2).
  int restart_interval = 0;
  int luma_h_sampling = 0;
  int luma_v_sampling = 0;
  bool ok() const { return error.empty(); }
};

DecodedPackage decode_package(std::span<const uint8_t> package, const PackageContext& ctx);

// The full-range colour of one UYVY sample, inverted: Y = (14 B + 75 G + 38 R) >> 7,
// U = ((127 B - 84 G - 43 R) >> 8) + 128, V = ((127 R - 106 G - 21 B) >> 8) + 128.
// Returns B, G, R.
std::array<uint8_t, 3> yuv_to_bgr(int y, int u, int v);

}  // namespace emu
