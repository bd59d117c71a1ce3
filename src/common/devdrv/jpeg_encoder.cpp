#include "common/devdrv/jpeg_encoder.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

namespace devdrv {

namespace {

// Bytes of an over-long JPEG past the caller's capacity go here and are only counted, so a
// JPEG that does not fit still reports its full length and libjpeg never sees a full buffer.
constexpr size_t kOverflowScratch = 16384;

// Rows handed to libjpeg per jpeg_write_scanlines call: two MCU rows of 8, no allocation.
constexpr int kRowsPerCall = 16;

}  // namespace

struct JpegEncoder::Impl {
  // libjpeg reaches these through the jpeg_compress_struct's pointers; each struct is the
  // first member of its wrapper so the pointer converts back.
  struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
  };
  struct Destination {
    jpeg_destination_mgr pub;
    uint8_t* buffer;
    size_t capacity;
    size_t overflow;  // bytes dropped into the scratch before its current fill
    bool overflowed;
    uint8_t scratch[kOverflowScratch];
  };

  jpeg_compress_struct cinfo{};
  ErrorManager error{};
  Destination dest{};
  bool created = false;

  bool fast_dct = false;
  int32_t restart_blocks = 0;
  int32_t quality = 0;
  JpegSubsampling subsampling = JpegSubsampling::kUnset;

  ~Impl() {
    if (created) jpeg_destroy_compress(&cinfo);
  }

  static void on_error_exit(j_common_ptr common) {
    auto* self = reinterpret_cast<ErrorManager*>(common->err);
    (*common->err->format_message)(common, self->message);
    std::longjmp(self->jump, 1);
  }
  // Warnings and trace messages: kept for last_error, never printed on stderr.
  static void on_output_message(j_common_ptr common) {
    auto* self = reinterpret_cast<ErrorManager*>(common->err);
    (*common->err->format_message)(common, self->message);
  }

  static void init_destination(j_compress_ptr c) {
    auto* d = reinterpret_cast<Destination*>(c->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = d->capacity;
    d->overflow = 0;
    d->overflowed = false;
  }
  // Called when the current buffer is full (libjpeg may call it right after the last byte
  // fits, before it knows whether more will follow).
  static boolean empty_output_buffer(j_compress_ptr c) {
    auto* d = reinterpret_cast<Destination*>(c->dest);
    if (d->overflowed) d->overflow += kOverflowScratch;
    d->overflowed = true;
    d->pub.next_output_byte = d->scratch;
    d->pub.free_in_buffer = kOverflowScratch;
    return TRUE;
  }
  static void term_destination(j_compress_ptr) {}

  size_t written() const {
    if (!dest.overflowed) return dest.capacity - dest.pub.free_in_buffer;
    return dest.capacity + dest.overflow + (kOverflowScratch - dest.pub.free_in_buffer);
  }

  bool create() {
    cinfo.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = on_error_exit;
    error.pub.output_message = on_output_message;
    error.message[0] = '\0';
    if (setjmp(error.jump)) return false;
    jpeg_create_compress(&cinfo);
    created = true;
    dest.pub.init_destination = init_destination;
    dest.pub.empty_output_buffer = empty_output_buffer;
    dest.pub.term_destination = term_destination;
    cinfo.dest = &dest.pub;
    return true;
  }

  // Arguments are checked by the caller. Only this frame calls setjmp; nothing it changes
  // between setjmp and longjmp is read after the jump except through memory.
  JpegCompressResult run(JpegRowFeed& feed, int32_t width, int32_t height,
                         uint8_t* destination, size_t capacity, size_t* size) {
    dest.buffer = destination;
    dest.capacity = capacity;
    dest.pub.next_output_byte = destination;
    dest.pub.free_in_buffer = capacity;
    dest.overflow = 0;
    dest.overflowed = false;
    error.message[0] = '\0';

    if (setjmp(error.jump)) {
      jpeg_abort_compress(&cinfo);  // back to the start state, ready for the next picture
      *size = written();
      return JpegCompressResult::kError;
    }
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&cinfo);  // YCbCr, JFIF marker, default Huffman tables
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.dct_method = fast_dct ? JDCT_IFAST : JDCT_ISLOW;
    cinfo.restart_interval = static_cast<unsigned int>(restart_blocks);
    cinfo.restart_in_rows = 0;
    cinfo.comp_info[0].h_samp_factor = subsampling == JpegSubsampling::k422 ? 2 : 1;
    cinfo.comp_info[0].v_samp_factor = 1;
    for (int c = 1; c < 3; ++c) {
      cinfo.comp_info[c].h_samp_factor = 1;
      cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    JSAMPROW rows[kRowsPerCall];
    while (cinfo.next_scanline < cinfo.image_height) {
      const JDIMENSION first = cinfo.next_scanline;
      const JDIMENSION count = std::min<JDIMENSION>(kRowsPerCall, cinfo.image_height - first);
      const uint8_t* fed[kRowsPerCall];
      feed.rows(static_cast<int32_t>(first), static_cast<int32_t>(count), fed);
      // libjpeg takes non-const rows but only reads them.
      for (JDIMENSION r = 0; r < count; ++r) rows[r] = const_cast<JSAMPROW>(fed[r]);
      jpeg_write_scanlines(&cinfo, rows, count);
    }
    jpeg_finish_compress(&cinfo);
    *size = written();
    return *size > capacity ? JpegCompressResult::kTooLarge : JpegCompressResult::kOk;
  }
};

JpegEncoder::JpegEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JpegEncoder::~JpegEncoder() = default;

std::unique_ptr<JpegEncoder> JpegEncoder::Create() {
  auto impl = std::make_unique<Impl>();
  if (!impl->create()) return nullptr;
  return std::unique_ptr<JpegEncoder>(new JpegEncoder(std::move(impl)));
}

bool JpegEncoder::set_fast_dct(bool fast) {
  impl_->fast_dct = fast;
  return true;
}

bool JpegEncoder::set_restart_blocks(int32_t mcus) {
  if (mcus < 0 || mcus > 65535) return false;
  impl_->restart_blocks = mcus;
  return true;
}

bool JpegEncoder::set_quality(int32_t quality) {
  if (quality < 1 || quality > 100) return false;
  impl_->quality = quality;
  return true;
}

bool JpegEncoder::set_subsampling(JpegSubsampling subsampling) {
  if (subsampling != JpegSubsampling::k422 && subsampling != JpegSubsampling::k444) return false;
  impl_->subsampling = subsampling;
  return true;
}

int32_t JpegEncoder::quality() const { return impl_->quality; }
JpegSubsampling JpegEncoder::subsampling() const { return impl_->subsampling; }
const char* JpegEncoder::last_error() const { return impl_->error.message; }

JpegCompressResult JpegEncoder::compress(const uint8_t* source, int32_t width, int32_t pitch,
                                         int32_t height, uint8_t* destination,
                                         size_t capacity, size_t* size) {
  if (size == nullptr) return JpegCompressResult::kError;
  *size = 0;
  impl_->error.message[0] = '\0';
  if (source == nullptr || destination == nullptr || capacity == 0) {
    return JpegCompressResult::kError;
  }
  if (width < 1 || width > JPEG_MAX_DIMENSION || height < 1 || height > JPEG_MAX_DIMENSION) {
    return JpegCompressResult::kError;
  }
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  if (pitch < 0 || (pitch != 0 && static_cast<size_t>(pitch) < row_bytes)) {
    return JpegCompressResult::kError;
  }
  if (impl_->quality == 0 || impl_->subsampling == JpegSubsampling::kUnset) {
    return JpegCompressResult::kError;
  }
  const size_t step = pitch == 0 ? row_bytes : static_cast<size_t>(pitch);
  struct PitchFeed final : JpegRowFeed {
    const uint8_t* source;
    size_t step;
    PitchFeed(const uint8_t* s, size_t p) : source(s), step(p) {}
    void rows(int32_t first, int32_t count, const uint8_t** out) override {
      for (int32_t r = 0; r < count; ++r) out[r] = source + static_cast<size_t>(first + r) * step;
    }
  } feed(source, step);
  return impl_->run(feed, width, height, destination, capacity, size);
}

JpegCompressResult JpegEncoder::compress(JpegRowFeed& feed, int32_t width, int32_t height,
                                         uint8_t* destination, size_t capacity, size_t* size) {
  if (size == nullptr) return JpegCompressResult::kError;
  *size = 0;
  impl_->error.message[0] = '\0';
  if (destination == nullptr || capacity == 0) return JpegCompressResult::kError;
  if (width < 1 || width > JPEG_MAX_DIMENSION || height < 1 || height > JPEG_MAX_DIMENSION) {
    return JpegCompressResult::kError;
  }
  if (impl_->quality == 0 || impl_->subsampling == JpegSubsampling::kUnset) {
    return JpegCompressResult::kError;
  }
  return impl_->run(feed, width, height, destination, capacity, size);
}

}  // namespace devdrv
