// One JPEG compressor of libjpeg-turbo's libjpeg API, kept for the life of its owner and
// reused for every picture: baseline JFIF, YCbCr, default Huffman tables, from 32-bit
// B, G, R, A pixels into a destination bounded by the caller's buffer.
//
// Its operations follow the steps of the adapter's encoder one to one:
//   create                      JpegEncoder::Create
//   set fast DCT                set_fast_dct
//   set restart interval        set_restart_blocks (in MCUs)
//   set quality                 set_quality (1..100)
//   set subsampling             set_subsampling (4:2:2 or 4:4:4)
//   compress 8-bit BGRA         compress
//   free a replaced buffer      nothing to do: compress never replaces the caller's buffer
//                               with one of its own; a JPEG that does not fit is reported
//                               as kTooLarge instead
//   destroy                     the destructor
//
// Not thread-safe: one owner, one thread at a time (the adapter's capture thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace devdrv {

enum class JpegSubsampling : uint8_t {
  kUnset,  // a compress before set_subsampling fails with kError
  k422,    // luma sampled 2 x 1: MCU 16 x 8 pixels
  k444,    // luma sampled 1 x 1: MCU 8 x 8 pixels
};

enum class JpegCompressResult : uint8_t {
  kOk,        // the whole JPEG is in the destination; *size is its length
  kTooLarge,  // the JPEG is longer than the destination; the destination holds its first
              // `capacity` bytes and *size the length the whole JPEG would have had
  kError,     // bad arguments, a parameter never set, or a libjpeg error; the destination
              // may hold a partial JPEG and *size what was written of it
};

// Supplies the rows of the picture being compressed, a batch at a time and in order, and may
// do work for them first (such as storing them elsewhere while they are in cache). Called on
// the compressing thread, inside compress.
class JpegRowFeed {
 public:
  virtual ~JpegRowFeed() = default;
  // Sets rows[0, count) to rows first .. first + count - 1 of the picture (width * 4 bytes
  // each, valid until the next call). count is at most 16.
  virtual void rows(int32_t first, int32_t count, const uint8_t** rows) = 0;
};

class JpegEncoder {
 public:
  // Creates the libjpeg compressor. Returns null when libjpeg cannot create it (memory).
  static std::unique_ptr<JpegEncoder> Create();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Each setter returns false, and leaves the setting as it was, for a value out of range.
  // Settings apply to every later compress. Defaults: accurate DCT, no restart markers,
  // quality and subsampling unset (a compress fails until both are set).
  bool set_fast_dct(bool fast);                // true: libjpeg's JDCT_IFAST
  bool set_restart_blocks(int32_t mcus);       // 0..65535; 1 puts an RST after every MCU
  bool set_quality(int32_t quality);           // 1..100, baseline tables (values <= 255)
  bool set_subsampling(JpegSubsampling subsampling);  // k422 or k444

  int32_t quality() const;  // 0 while unset
  JpegSubsampling subsampling() const;

  // Compresses width x height pixels of 4 bytes (B, G, R, A; A ignored), rows `pitch`
  // bytes apart (0 means width * 4), into destination[0, capacity). Never writes at or past
  // destination + capacity. `*size` is always set (0 for rejected arguments).
  // width and height: 1..65500; pitch >= width * 4; source, destination and size not null.
  JpegCompressResult compress(const uint8_t* source, int32_t width, int32_t pitch,
                              int32_t height, uint8_t* destination, size_t capacity,
                              size_t* size);

  // The same with the rows supplied by `feed` (in order; a libjpeg error may stop before the
  // last row).
  JpegCompressResult compress(JpegRowFeed& feed, int32_t width, int32_t height,
                              uint8_t* destination, size_t capacity, size_t* size);

  // The text of libjpeg's latest error message, empty when the latest compress succeeded
  // or was rejected before libjpeg ran.
  const char* last_error() const;

  struct Impl;

 private:
  explicit JpegEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devdrv
