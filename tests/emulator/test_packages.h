// Packages built on the test's side, from the package formats, to feed the emulator: a
// libjpeg encoder and the forward full-range UYVY conversion. They are the oracles of the
// emulator's decoder, so they share no code with it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "picture.h"

namespace emu_test {

// A deterministic picture with smooth gradients and a few hard edges.
emu::Picture test_picture(int width, int height, int seed = 0);

struct JpegOptions {
  int quality = 95;
  int restart_interval = 1;  // MCUs; 0: no restart markers
  bool subsample_422 = true;  // else 4:4:4
  bool progressive = false;
  int extra_rows = 0;        // rows of black below the picture (to fill the last MCU row)
  bool pad_to_4 = true;      // zero bytes up to a multiple of 4
};

std::vector<uint8_t> encode_jpeg(const emu::Picture& picture, const JpegOptions& options = {});

// Y, U, V of a pixel pair by the full-range formula (rounded pair averages for U and V).
std::array<uint8_t, 4> uyvy_pair(const uint8_t* left_bgra, const uint8_t* right_bgra);

// A block package of rectangle `r` of `source`: header, UYVY rows, trailer.
std::vector<uint8_t> block_package(const emu::Picture& source, const emu::Rect& r, bool jpeg_chip);

// Reads an 8-bit PNG file into B, G, R, A pixels; an empty picture when it cannot.
emu::Picture read_png(const std::string& path);

// The largest difference of one colour byte between two pictures of the same size inside
// `r`, and their mean difference there.
struct Difference {
  int max = 0;
  double mean = 0;
};
Difference compare(const emu::Picture& a, const emu::Picture& b, const emu::Rect& r);

}  // namespace emu_test
