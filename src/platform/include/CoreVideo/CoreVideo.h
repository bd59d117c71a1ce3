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
