/*
 * Turns one video package into BGRA pixels and the rectangle they cover, or into an error text.
 * decode_package picks the path from the first two bytes. decode_block checks header, size,
 * trailer and bounds before it converts pixel pairs with yuv_to_bgr; decode_jpeg checks the
 * padding and markers itself, then leaves the decoding to libjpeg through jpeg_decode. The first
 * failed check ends the work, and bgra is filled only after the last one has passed, though rect
 * may already be set in a failed block.
 */
#include "package_decoder.h"

#include <fmt/format.h>

// libjpeg's header needs size_t and FILE declared first.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>

namespace emu {

const char* to_string(PackageKind kind) {
  switch (kind) {
    case PackageKind::Jpeg: return "jpeg";
    case PackageKind::Block: return "block";
    case PackageKind::Unknown: break;
  }
  return "unknown";
}

namespace {

// ---- colour ----

// The inverse of the linear part of the forward formula, rows R, G, B over Y, U - 128,
// V - 128; computed once with Cramer's rule.
struct Inverse {
  double m[3][3];
  Inverse() {
    const double a[3][3] = {{38 / 128.0, 75 / 128.0, 14 / 128.0},
                            {-43 / 256.0, -84 / 256.0, 127 / 256.0},
                            {127 / 256.0, -106 / 256.0, -21 / 256.0}};
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        // Cofactor of a[c][r], divided by the determinant.
        const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
        // The cyclic indices carry the cofactor's sign, so no separate (-1)^(r+c) is needed. For r
        // = 0, c = 1 this is a[2][1] * a[0][2] - a[2][2] * a[0][1], already the negated minor.
        m[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
      }
    }
  }
};

uint8_t clamp_byte(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

// ---- block packages ----

constexpr int kHeader = 8;
constexpr int kTrailer = 8;

DecodedPackage decode_block(std::span<const uint8_t> p, const PackageContext& ctx) {
  DecodedPackage d;
  d.kind = PackageKind::Block;
  // This must come first: it makes the header reads up to p[7] and the trailer's position valid.
  if (p.size() < size_t(kHeader + kTrailer)) {
    d.error = fmt::format("block package of {} bytes is shorter than its header and trailer", p.size());
    return d;
  }
  const uint8_t marker = ctx.jpeg_chip ? 0x02 : 0x00;
  if (p[1] != marker) {
    d.error = fmt::format("block header marker 0x{:02x}, this chip expects 0x{:02x}", p[1], marker);
    return d;
  }
  // The header packs 12-bit fields in pairs into three bytes: 0x12 0x34 0x56 gives x = 0x123 and y
  // = 0x456. Width and height follow in the same layout.
  d.rect.x = p[2] << 4 | p[3] >> 4;
  d.rect.y = (p[3] & 0x0F) << 8 | p[4];
  d.rect.w = p[5] << 4 | p[6] >> 4;
  d.rect.h = (p[6] & 0x0F) << 8 | p[7];
  const Rect& r = d.rect;
  // Two bytes per pixel, so a 16x16 block needs 512 + 16 = 528 bytes. The exact match also
  // guarantees that the pixel loop stays inside the package.
  const size_t expected = size_t(r.w) * r.h * 2 + kHeader + kTrailer;
  if (p.size() != expected) {
    d.error = fmt::format("block package of {} bytes, its header ({}x{}) asks for {}", p.size(),
                          r.w, r.h, expected);
    return d;
  }
  const uint8_t* t = &p[p.size() - kTrailer];
  const uint8_t end_marker = ctx.jpeg_chip ? 0xC2 : 0xC0;
  if (t[0] != 0xFF || t[1] != end_marker || std::any_of(t + 2, t + 8, [](uint8_t b) { return b != 0; })) {
    d.error = fmt::format("bad block trailer {:02x} {:02x} {:02x} {:02x} {:02x} {:02x} {:02x} {:02x}",
                          t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
    return d;
  }
  // A zero width or height passes the size check with a bare 16-byte package, so it needs its own
  // test.
  if (r.w == 0 || r.h == 0) {
    d.error = "empty block rectangle";
    return d;
  }
  if (r.w % 2 != 0) {
    d.error = fmt::format("block width {} is odd: UYVY carries pixel pairs", r.w);
    return d;
  }
  if (r.x + r.w > ctx.output_width || r.y + r.h > ctx.output_height) {
    d.error = fmt::format("block ({}, {}) {}x{} reaches outside the output {}x{}", r.x, r.y, r.w,
                          r.h, ctx.output_width, ctx.output_height);
    return d;
  }
  const uint8_t* uyvy = &p[kHeader];
  const size_t payload = size_t(r.w) * r.h * 2;
  // The reported offset counts from the start of the package, header included.
  if (const uint8_t* ff = std::find(uyvy, uyvy + payload, 0xFF); ff != uyvy + payload) {
    d.error = fmt::format("pixel byte 0xFF at offset {} would read as a marker", kHeader + (ff - uyvy));
    return d;
  }
  d.bgra.resize(size_t(r.w) * r.h * 4);
  // Four bytes U, Y0, V, Y1 make two pixels that share U and V; s[1 + 2 * k] picks the pixel's own
  // Y. As the width is even, no pair straddles two rows, and the block can be converted as one
  // run.
  for (size_t i = 0, pairs = payload / 4; i < pairs; ++i) {
    const uint8_t* s = &uyvy[i * 4];
    for (int k = 0; k < 2; ++k) {
      auto bgr = yuv_to_bgr(s[1 + 2 * k], s[0], s[2]);
      uint8_t* o = &d.bgra[(i * 2 + k) * 4];
      o[0] = bgr[0];
      o[1] = bgr[1];
      o[2] = bgr[2];
      o[3] = 0xFF;
    }
  }
  return d;
}

// ---- JPEG packages ----

// Walks the markers before the scan: the frame must be baseline (SOF0) and the restart
// interval is taken from DRI. Returns an error text or "".
std::string check_jpeg_markers(std::span<const uint8_t> p, int* restart_interval) {
  size_t i = 2;  // after SOI
  bool baseline = false;
  while (true) {
    if (i + 1 >= p.size()) return "JPEG ends before its scan";
    if (p[i] != 0xFF) return fmt::format("JPEG marker expected at offset {}", i);
    while (i < p.size() && p[i] == 0xFF) ++i;  // fill bytes
    if (i >= p.size()) return "JPEG ends before its scan";
    const uint8_t m = p[i];
    if (m == 0xDA) break;  // start of scan
    // TEM and the RST markers stand alone; reading a length after them would misplace the walk.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      ++i;
      continue;
    }
    if (i + 2 >= p.size()) return "JPEG segment header cut off";
    const size_t len = size_t(p[i + 1]) << 8 | p[i + 2];
    if (len < 2 || i + 1 + len > p.size()) return fmt::format("JPEG segment 0x{:02x} overruns the package", m);
    if (m == 0xC0) baseline = true;
    // DHT (C4), JPG (C8) and DAC (CC) share the number range of the frame headers but are not
    // frames.
    if ((m >= 0xC1 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC)
      return fmt::format("JPEG frame 0x{:02x} is not baseline", m);
    if (m == 0xDD && len >= 4) *restart_interval = p[i + 3] << 8 | p[i + 4];
    // The length counts its own two bytes but not the marker. In FF DD 00 04 00 01, i is 1 at DD
    // and moves to 6, just past the segment.
    i += 1 + len;
  }
  if (!baseline) return "JPEG has no baseline frame header";
  return "";
}

// mgr has to stay the first member: libjpeg only knows a pointer to it, and jpeg_error_exit casts
// that back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // libjpeg requires that error_exit does not return. The jump is valid only while jpeg_decode,
  // which called setjmp, is still running.
  longjmp(err->jump, 1);
}

// Warnings (corrupt data the decoder worked around) are counted, not printed.
void jpeg_quiet(j_common_ptr cinfo, int level) {
  if (level < 0) cinfo->err->num_warnings++;
}

struct JpegFrame {
  int width = 0, height = 0, h_samp = 0, v_samp = 0;
  long warnings = 0;
};

// Decodes into `out` (BGRA) when the frame is `width` x `height`: the size is checked from
// the header, before anything is allocated for the pixels. Only plain data lives across
// setjmp here. Returns an error text or "".
std::string jpeg_decode(const uint8_t* data, size_t size, int width, int height,
                        std::vector<uint8_t>* out, JpegFrame* frame) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  err.message[0] = 0;
  // Armed before the first libjpeg call that can fail. Each exit from here on, this one included,
  // must destroy cinfo to release libjpeg's memory.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::string("JPEG does not decode: ") + err.message;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.num_components != 3) {
    jpeg_destroy_decompress(&cinfo);
    return "JPEG is not a colour picture";
  }
  frame->h_samp = cinfo.comp_info[0].h_samp_factor;
  frame->v_samp = cinfo.comp_info[0].v_samp_factor;
  frame->width = int(cinfo.image_width);
  frame->height = int(cinfo.image_height);
  if (frame->width != width || frame->height != height) {
    jpeg_destroy_decompress(&cinfo);
    // Not a message for the user: decode_jpeg compares against this exact text and replaces it
    // with one that names both sizes.
    return "size";
  }
  // A libjpeg-turbo extension that writes the bytes in output order with alpha 255, so no
  // conversion pass is needed.
  cinfo.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&cinfo);
  out->assign(size_t(frame->width) * frame->height * 4, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->data() + size_t(cinfo.output_scanline) * frame->width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  frame->warnings = err.mgr.num_warnings;
  jpeg_destroy_decompress(&cinfo);
  return "";
}

DecodedPackage decode_jpeg(std::span<const uint8_t> p, const PackageContext& ctx) {
  DecodedPackage d;
  d.kind = PackageKind::Jpeg;
  if (!ctx.jpeg_chip) {
    d.error = "JPEG package to a chip without a JPEG decoder";
    return d;
  }
  if (p.size() % 4 != 0) {
    d.error = fmt::format("JPEG package of {} bytes is not padded to a multiple of 4", p.size());
    return d;
  }
  size_t end = p.size();
  // A 1001-byte JPEG arrives as 1004 bytes, and the loop brings end back to 1001. EOI ends in
  // 0xD9, so no real data is stripped; a fourth zero stays and fails the next check.
  for (int pad = 0; pad < 3 && end > 0 && p[end - 1] == 0x00; ++pad) --end;
  if (end < 4 || p[end - 2] != 0xFF || p[end - 1] != 0xD9) {
    d.error = "JPEG package does not end with EOI and at most three zero bytes";
    return d;
  }
  if (d.error = check_jpeg_markers(p, &d.restart_interval); !d.error.empty()) return d;
  if (d.restart_interval != 1) {
    d.error = fmt::format("JPEG restart interval {}, the adapter needs one MCU", d.restart_interval);
    return d;
  }
  // A height of 1050 gives 1057 / 8 * 8 = 1056, which the JPEG must match exactly.
  const int rows8 = (ctx.output_height + 7) / 8 * 8;  // whole MCU rows
  JpegFrame frame;
  std::vector<uint8_t> pixels;
  d.error = jpeg_decode(p.data(), end, ctx.output_width, rows8, &pixels, &frame);
  if (d.error == "size") {
    d.error = fmt::format("JPEG of {}x{} for an output of {}x{} (expected {}x{})", frame.width,
                          frame.height, ctx.output_width, ctx.output_height, ctx.output_width, rows8);
  }
  if (!d.error.empty()) return d;
  d.luma_h_sampling = frame.h_samp;
  d.luma_v_sampling = frame.v_samp;
  // libjpeg carries on after corrupt data with only a warning, so a completed decode alone does
  // not prove the picture intact.
  if (frame.warnings > 0) {
    d.error = fmt::format("JPEG data is corrupt ({} decoder warnings)", frame.warnings);
    return d;
  }
  // Rows past the output height only fill the last MCU row.
  pixels.resize(size_t(ctx.output_width) * ctx.output_height * 4);
  d.rect = {0, 0, ctx.output_width, ctx.output_height};
  d.bgra = std::move(pixels);
  return d;
}

}  // namespace

// White shows why clamping is needed: 253, 128, 128 becomes 253.5, 0.5, 0.5 and yields about R
// 256.2, G 255.0, B 256.4, all stored as 255.
std::array<uint8_t, 3> yuv_to_bgr(int y, int u, int v) {
  static const Inverse inv;
  // The forward formula truncates, so each value stands for [value, value + 1).
  const double in[3] = {y + 0.5, u - 128 + 0.5, v - 128 + 0.5};
  double rgb[3];
  for (int r = 0; r < 3; ++r) rgb[r] = inv.m[r][0] * in[0] + inv.m[r][1] * in[1] + inv.m[r][2] * in[2];
  return {clamp_byte(rgb[2]), clamp_byte(rgb[1]), clamp_byte(rgb[0])};
}

DecodedPackage decode_package(std::span<const uint8_t> p, const PackageContext& ctx) {
  if (ctx.output_width <= 0 || ctx.output_height <= 0) {
    DecodedPackage d;
    d.error = "package before any video output timing was set";
    return d;
  }
  if (p.size() >= 2 && p[0] == 0xFF && p[1] == 0xD8) return decode_jpeg(p, ctx);
  // Either block marker is let through here; decode_block then checks it against the chip, so a
  // mismatch gets a specific error.
  if (p.size() >= 2 && p[0] == 0xFF && (p[1] == 0x00 || p[1] == 0x02)) return decode_block(p, ctx);
  DecodedPackage d;
  d.error = p.size() >= 2 ? fmt::format("package starts {:02x} {:02x}: neither JPEG nor block", p[0], p[1])
                          : fmt::format("package of {} bytes", p.size());
  return d;
}

}  // namespace emu
