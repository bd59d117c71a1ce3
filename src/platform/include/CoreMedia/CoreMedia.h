// Stand-in for the CoreMedia pieces of captured frames: times and sample buffers.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>

#include <cstdint>

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef uint32_t CMTimeFlags;
enum : uint32_t { kCMTimeFlags_Valid = 1u << 0 };

// value / timescale seconds.
struct CMTime {
  CMTimeValue value = 0;
  CMTimeScale timescale = 0;
  CMTimeFlags flags = 0;
  int64_t epoch = 0;
};

// A valid time; a timescale of 0 or less gives an invalid one.
inline CMTime CMTimeMake(int64_t value, int32_t timescale) {
  return CMTime{value, timescale, timescale > 0 ? kCMTimeFlags_Valid : 0u, 0};
}

// One captured sample: a frame's image, or none (status samples). Reference-counted with
// CFRetain / CFRelease.
struct opaqueCMSampleBuffer : __CFType {
 protected:
  opaqueCMSampleBuffer() = default;  // made by the system only
};
typedef opaqueCMSampleBuffer* CMSampleBufferRef;

// The sample's image, valid while the sample lives (not retained); null when it carries
// none or for a null sample.
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf);
