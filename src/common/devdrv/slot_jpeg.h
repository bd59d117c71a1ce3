// What a package slot's buffer holds as a JPEG, for the partial update of that slot's next
// package: the slot's previous package may be spliced into only when it is a whole-output
// JPEG of this adapter's encoder at the quality a rectangle JPEG gets now and of the output
// size the next package is built for. Rectangle MCUs quantised with other tables, or placed
// on another MCU grid, would corrupt the picture without any index check noticing (a JPEG of
// another size can hold the same number of MCUs).
//
// Plain data, written and read on the adapter's capture thread only.
#pragma once

#include <cstdint>

namespace devdrv {

struct SlotJpeg {
  int32_t quality = 0;  // quality of the frame JPEG written into the slot; 0 none
  int32_t width = 0;    // its size in pixels (rows: the output height rounded up to 8)
  int32_t rows = 0;
  int32_t length = 0;   // the package length it was written with
};

// Whether the slot's bytes (`slot_length` of them now) may be indexed for a merge of a
// rectangle JPEG at `quality` into a width x rows frame JPEG. A record whose length is not
// the slot's length is stale (the slot was cleared or took a block package since): then
// the index itself judges the bytes, and refuses them as not being a frame JPEG.
inline bool slot_jpeg_may_be_merged(const SlotJpeg& record, int32_t slot_length, int32_t quality,
                                    int32_t width, int32_t rows) {
  if (record.quality == 0 || record.length != slot_length) return true;
  return record.quality == quality && record.width == width && record.rows == rows;
}

}  // namespace devdrv
