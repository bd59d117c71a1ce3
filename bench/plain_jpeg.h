// Anchors and timing helpers shared by the benchmarks: a plain libjpeg compress with the
// adapter's JPEG settings, written here without the adapter's encoder, and the medians the
// paired benchmarks report.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace bench {

// Memory destination on a preallocated buffer; 4:2:2 (luma 2 x 1), fast integer DCT, one MCU
// per restart interval, default Huffman tables, B, G, R, A input with rows packed. The
// compressor is created once and reused, as the adapter's encoder is.
struct PlainCompressor {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  int width, height, quality;
  PlainCompressor(int w, int h, int q) : width(w), height(h), quality(q) {
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
  }
  ~PlainCompressor() { jpeg_destroy_compress(&cinfo); }
  PlainCompressor(const PlainCompressor&) = delete;
  PlainCompressor& operator=(const PlainCompressor&) = delete;

  size_t compress(const uint8_t* src, uint8_t* dst, size_t capacity) {
    unsigned char* out = dst;
    unsigned long size = capacity;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.dct_method = JDCT_IFAST;
    cinfo.restart_interval = 1;
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    JSAMPROW rows[16];
    while (cinfo.next_scanline < cinfo.image_height) {
      const JDIMENSION n = std::min<JDIMENSION>(16, cinfo.image_height - cinfo.next_scanline);
      for (JDIMENSION r = 0; r < n; ++r) {
        rows[r] = const_cast<JSAMPROW>(src + static_cast<size_t>(cinfo.next_scanline + r) * width * 4);
      }
      jpeg_write_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_compress(&cinfo);
    if (out != dst) std::free(out);  // libjpeg grew the buffer: counted, not kept
    return size;
  }
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
double time_us(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

}  // namespace bench
