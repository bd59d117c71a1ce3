// The buffers that feed the JPEG encoder: the adapter's stored frame (input size) and its
// composition buffer (output size). Both are 32-bit B, G, R, A pictures rows width * 4 bytes
// apart, holding whole 8-row MCU rows (mcu_rows_buffer_size); the rows past the picture are
// zero. Taken with osfree_malloc and given back with osfree_free by their owner.
//
// A buffer's size member is always the capacity of the block it points at (0 with none), so
// a user that checks the size before it copies never writes past the block, also after an
// allocation failed.
#pragma once

#include <cstdint>

namespace devdrv {

// Makes `*buffer` (capacity `*size` bytes) hold a width x height picture in whole MCU rows
// whose rows below the picture are black: replaces it by a zeroed block when it is smaller,
// otherwise clears those rows, which earlier pictures of a taller or wider mode may have
// filled. False, with the old block and its size kept, for a size that is not positive or
// does not fit in int32, or when a new block cannot be had.
bool prepare_mcu_rows(uint8_t** buffer, int32_t* size, int32_t width, int32_t height);

}  // namespace devdrv
