// The CoreVideo display link on the simulated machine's displays.
#include <CoreVideo/CoreVideo.h>

#include <cmath>

#include "displays.h"

const char* const kCVPixelBufferPixelFormatTypeKey = "PixelFormatType";

struct __CVDisplayLink {
  CGDirectDisplayID display = 0;
};

CVReturn CVDisplayLinkCreateWithCGDisplay(CGDirectDisplayID displayID, CVDisplayLinkRef* displayLinkOut) {
  if (!displayLinkOut) return kCVReturnInvalidArgument;
  *displayLinkOut = nullptr;
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  if (!m.find(displayID)) return kCVReturnInvalidDisplay;
  *displayLinkOut = new __CVDisplayLink{displayID};
  return kCVReturnSuccess;
}

CVTime CVDisplayLinkGetNominalOutputVideoRefreshPeriod(CVDisplayLinkRef displayLink) {
  const CVTime indefinite{0, 0, kCVTimeIsIndefinite};
  if (!displayLink) return indefinite;
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(displayLink->display);
  if (!d) return indefinite;
  double hz = 0.0;
  const auto surface = m.screen.surfaces.find(d->id);
  if (surface != m.screen.surfaces.end() && surface->second.link_refresh_hz) {
    hz = *surface->second.link_refresh_hz;
  } else if (const simmac::DisplayMode* mode = d->current()) {
    hz = mode->refresh_hz;
  }
  // A period of 1000 / (hz x 1000) seconds, so that scale / value gives back the rate to
  // a thousandth of a hertz (59.94 Hz: 1000 / 59940).
  if (!(hz > 0.0) || hz > 1e6) return indefinite;
  return CVTime{1000, static_cast<int32_t>(std::lround(hz * 1000.0)), 0};
}

void CVDisplayLinkRelease(CVDisplayLinkRef displayLink) { delete displayLink; }
