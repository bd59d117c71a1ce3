// Change tracking of one adapter's frame path, as plain functions on plain data: the box of
// pixels that changed between the stored frame and a new one, the rectangle helpers, the
// idle tile, and the leaky bucket that chooses between JPEG and YUV 4:2:2 packages.
// KalvoscopeDevice's members of the same names wrap these with its own members.
//
// Frames are 32-bit pixels in byte order B, G, R, A, rows packed (stride = width * 4 bytes).
// Rectangles are in pixels of the input frame, right and bottom exclusive. For an input of
// width x height:
//   cleared form (width, height, 0, 0): empty, and neutral in CombineRects with every
//     rectangle inside the frame;
//   full form (0, 0, width, height).
//
// Thread: all of this runs on the capture thread that feeds the adapter; nothing here
// locks, blocks, allocates or keeps state of its own between calls.
#pragma once

#include <cstdint>
#include <span>

#include "common/devdrv/change_scan.h"
#include "screencapture/ScreenCapture.h"

// ---- Rectangle helpers --------------------------------------------------------------------

// True when the rectangle is empty (left >= right or top >= bottom).
bool IsClearedRect(const Screen_Capture::ImageRect& rect);
// Writes the cleared form of a width x height input.
void ClearRect(Screen_Capture::ImageRect& rect, int32_t width, int32_t height);
// Writes the full form of a width x height input.
void FullRect(Screen_Capture::ImageRect& rect, int32_t width, int32_t height);
// (min of the lefts, min of the tops, max of the rights, max of the bottoms).
Screen_Capture::ImageRect CombineRects(const Screen_Capture::ImageRect& a,
                                       const Screen_Capture::ImageRect& b);

// The 32 x 32 idle tile number `frame_count` of a width x height input: tiles walk the
// frame row by row, left to right, and the tiles of the last column and row are cut at the
// frame's edge; after the last tile the walk starts again at tile 0 (0, 0, 32, 32).
// Returns false, and writes the empty (0, 0, 0, 0), when width or height is not positive.
bool Insert32x32Rect(Screen_Capture::ImageRect& rect, int32_t width, int32_t height,
                     uint32_t frame_count);

// ---- The change box -----------------------------------------------------------------------

// True as soon as one of `count` 32-bit pixels, taken every `step` pixels from a and from b,
// differs. The caller guarantees that pixel (count - 1) * step lies inside both buffers.
// False, with nothing read, when a or b is null, step < 1 or count < 1.
bool DiffOneLine(const uint8_t* a, const uint8_t* b, int32_t step, int32_t count);

// The bounding box of the pixels in which two width x height frames differ (each
// width * height * 4 bytes). Returns the pixels in the box, (right - left) * (bottom - top),
// with *box set; 0 with *box in the cleared form when the frames are equal; -1 with *box
// untouched and nothing read when an argument is bad (null pointer, a size that is not
// positive, or more than INT32_MAX pixels). Reads only the two frames and writes nothing
// else. The scan reads each row at most once: forward to the first difference, backward
// to the last, and inside the rows between them only the columns left of the box found so
// far and right of it.
int32_t FindChangeBox(const uint8_t* stored, const uint8_t* frame, int32_t width,
                      int32_t height, Screen_Capture::ImageRect* box);
// The same with one chosen set of scan kernels (tests and the benchmark); -1 also when
// this processor cannot run them.
int32_t FindChangeBoxWithKernel(ChangeKernel kernel, const uint8_t* stored,
                                const uint8_t* frame, int32_t width, int32_t height,
                                Screen_Capture::ImageRect* box);

// FindChangeBox, then copies the box from `frame` into `stored`: when it spans whole rows,
// one block of those rows; otherwise (right - left) * 4 bytes of each of its rows. Nothing
// outside the box is written, and nothing at all when the frames are equal (result 0).
// `stored_size` is the capacity of `stored` in bytes; it must hold width * height * 4 bytes,
// else the result is -1 and nothing is read or written. The frames must not overlap.
int32_t UpdateChangeBox(uint8_t* stored, int64_t stored_size, const uint8_t* frame,
                        int32_t width, int32_t height, Screen_Capture::ImageRect* box);

// The adapter's UpdateChangeRects: UpdateChangeBox, then, when something changed, each of
// the two change rectangles becomes CombineRects of itself and the box. Returns the pixels
// in the box, 0 when nothing changed (rectangles untouched), -1 on a bad argument (nothing
// read or written).
int32_t UpdateChangeRects(uint8_t* stored, int64_t stored_size, const uint8_t* frame,
                          int32_t width, int32_t height,
                          std::span<Screen_Capture::ImageRect, 2> change_rects);

// ---- The change box found while it is copied, a band of rows at a time ----------------------
//
// The same box and the same stored frame as UpdateChangeBox, in two steps, so that the column
// scan and the copy of a row can run right before the JPEG encoder reads that row of the new
// frame, while it is in cache. Begin finds the box's top and bottom rows and the columns of
// its first and last changed pixels (every row outside [top, bottom) is equal in both frames);
// Continue then takes the box rows in order: each row's pixels left and right of the box found
// so far widen it (the scan of FindChangeBox, row for row), and the row's part inside the box
// as it stands then is copied into the stored frame with streaming stores. Pixels of that row
// outside that part were compared equal, so the copied row equals the new frame's row, and
// nothing outside the final box is written. Once Continue has reached the bottom, the box is
// exactly FindChangeBox's and the stored frame exactly UpdateChangeBox's.
//
// The scan holds no pointer: the caller passes the same two frames to every step (the stored
// frame's rows from next_row down are still the old ones, which the scan compares).
struct ChangeBoxScan {
  ChangeScanFns scan{};
  int32_t width = 0;
  Screen_Capture::ImageRect box;  // rows exact from Begin on; columns widen until done
  int32_t next_row = 0;           // the first box row not yet scanned and copied
  bool done() const { return next_row >= box.bottom; }
  // Pixels in the box as it stands: a lower bound of the final count until done.
  int32_t pixels() const {
    return IsClearedRect(box) ? 0 : (box.right - box.left) * (box.bottom - box.top);
  }
};

// Starts the scan of two width x height frames (arguments as FindChangeBox). Returns the
// pixels in the box as it stands (0: the frames are equal, the box is cleared and done; -1: a
// bad argument, nothing read, *scan untouched).
int32_t BeginChangeBoxScan(const uint8_t* stored, const uint8_t* frame, int32_t width,
                           int32_t height, ChangeBoxScan* scan);
// The same with one chosen set of scan kernels (tests); -1 also when this processor cannot
// run them.
int32_t BeginChangeBoxScanWithKernel(ChangeKernel kernel, const uint8_t* stored,
                                     const uint8_t* frame, int32_t width, int32_t height,
                                     ChangeBoxScan* scan);
// Scans and copies the box rows from scan->next_row up to (not including) row_end; nothing
// once done. Call devdrv::finish_streamed_copy (frame_copy.h) before the stored frame is read
// through another path than these functions' own.
void ContinueChangeBoxScan(uint8_t* stored, const uint8_t* frame, ChangeBoxScan* scan,
                           int32_t row_end);

// ---- Encoding choice ----------------------------------------------------------------------

// Encoding modes of the adapter's packages.
inline constexpr int32_t kEncodingYuv422 = 2;  // raw YUV 4:2:2 block packages
inline constexpr int32_t kEncodingJpeg = 3;    // JPEG packages

// The leaky bucket behind the automatic choice between JPEG and YUV 4:2:2: the level counts
// changed pixels in units of 32 pixels and drains by ten output frames' worth of pixels per
// second. Above two frames' worth the adapter switches to JPEG (and the level is set to 18
// frames' worth, so it takes at least 1.6 s without changes to come back); below two it
// switches back to YUV 4:2:2. Exactly two switches neither way.
struct EncodingBucket {
  bool encode_auto = false;   // automatic switching allowed; otherwise nothing changes
  int32_t level_unit = 0;     // one output frame: output width * output height >> 5
  int32_t mode = 0;           // kEncodingYuv422 or kEncodingJpeg
  int32_t level = 0;          // 0 .. level_unit * 20, units of 32 pixels
  uint32_t level_time = 0;    // when level was last updated: low 32 bits of the ms clock
};

enum class EncodingSwitch {
  kNone,
  kToYuv422,  // the caller starts a full refresh (both rectangles full, index 0, count 0)
  kToJpeg,    // no full refresh: the first JPEG of each slot encodes the whole frame
};

// One update of the bucket by `changed_pixels` (negative counts as 0) at `now_ms` (low 32
// bits of the wall-clock ms; the elapsed time is a wrapping 32-bit difference, so a wrap of
// the clock drains normally). `display_id` and `frame_count` only go into the log line of a
// switch: "[%d] Encode mode change to YUV422 mode, level = %d, @ %d" or
// "[%d] Encode mode change to JPEG mode, level = %d @ %d". Does nothing while
// encode_auto is false.
EncodingSwitch UpdateEncodingMode(EncodingBucket& bucket, int32_t changed_pixels,
                                  uint32_t now_ms, uint32_t display_id, uint32_t frame_count);

// True when UpdateEncodingMode(bucket, n, now_ms) switches nowhere for changed_pixels and for
// every larger n: automatic switching is off, or the mode is JPEG and the level stays at two
// frames' worth or above (a larger change only raises the level). Changes nothing, logs
// nothing.
bool EncodingModeKeptFor(const EncodingBucket& bucket, int32_t changed_pixels, uint32_t now_ms);
