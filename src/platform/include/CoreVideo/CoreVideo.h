// Stand-in for the CoreVideo display link, of which the system reads only the display's
// nominal refresh period.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

typedef int32_t CVReturn;
enum : int32_t {
  kCVReturnSuccess = 0,
  kCVReturnInvalidArgument = -6661,
  kCVReturnInvalidDisplay = -6670,
};
enum : int32_t { kCVTimeIsIndefinite = 1 << 0 };

// A time of timeValue / timeScale seconds.
struct CVTime {
  int64_t timeValue = 0;
  int32_t timeScale = 0;
  int32_t flags = 0;
};

struct __CVDisplayLink;
typedef __CVDisplayLink* CVDisplayLinkRef;

// kCVReturnSuccess and a new link in `displayLinkOut` (released with CVDisplayLinkRelease);
// kCVReturnInvalidDisplay for an unknown display; kCVReturnInvalidArgument for a null out.
CVReturn CVDisplayLinkCreateWithCGDisplay(CGDirectDisplayID displayID, CVDisplayLinkRef* displayLinkOut);
// The period of one refresh of the link's display. When the display reports no rate, the
// time is indefinite: value and scale 0, flags kCVTimeIsIndefinite.
CVTime CVDisplayLinkGetNominalOutputVideoRefreshPeriod(CVDisplayLinkRef displayLink);
void CVDisplayLinkRelease(CVDisplayLinkRef displayLink);  // null is ignored

// --- pixel buffers ------------------------------------------------------------------------
// The image of a captured frame: 32-bit pixels, rows `bytes per row` apart (at least
// width x 4, padded to 64 bytes as the system lays them out). Reference-counted with
// CFRetain / CFRelease. The pixels are readable only while the base address is locked.
typedef uint32_t OSType;
typedef uint64_t CVOptionFlags;
typedef uint64_t CVPixelBufferLockFlags;
enum : uint64_t { kCVPixelBufferLock_ReadOnly = 1 };
// 'BGRA': bytes B, G, R, A.
enum : OSType { kCVPixelFormatType_32BGRA = 0x42475241 };
// The key of the pixel format in a capture output's video settings.
extern const char* const kCVPixelBufferPixelFormatTypeKey;
enum : int32_t { kCVReturnError = -6660 };

struct __CVBuffer : __CFType {
 protected:
  __CVBuffer() = default;  // made by the system only
};
typedef __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;

// kCVReturnSuccess; kCVReturnInvalidArgument for a null buffer; kCVReturnError when the
// system cannot map the buffer (simmac::set_pixel_buffer_lock_fails). Locks nest; each
// successful lock needs one unlock with the same flags.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags unlockFlags);
// The first pixel while locked; null while unlocked or for a null buffer.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer);
// 0 for a null buffer.
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);   // pixels
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);  // pixels
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);
