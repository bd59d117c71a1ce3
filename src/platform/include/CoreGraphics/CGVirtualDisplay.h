// The CoreGraphics virtual-display classes. The system has them but declares them in no
// public header, so this is our own declaration of the members the service uses, as C++
// classes backed by the simulated machine.
//
// Lifetime: a virtual display exists while a strong reference (std::shared_ptr) to its
// CGVirtualDisplay is held; releasing the last one removes it from the display list.
#pragma once

#include <CoreGraphics/CoreGraphics.h>
#include <dispatch/queue.h>

#include <memory>
#include <string>
#include <vector>

class CGVirtualDisplayMode {
 public:
  // initWithWidth:height:refreshRate: (pixels, hertz).
  CGVirtualDisplayMode(unsigned int width, unsigned int height, double refreshRate)
      : width_(width), height_(height), refreshRate_(refreshRate) {}

  unsigned int width() const { return width_; }
  unsigned int height() const { return height_; }
  double refreshRate() const { return refreshRate_; }

 private:
  unsigned int width_;
  unsigned int height_;
  double refreshRate_;
};

class CGVirtualDisplaySettings {
 public:
  bool hiDPI = false;                       // two pixels per point when set
  std::vector<CGVirtualDisplayMode> modes;  // the first becomes the current mode
};

class CGVirtualDisplayDescriptor {
 public:
  dispatch_queue_t queue = nullptr;  // where the system would call back; kept by identity
  std::string name;                  // UTF-8
  CGPoint whitePoint;                // CIE xy chromaticity
  CGPoint bluePrimary;
  CGPoint greenPrimary;
  CGPoint redPrimary;
  unsigned int maxPixelsHigh = 0;
  unsigned int maxPixelsWide = 0;
  CGSize sizeInMillimeters;
  unsigned int serialNum = 0;
  unsigned int productID = 0;
  unsigned int vendorID = 0;
};

class CGVirtualDisplay {
 public:
  // initWithDescriptor:. The system takes a copy of the descriptor and gives the display a
  // fresh id; null when it refuses. The display joins the list once settings are applied.
  static std::shared_ptr<CGVirtualDisplay> initWithDescriptor(const CGVirtualDisplayDescriptor& descriptor);

  // applySettings:. True when the system took the modes (at least one, none of zero
  // size); the display is then in the list with the first mode current.
  bool applySettings(const CGVirtualDisplaySettings& settings);

  CGDirectDisplayID displayID() const { return displayID_; }

  // The release of the last reference: the display leaves the list.
  ~CGVirtualDisplay();
  CGVirtualDisplay(const CGVirtualDisplay&) = delete;
  CGVirtualDisplay& operator=(const CGVirtualDisplay&) = delete;

 private:
  explicit CGVirtualDisplay(CGDirectDisplayID id) : displayID_(id) {}

  const CGDirectDisplayID displayID_;
};
