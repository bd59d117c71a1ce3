// Stand-in for the CoreGraphics calls of the system, backed by the simulated machine.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>

typedef double CGFloat;
struct CGPoint { CGFloat x = 0, y = 0; };
struct CGSize { CGFloat width = 0, height = 0; };
struct CGRect { CGPoint origin; CGSize size; };
inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return CGRect{{x, y}, {w, h}}; }

#include <CoreGraphics/CGGeometry.h>

typedef uint32_t CGWindowID;
typedef uint32_t CGWindowListOption;
typedef uint32_t CGWindowImageOption;
enum : uint32_t {
  kCGWindowListOptionAll = 0,
  kCGWindowListOptionOnScreenOnly = 1u << 0,
};
enum : uint32_t { kCGWindowImageDefault = 0 };
inline constexpr CGWindowID kCGNullWindowID = 0;

extern const CFStringRef kCGWindowName;
extern const CFStringRef kCGWindowOwnerName;
extern const CFStringRef kCGWindowNumber;

struct CGImage;
typedef CGImage* CGImageRef;

// The on-screen windows' information; the names of other apps' windows are present only
// once screen recording is allowed. Null when the window server gives no list.
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow);
// An image of the windows in `bounds`; asking for one makes the system prompt the user for
// the screen-recording permission the first time.
CGImageRef CGWindowListCreateImage(CGRect bounds, CGWindowListOption option, CGWindowID window,
                                   CGWindowImageOption imageOption);
void CGImageRelease(CGImageRef image);
size_t CGImageGetWidth(CGImageRef image);
size_t CGImageGetHeight(CGImageRef image);

#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGDisplayConfiguration.h>
#include <CoreGraphics/CGImage.h>
#include <CoreGraphics/CGEvent.h>
