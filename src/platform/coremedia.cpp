// CoreMedia sample buffers and CoreVideo pixel buffers of captured frames.
#include <atomic>

#include "capture_buffers.h"
#include "simmac/simmac.h"

namespace {
std::atomic<bool> g_lock_fails{false};
}  // namespace

namespace simmac {

CVPixelBufferRef new_pixel_buffer(size_t width, size_t height, std::function<void()> on_release) {
  auto* buffer = new __CVBuffer();
  buffer->width = width;
  buffer->height = height;
  buffer->bytes_per_row = (width * 4 + 63) / 64 * 64;
  buffer->bytes.assign(buffer->bytes_per_row * height, 0);
  buffer->on_release = std::move(on_release);
  return buffer;
}

CMSampleBufferRef new_sample_buffer(CVPixelBufferRef image) {
  auto* sample = new opaqueCMSampleBuffer();
  sample->image = image;
  return sample;
}

void set_pixel_buffer_lock_fails(bool fails) { g_lock_fails.store(fails); }

}  // namespace simmac

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf) { return sbuf ? sbuf->image : nullptr; }

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags) {
  if (!pixelBuffer) return kCVReturnInvalidArgument;
  if (g_lock_fails.load()) return kCVReturnError;
  pixelBuffer->locks.fetch_add(1);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags) {
  if (!pixelBuffer) return kCVReturnInvalidArgument;
  int locks = pixelBuffer->locks.load();
  do {
    if (locks <= 0) return kCVReturnError;  // not locked
  } while (!pixelBuffer->locks.compare_exchange_weak(locks, locks - 1));
  return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer) {
  if (!pixelBuffer || pixelBuffer->locks.load() <= 0 || pixelBuffer->bytes.empty()) return nullptr;
  return pixelBuffer->bytes.data();
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? pixelBuffer->bytes_per_row : 0; }
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? pixelBuffer->width : 0; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? pixelBuffer->height : 0; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? pixelBuffer->format : 0; }
