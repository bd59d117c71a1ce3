/*
 * Keeps a picture buffer large enough for its MCU rows, reusing the block when it fits.
 */
#include "common/devdrv/frame_buffers.h"

#include <cstddef>
#include <cstring>

#include "common/devdrv/output_mode.h"
#include "os_adapter/os_adapter.h"

namespace devdrv {

bool prepare_mcu_rows(uint8_t** buffer, int32_t* size, int32_t width, int32_t height) {
  const int32_t needed = mcu_rows_buffer_size(width, height);
  if (needed <= 0) return false;
  if (*buffer != nullptr && *size >= needed) {
    const size_t picture = static_cast<size_t>(width) * 4 * static_cast<size_t>(height);
    // Only the tail is cleared; the picture's own rows keep their earlier bytes.
    std::memset(*buffer + picture, 0, static_cast<size_t>(needed) - picture);
    return true;
  }
  auto* block = static_cast<uint8_t*>(osfree_malloc(needed));
  if (block == nullptr) return false;
  std::memset(block, 0, static_cast<size_t>(needed));
  // Freed only once the new block exists, so pointer and size still match after a failure.
  osfree_free(*buffer);
  *buffer = block;
  *size = needed;
  return true;
}

}  // namespace devdrv
