// CoreGraphics display queries and screen images on the simulated machine's displays.
#include <CoreGraphics/CoreGraphics.h>

#include "cgimage.h"
#include "pictures.h"

// Holds its own copy of the mode, so it stays valid after the model's lock is released and after
// the display changes or goes away.
struct CGDisplayMode : __CFType {
  explicit CGDisplayMode(const simmac::DisplayMode& m) : mode(m) {}
  simmac::DisplayMode mode;
};

void CGImageRelease(CGImageRef image) { CFRelease(image); }
size_t CGImageGetWidth(CGImageRef image) { return image ? image->width : 0; }
size_t CGImageGetHeight(CGImageRef image) { return image ? image->height : 0; }
size_t CGImageGetBytesPerRow(CGImageRef image) { return image ? image->bytes_per_row : 0; }
CGBitmapInfo CGImageGetBitmapInfo(CGImageRef image) { return image ? image->bitmap_info : 0; }
CGImageAlphaInfo CGImageGetAlphaInfo(CGImageRef image) {
  // The bitmap information also carries the byte order; the mask keeps just the alpha part.
  return image ? image->bitmap_info & kCGBitmapAlphaInfoMask : kCGImageAlphaNone;
}
size_t CGImageGetBitsPerPixel(CGImageRef image) { return image ? image->bits_per_pixel : 0; }
size_t CGImageGetBitsPerComponent(CGImageRef image) { return image ? image->bits_per_component : 0; }
// The provider is a member of the image, so the pointer is good only while the image lives and
// must not be released by itself.
CGDataProviderRef CGImageGetDataProvider(CGImageRef image) { return image ? &image->provider : nullptr; }

// The copy is independent of the image and may outlive it; the caller releases it. An image from
// CGWindowListCreateImage has no bytes and a size of 0, which gives empty data.
CFDataRef CGDataProviderCopyData(CGDataProviderRef provider) {
  if (!provider) return nullptr;
  const uint8_t* bytes = provider->bytes.get();
  return new __CFData(std::vector<UInt8>(bytes, bytes + provider->size));
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(display);
  // An unknown display gives an all-zero rectangle, which a caller can tell from a real display by
  // its zero size.
  if (!d) return CGRect{};
  return CGRectMake(d->bounds.x, d->bounds.y, d->bounds.width, d->bounds.height);
}

CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(display);
  // Null both for an unknown display and for one without a current mode. Otherwise the caller owns
  // the new object and releases it with CGDisplayModeRelease.
  const simmac::DisplayMode* mode = d ? d->current() : nullptr;
  return mode ? new CGDisplayMode(*mode) : nullptr;
}

CFArrayRef CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, CFDictionaryRef) {
  simmac::DisplayModel& m = simmac::display_model();
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(display);
  if (!d) return nullptr;
  auto* modes = new __CFArray();
  // Each mode object's first reference goes to the array, whose destructor releases it, so a
  // caller that keeps a mode beyond the array must retain it. A display without modes gives an
  // empty array, an unknown one null.
  for (const simmac::DisplayMode& mode : d->modes) modes->items.push_back(new CGDisplayMode(mode));
  return modes;
}

CGDisplayModeRef CGDisplayModeRetain(CGDisplayModeRef mode) {
  // CFRetain ignores null, so a null mode passes straight through.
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
  // An unknown display and one that mirrors nothing both end in kCGNullDirectDisplay.
  const simmac::DisplayState* master = d ? simmac::mirror_master(m, *d) : nullptr;
  return master ? master->id : kCGNullDirectDisplay;
}

CGImageRef CGDisplayCreateImage(CGDirectDisplayID display) {
  simmac::DisplayModel& m = simmac::display_model();
  // Held until new_image has laid out the pixels, so the display's picture cannot be changed
  // halfway through.
  std::lock_guard lock(m.mutex);
  const simmac::DisplayState* d = m.find(display);
  // A display that is listed but offline has bounds and modes, yet gives no image.
  if (!d || !d->online) return nullptr;
  simmac::Picture scratch;
  const simmac::Picture* shown = simmac::shown_picture(m, *d, scratch);
  if (!shown) return nullptr;
  // In the layout of the display's frame buffer; rows aligned to 64 bytes by default, so a
  // width that is not a multiple of 16 pixels gives padded rows.
  return simmac::new_image(*shown, d->image_format);
}
