// The CoreMedia and CoreVideo objects of captured frames. Internal to src/platform.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace simmac {

// The memory of one capture stream's or session's pixel buffers, reused as the system's
// capture reuses the surfaces of its buffer pool: a buffer's bytes come back here when its
// last reference goes, and the next buffer of the same size takes them, with an earlier
// frame's picture in them until it is overwritten. So a running capture takes no new frame
// memory for every frame. Shared with the buffers, which may outlive their capture.
// Thread-safe.
class PixelBufferPool {
 public:
  // `size` bytes: kept ones of that size, otherwise new zeroed ones.
  std::vector<uint8_t> take(size_t size);
  // Keeps `bytes` for a later take of their size (at most a few; others are let go).
  void give(std::vector<uint8_t> bytes);

 private:
  static constexpr size_t kKept = 4;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> kept_;  // under mutex_
};

struct PixelBuffer : __CVBuffer {
  size_t width = 0;  // pixels
  size_t height = 0;
  size_t bytes_per_row = 0;
  OSType format = kCVPixelFormatType_32BGRA;
  std::vector<uint8_t> bytes;  // height x bytes_per_row
  std::atomic<int> locks{0};
  std::function<void()> on_release;  // runs when the last reference goes
  std::shared_ptr<PixelBufferPool> pool;  // where `bytes` go back to; none: freed

  ~PixelBuffer() override {
    if (on_release) on_release();
    if (pool) pool->give(std::move(bytes));
  }
};

struct SampleBuffer : opaqueCMSampleBuffer {
  CVPixelBufferRef image = nullptr;  // one reference, or none

  ~SampleBuffer() override {
    if (image) CFRelease(image);
  }
};

inline PixelBuffer* pixels_of(CVPixelBufferRef buffer) { return static_cast<PixelBuffer*>(buffer); }

// A BGRA buffer, rows padded to 64 bytes, holding one reference. Its bytes are zero, or,
// when taken from `pool`, those of an earlier buffer of the same size there.
PixelBuffer* new_pixel_buffer(size_t width, size_t height, std::function<void()> on_release,
                              std::shared_ptr<PixelBufferPool> pool = nullptr);
// Takes over the reference to `image`, which may be null.
CMSampleBufferRef new_sample_buffer(CVPixelBufferRef image);

}  // namespace simmac
