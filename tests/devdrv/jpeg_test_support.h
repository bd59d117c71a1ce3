// Oracles for the JPEG tests, independent of the encoder under test: libjpeg's decompressor,
// a walk over the entropy-coded data for restart markers, PSNR, and fixed-seed pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jpeg_test {

struct DecodedJpeg {
  bool ok = false;
  std::string error;
  int width = 0, height = 0, components = 0;
  int h_samp[3] = {}, v_samp[3] = {};  // per component, as the frame header gives them
  unsigned restart_interval = 0;       // MCUs, from the DRI segment
  bool jfif = false;                   // an APP0 JFIF marker was seen
  bool baseline = false;               // SOF0: baseline sequential, Huffman
  std::vector<uint8_t> bgra;           // width * height * 4, B, G, R, A (A = 255)
};
// Decodes with libjpeg into B, G, R, A. Never exits the process on a bad stream.
DecodedJpeg decode(const uint8_t* data, size_t size);

struct RestartWalk {
  bool ok = false;        // SOS found, markers in order (D0..D7 cycling), EOI at the end
  std::string error;
  int restart_markers = 0;
  size_t eoi_end = 0;     // offset just past the EOI marker
};
// Walks from the start-of-scan segment through the entropy-coded data: every 0xFF there is
// either a stuffed 0xFF 0x00, an RST marker (checked to run D0, D1, ..., D7, D0, ...) or the
// final EOI.
RestartWalk walk_restart_markers(const uint8_t* data, size_t size);

// The same settings as the adapter's encoder, on a fresh plain libjpeg compressor with its
// memory destination: fast integer DCT, one MCU per restart interval, default Huffman tables,
// 4:2:2 (luma 2 x 1) or 4:4:4. Empty on a libjpeg error.
std::vector<uint8_t> reference_encode(const uint8_t* bgra, int width, int pitch, int height,
                                      int quality, bool subsample_422);

// PSNR in dB over the B, G, R bytes of two width x height pictures (rows packed, 4 bytes a
// pixel); a large value when they are equal.
double psnr_bgr(const uint8_t* a, const uint8_t* b, int width, int height);

// width x height B, G, R, A pixels of uniform noise from a fixed seed.
std::vector<uint8_t> noise_picture(int width, int height, uint32_t seed);
// A picture with smooth gradients, flat areas and a few hard edges, like a desktop.
std::vector<uint8_t> desktop_picture(int width, int height);

}  // namespace jpeg_test
