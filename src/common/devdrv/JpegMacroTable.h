// Index and in-place splice of the adapter's JPEG packages.
//
// The frame JPEGs of a JPEG adapter are baseline JPEGs, 4:2:2 (MCU 16 x 8 pixels), with a
// restart marker after every MCU. After a restart marker the entropy coder starts afresh
// (byte-aligned data, DC prediction reset), so each MCU's entropy-coded segment stands alone,
// and a JPEG of an MCU-aligned rectangle of the picture, encoded by the same encoder with the
// same settings, codes each of its MCUs with exactly the bytes the whole-frame JPEG uses.
// `Init` finds where each MCU's segment begins; `Merge` replaces the segments of a rectangle's
// MCUs by those of a rectangle JPEG, renumbering its restart markers for their place in the
// frame and moving the rest of the frame JPEG as far as the new segments are longer or
// shorter. The result is again a valid JPEG of the whole picture.
//
// Segment of MCU k: the bytes from table[k] to table[k + 1] - 1, its entropy-coded data
// followed by the 2-byte marker that ends it (0xFF, 0xD0 + k mod 8 after every MCU but the
// last, 0xFF 0xD9 after the last).
//
// Merge does not compare quantisation or Huffman tables: the caller guarantees that both
// JPEGs come from the same encoder at the same quality and subsampling.
//
// Memory: an object owns nothing; it refers to a JPEG in the caller's buffer and holds its
// table inline (kTableEntries int32, about 259 KB). Neither operation allocates. An object is
// too large for a small thread stack (a macOS secondary thread has 512 KB): keep the frame's
// object in storage of its owner. Merge builds the rectangle JPEG's object inside the scratch
// buffer, so it needs only a few KB of stack itself.
//
// Threads: none of its own; an object is used by one thread at a time (the adapter's capture
// thread) and never blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/devdrv/package_format.h"
#include "screencapture/ScreenCapture.h"

namespace devdrv {

class JpegMacroTable {
 public:
  // MCUs of the largest output (3840 x 2160 at 16 x 8 pixels per MCU), and table entries.
  static constexpr int32_t kMaxMcus = (3840 / 16) * (2160 / 8);
  static constexpr int32_t kTableEntries = kMaxMcus + 1;
  // MCU rows a rectangle narrower than the frame may have (more than any output has).
  static constexpr int32_t kMaxPartialRows = 272;
  // Bytes of the frame JPEG's buffer, of the scratch buffer, and the largest merged JPEG.
  static constexpr int32_t kCapacity = static_cast<int32_t>(kPackageSlotCapacity);

  // Results of Init.
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kInitNoSoi = -1;          // no SOI marker at the start
  static constexpr int32_t kInitNoEoi = -2;          // no EOI within the last 4 bytes with only
                                                     // zero bytes after it (also under 4 bytes)
  static constexpr int32_t kInitMarkerCount = -3;    // not rows x cols markers after the start
                                                     // of scan, no start of scan, or more MCUs
                                                     // than kMaxMcus (or none)
  static constexpr int32_t kInitMarkerEnd = -4;      // the last marker does not end the data
  // Results of Merge. Every failure leaves the frame JPEG unchanged (all checks come before
  // the first byte is moved); the rectangle JPEG's markers are renumbered only on success.
  static constexpr int32_t kMergeRectNotIndexed = -1;  // the rectangle JPEG fails Init, or is
                                                       // longer than kCapacity
  static constexpr int32_t kMergeTooLarge = -2;        // the result would pass kCapacity
  static constexpr int32_t kMergeBadRect = -3;         // this object not indexed, a null
                                                       // buffer, a rectangle off the MCU grid,
                                                       // empty or not inside the picture, or
                                                       // narrower than the frame with more than
                                                       // kMaxPartialRows MCU rows
  static constexpr int32_t kMergeNoFinalMarker = -4;   // the result would not end in a marker
  static constexpr int32_t kMergeBadSpan = -5;         // the bytes between the rectangle's
                                                       // first and last rows: negative or
                                                       // above kCapacity

  // Stores the four fields; the table is filled by Init. `data` is the JPEG (`size` bytes)
  // in a buffer of kCapacity bytes, which Merge may use to its end. width and height are the
  // picture's size in pixels (height a multiple of 8): MCU columns width / 16, rows
  // height / 8.
  JpegMacroTable(uint8_t* data, int32_t size, int32_t width, int32_t height)
      : data_(data), size_(size), width_(width), height_(height) {}
  ~JpegMacroTable() = default;  // nothing to release
  JpegMacroTable(const JpegMacroTable&) = delete;
  JpegMacroTable& operator=(const JpegMacroTable&) = delete;

  // Indexes the JPEG: table[k] for each MCU k, table[rows x cols] just past the final marker;
  // cuts size to end at the EOI (the zero padding after it is dropped). Reads only inside
  // [data, data + size). Returns kOk or an Init result above; after kInitMarkerEnd it logs
  // at error level "rows %d, cols %d, size %d != %d" and one "i %d, data 0x%02x " line per
  // marker whose number is not the one its place needs.
  int32_t Init();

  // Splices the JPEG of `rect` into this JPEG, which Init indexed. rect is in pixels of this
  // picture, on the 16 x 8 MCU grid; rect_jpeg (rect_size bytes, writable: its markers are
  // renumbered) is a JPEG of exactly that rectangle from the same encoder and settings;
  // scratch is a buffer of kCapacity bytes, overlapping neither JPEG. On kOk, GetSize is the
  // new length, zero-padded to a multiple of 4 (and at most kCapacity); the table is not
  // updated (a further merge needs a new Init). Returns kOk or a Merge result above.
  int32_t Merge(const Screen_Capture::ImageRect& rect, uint8_t* rect_jpeg, size_t rect_size,
                uint8_t* scratch);

  // The MCU index; valid after a successful Init.
  const int32_t* GetTable() const { return table_; }
  // The JPEG's length: as constructed, cut to the EOI by Init, the merged length after Merge.
  int32_t GetSize() const { return size_; }

  // Copies len bytes from p to p - d (move_back) or p + d (move_forward); the ranges may
  // overlap, the copy is done in the order that keeps every byte (first byte first moving
  // back, last byte first moving forward). d >= 0, len >= 0.
  static void move_back(uint8_t* p, int32_t len, int32_t d);
  static void move_forward(uint8_t* p, int32_t len, int32_t d);

 private:
  uint8_t* data_;
  int32_t size_;
  int32_t width_;
  int32_t height_;
  bool indexed_ = false;  // Init succeeded on the current data and size
  int32_t table_[kTableEntries];  // written by Init only; read only after it succeeded
};

}  // namespace devdrv
