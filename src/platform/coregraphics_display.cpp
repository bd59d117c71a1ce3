// CoreGraphics display queries and screen images on the simulated machine's displays.
#include <CoreGraphics/CoreGraphics.h>

#include <cstring>

#include "cgimage.h"
#include "pictures.h"

struct CGDisplayMode : __CFType {
  explicit CGDisplayMode(const simmac::DisplayMode& m) : mode(m) {}
  simmac::DisplayMode mode;
};

namespace simmac {

CGImage* new_image(size_t width, size_t height, size_t alignment) {
  auto* image = new CGImage();
  image->width = width;
  image->height = height;
  image->bytes_per_row = (width * 4 + alignment - 1) / alignment * alignment;
  image->provider.bytes.assign(image->bytes_per_row * height, 0);
  return image;
}

}  // namespace simmac

void CGImageRelease(CGImageRef image) { CFRelease(image); }
size_t CGImageGetWidth(CGImageRef image) { return image ? image->width : 0; }
size_t CGImageGetHeight(CGImageRef image) { return image ? image->height : 0; }
size_t CGImageGetBytesPerRow(CGImageRef image) { return image ? image->bytes_per_row : 0; }
CGDataProviderRef CGImageGetDataProvider(CGImageRef image) { return image ? &image->provider : nullptr; }

CFDataRef CGDataProviderCopyData(CGDataProviderRef provider) {
  return provider ? new __CFData(provider->bytes) : nullptr;
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(display);
  if (!d) return CGRect{};
  return CGRectMake(d->bounds.x, d->bounds.y, d->bounds.width, d->bounds.height);
}

CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(display);
  const simmac::DisplayMode* mode = d ? d->current() : nullptr;
  return mode ? new CGDisplayMode(*mode) : nullptr;
}

CFArrayRef CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, CFDictionaryRef) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(display);
  if (!d) return nullptr;
  auto* modes = new __CFArray();
  for (const simmac::DisplayMode& mode : d->modes) modes->items.push_back(new CGDisplayMode(mode));
  return modes;
}

CGDisplayModeRef CGDisplayModeRetain(CGDisplayModeRef mode) {
  CFRetain(mode);
  return mode;
}

void CGDisplayModeRelease(CGDisplayModeRef mode) { CFRelease(mode); }
size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode) { return mode ? mode->mode.width : 0; }
size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef mode) { return mode ? mode->mode.height : 0; }
double CGDisplayModeGetRefreshRate(CGDisplayModeRef mode) { return mode ? mode->mode.refresh_hz : 0.0; }

CGDirectDisplayID CGDisplayMirrorsDisplay(CGDirectDisplayID display) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(display);
  const simmac::DisplayState* master = d ? simmac::mirror_master(m, *d) : nullptr;
  return master ? master->id : kCGNullDirectDisplay;
}

CGImageRef CGDisplayCreateImage(CGDirectDisplayID display) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(display);
  if (!d || !d->online) return nullptr;
  simmac::Picture scratch;
  const simmac::Picture* shown = simmac::shown_picture(m, *d, scratch);
  if (!shown) return nullptr;
  // Screen images have their rows aligned to 64 bytes, so a width that is not a multiple
  // of 16 pixels gives padded rows.
  CGImage* image = simmac::new_image(shown->width, shown->height, 64);
  const size_t row_bytes = static_cast<size_t>(shown->width) * 4;
  for (size_t y = 0; y < shown->height; ++y)
    std::memcpy(&image->provider.bytes[y * image->bytes_per_row], &shown->bgra[y * row_bytes], row_bytes);
  return image;
}
