// Stand-in for the CoreGraphics display list, backed by the simulated machine's displays.
#pragma once

#include <cstdint>

typedef uint32_t CGDirectDisplayID;
typedef int32_t CGError;
enum : int32_t {
  kCGErrorSuccess = 0,
  kCGErrorFailure = 1000,
  kCGErrorIllegalArgument = 1001,
};
inline constexpr CGDirectDisplayID kCGNullDirectDisplay = 0;

// Both fill at most `maxDisplays` ids into `displays` and store the number written in
// `displayCount`; with `displays` null they store the total number instead (and ignore
// `maxDisplays`). kCGErrorIllegalArgument when `displayCount` is null.
//
// Displays connected to the system, drawable or not (active, mirrored or asleep).
CGError CGGetOnlineDisplayList(uint32_t maxDisplays, CGDirectDisplayID* displays, uint32_t* displayCount);
// Active (drawable) displays; the first entry is the main display.
CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* displays, uint32_t* displayCount);
