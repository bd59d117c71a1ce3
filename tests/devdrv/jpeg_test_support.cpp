/*
 * Wraps libjpeg so that tests can decode a stream or encode a reference picture, and scans JPEG
 * bytes directly to check their markers. Both codec paths install an ErrorManager first; a fatal
 * libjpeg error stores its message there and jumps back into run_decode or run_encode, which then
 * return false. The public wrappers own the codec object and destroy it on either outcome. The
 * picture functions build and compare packed rows of 4-byte pixels, the layout that decode()
 * returns.
 */
#include "devdrv/jpeg_test_support.h"

#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <jpeglib.h>

namespace jpeg_test {

namespace {

// pub has to stay the first member: libjpeg holds just a pointer to it, and on_error_exit casts
// that pointer back to the whole struct.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return, and its default handler ends the process. The text
// is formatted before the jump because decode() reads it afterwards.
void on_error_exit(j_common_ptr common) {
  auto* self = reinterpret_cast<ErrorManager*>(common->err);
  (*common->err->format_message)(common, self->message);
  std::longjmp(self->jump, 1);
}
// Keeps warnings off stderr; libjpeg still counts them in num_warnings, which decode() checks.
void on_output_message(j_common_ptr) {}

// Separated from decode() so that no local of the caller lives across setjmp.
bool run_decode(jpeg_decompress_struct* cinfo, ErrorManager* err, const uint8_t* data,
                size_t size, DecodedJpeg* out) {
  // Armed before the create call, since that call can already raise a fatal error.
  if (setjmp(err->jump)) return false;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(cinfo, TRUE);
  out->width = static_cast<int>(cinfo->image_width);
  out->height = static_cast<int>(cinfo->image_height);
  out->components = cinfo->num_components;
  // The arrays hold three entries, so a fourth component shows up in the component count but not
  // here.
  for (int c = 0; c < cinfo->num_components && c < 3; ++c) {
    out->h_samp[c] = cinfo->comp_info[c].h_samp_factor;
    out->v_samp[c] = cinfo->comp_info[c].v_samp_factor;
  }
  out->restart_interval = cinfo->restart_interval;
  out->jfif = cinfo->saw_JFIF_marker;
  // Provisional: an extended sequential stream (SOF1) with 8-bit Huffman data also passes, so
  // decode() additionally requires an SOF0 segment.
  out->baseline = !cinfo->progressive_mode && !cinfo->arith_code && cinfo->data_precision == 8;
  // jpeg_read_header fills in default output settings, so overrides belong after it and before
  // jpeg_start_decompress.
  cinfo->out_color_space = JCS_EXT_BGRA;
  cinfo->dct_method = JDCT_ISLOW;
  jpeg_start_decompress(cinfo);
  out->bgra.assign(static_cast<size_t>(out->width) * out->height * 4, 0);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = out->bgra.data() + static_cast<size_t>(cinfo->output_scanline) * out->width * 4;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// Offset of the first marker of `code` at a segment boundary before the scan, or npos.
size_t find_marker(const uint8_t* data, size_t size, uint8_t code) {
  size_t i = 2;  // after SOI
  while (i + 4 <= size && data[i] == 0xFF) {
    // Tested before the SOS stop below, so that a search for 0xDA itself succeeds.
    if (data[i + 1] == code) return i;
    if (data[i + 1] == 0xDA) break;
    // The length field counts its own two bytes but not the marker: an APP0 at offset 2 with
    // length 0x0010 leads to 2 + 2 + 16 = 20.
    i += 2 + (static_cast<size_t>(data[i + 2]) << 8 | data[i + 3]);
  }
  return std::string::npos;
}

bool run_encode(jpeg_compress_struct* cinfo, ErrorManager* err, const uint8_t* bgra, int width,
                int pitch, int height, int quality, bool subsample_422, unsigned char** out,
                unsigned long* out_size) {
  if (setjmp(err->jump)) return false;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, out, out_size);
  cinfo->image_width = static_cast<JDIMENSION>(width);
  cinfo->image_height = static_cast<JDIMENSION>(height);
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_BGRA;
  // Needs in_color_space already set, and resets the sampling factors, so the changes to them come
  // later.
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  cinfo->dct_method = JDCT_IFAST;
  cinfo->restart_interval = 1;
  // Chroma keeps its default 1 x 1, so a luma factor of 2 halves chroma horizontally.
  cinfo->comp_info[0].h_samp_factor = subsample_422 ? 2 : 1;
  cinfo->comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgra + static_cast<size_t>(cinfo->next_scanline) * pitch);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

std::vector<uint8_t> reference_encode(const uint8_t* bgra, int width, int pitch, int height,
                                      int quality, bool subsample_422) {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error_exit;
  err.pub.output_message = on_output_message;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  std::vector<uint8_t> result;
  if (run_encode(&cinfo, &err, bgra, width, pitch == 0 ? width * 4 : pitch, height, quality,
                 subsample_422, &out, &out_size)) {
    result.assign(out, out + out_size);
  }
  jpeg_destroy_compress(&cinfo);
  // The memory destination's buffer belongs to the caller; destroying the compressor does not
  // release it.
  free(out);
  return result;
}

DecodedJpeg decode(const uint8_t* data, size_t size) {
  DecodedJpeg out;
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error_exit;
  err.pub.output_message = on_output_message;
  // Fields filled in before a fatal error keep their values even though ok is false.
  out.ok = run_decode(&cinfo, &err, data, size, &out);
  if (!out.ok) out.error = err.message;
  // A corrupt stream makes libjpeg warn and fill in gray; count a warning as a failure.
  if (out.ok && err.pub.num_warnings > 0) {
    out.ok = false;
    out.error = "libjpeg warnings: " + std::to_string(err.pub.num_warnings);
  }
  out.baseline = out.baseline && find_marker(data, size, 0xC0) != std::string::npos;
  jpeg_destroy_decompress(&cinfo);
  return out;
}

RestartWalk walk_restart_markers(const uint8_t* data, size_t size) {
  RestartWalk walk;
  const size_t sos = find_marker(data, size, 0xDA);
  if (sos == std::string::npos) {
    walk.error = "no SOS";
    return walk;
  }
  size_t i = sos + 2 + (static_cast<size_t>(data[sos + 2]) << 8 | data[sos + 3]);
  int expected = 0;
  while (i + 1 < size) {
    if (data[i] != 0xFF) {
      ++i;
      continue;
    }
    const uint8_t code = data[i + 1];
    if (code == 0x00) {
      i += 2;
    } else if (code >= 0xD0 && code <= 0xD7) {
      // The number wraps after eight markers, so the ninth must be D0 again.
      if (code != 0xD0 + expected) {
        walk.error = "RST out of order at " + std::to_string(i);
        return walk;
      }
      expected = (expected + 1) % 8;
      ++walk.restart_markers;
      i += 2;
    } else if (code == 0xD9) {
      walk.eoi_end = i + 2;
      walk.ok = true;
      return walk;
    } else {
      walk.error = "unexpected marker " + std::to_string(code) + " at " + std::to_string(i);
      return walk;
    }
  }
  // The loop needs two bytes for a marker, so a lone 0xFF at the end also lands here.
  walk.error = "no EOI";
  return walk;
}

double psnr_bgr(const uint8_t* a, const uint8_t* b, int width, int height) {
  double sum = 0;
  const size_t n = static_cast<size_t>(width) * height;
  for (size_t p = 0; p < n; ++p) {
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(a[p * 4 + c]) - b[p * 4 + c];
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(n) * 3);
  // Equal pictures would divide by zero below. For scale, an error of 1 in each colour byte gives
  // an MSE of 1, about 48.1 dB.
  if (mse == 0) return 1000.0;
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::vector<uint8_t> noise_picture(int width, int height, uint32_t seed) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  // The standard fixes mt19937's output sequence, so a seed gives the same picture on every
  // platform.
  std::mt19937 rng(seed);
  for (size_t i = 0; i < out.size(); i += 4) {
    const uint32_t v = rng();
    out[i] = static_cast<uint8_t>(v);
    out[i + 1] = static_cast<uint8_t>(v >> 8);
    out[i + 2] = static_cast<uint8_t>(v >> 16);
    out[i + 3] = 0xFF;
  }
  return out;
}

std::vector<uint8_t> desktop_picture(int width, int height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &out[(static_cast<size_t>(y) * width + x) * 4];
      // Background: a diagonal gradient.
      p[0] = static_cast<uint8_t>(40 + 150 * x / width);
      p[1] = static_cast<uint8_t>(60 + 120 * y / height);
      p[2] = static_cast<uint8_t>(90 + 60 * (x + y) / (width + height));
      p[3] = 0xFF;
      // A light window with a dark title bar.
      if (x > width / 5 && x < width * 3 / 5 && y > height / 6 && y < height * 2 / 3) {
        // With height 240 the window covers rows 41 to 159, and rows 41 to 63 are the title bar.
        const bool title = y < height / 6 + 24;
        p[0] = p[1] = p[2] = title ? 50 : 235;
      }
    }
  }
  return out;
}

}  // namespace jpeg_test
