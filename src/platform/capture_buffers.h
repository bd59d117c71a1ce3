// The CoreMedia and CoreVideo objects of captured frames. Internal to src/platform.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace simmac {

struct PixelBuffer : __CVBuffer {
  size_t width = 0;  // pixels
  size_t height = 0;
  size_t bytes_per_row = 0;
  OSType format = kCVPixelFormatType_32BGRA;
  std::vector<uint8_t> bytes;  // height x bytes_per_row
  std::atomic<int> locks{0};
  std::function<void()> on_release;  // runs when the last reference goes

  ~PixelBuffer() override {
    if (on_release) on_release();
  }
};

struct SampleBuffer : opaqueCMSampleBuffer {
  CVPixelBufferRef image = nullptr;  // one reference, or none

  ~SampleBuffer() override {
    if (image) CFRelease(image);
  }
};

inline PixelBuffer* pixels_of(CVPixelBufferRef buffer) { return static_cast<PixelBuffer*>(buffer); }

// A zeroed BGRA buffer, rows padded to 64 bytes, holding one reference.
PixelBuffer* new_pixel_buffer(size_t width, size_t height, std::function<void()> on_release);
// Takes over the reference to `image`, which may be null.
CMSampleBufferRef new_sample_buffer(CVPixelBufferRef image);

}  // namespace simmac
