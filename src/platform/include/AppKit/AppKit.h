// Stand-in for the AppKit application object of the display service.
#pragma once

class NSApplication {
 public:
  // The process's shared application object, created on first use.
  static NSApplication* sharedApplication();

 private:
  NSApplication() = default;
};

// The shared application object once it exists, else null.
extern NSApplication* NSApp;

// --- the cursor ---------------------------------------------------------------------------
#include <CoreGraphics/CoreGraphics.h>

#include <memory>

typedef CGPoint NSPoint;

// A picture as AppKit holds it. Only its TIFF representation is read.
class NSImage {
 public:
  // The picture encoded as image data that ImageIO decodes; owned by the image and valid
  // while it lives (autoreleased in the real framework). Never null.
  CFDataRef TIFFRepresentation() const { return tiff_; }

  explicit NSImage(CFDataRef tiff) : tiff_(tiff) {}  // takes over one reference
  ~NSImage() { CFRelease(tiff_); }
  NSImage(const NSImage&) = delete;
  NSImage& operator=(const NSImage&) = delete;

 private:
  CFDataRef tiff_;
};

class NSCursor {
 public:
  // The cursor the system shows now, whichever application set it; null when there is
  // none (hidden, or the window server gives none). A snapshot: later cursor changes do not
  // alter the object.
  static std::shared_ptr<NSCursor> currentSystemCursor();

  // Owned by the cursor.
  NSImage* image() const { return image_.get(); }
  // The click point in the image, points from its top left (may be fractional).
  NSPoint hotSpot() const { return hotSpot_; }

  NSCursor(std::unique_ptr<NSImage> image, NSPoint hotSpot) : image_(std::move(image)), hotSpot_(hotSpot) {}

 private:
  std::unique_ptr<NSImage> image_;
  NSPoint hotSpot_;
};

// The workspace and its session notifications.
#include <AppKit/NSWorkspace.h>
