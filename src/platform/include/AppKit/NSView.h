// Stand-in for AppKit's view, window and view-controller classes, as far as a popover's
// content uses them. Coordinates:
// - Screen and window frames are in points of the global screen space with its origin at
//   the bottom left of the main screen and y growing upwards, as AppKit gives them.
// - Inside a view, drawing and clicks use the view's own flipped space: points from the
//   view's top left, y growing downwards (what a hosted declarative view lays out in).
// Everything here is used on the main thread only, as AppKit requires.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <memory>

typedef CGPoint NSPoint;
typedef CGRect NSRect;
typedef CGSize NSSize;

typedef struct _cairo cairo_t;

class NSWindow {
 public:
  virtual ~NSWindow() = default;
  // The window's frame in screen coordinates.
  NSRect frame() const { return frame_; }
  void setFrame(NSRect frame) { frame_ = frame; }

 private:
  NSRect frame_{};
};

class NSView {
 public:
  virtual ~NSView() = default;

  // The window the view is in, or null while it is in none. Not owned: the window's owner
  // (the popover that shows it) sets and clears it.
  NSWindow* window() const { return window_; }
  void setWindow(NSWindow* window) { window_ = window; }

  // The view's size in points (its frame's size; the origin is where its window puts it).
  NSSize frameSize() const { return frameSize_; }
  void setFrameSize(NSSize size) { frameSize_ = size; }
  // The frame's origin in its window's coordinates (points from the window's bottom left,
  // y up); (0, 0) for a view that fills its window.
  NSPoint frameOrigin() const { return frameOrigin_; }
  void setFrameOrigin(NSPoint origin) { frameOrigin_ = origin; }
  // The view's own rectangle: (0, 0) and its frame's size.
  NSRect bounds() const { return NSRect{{0, 0}, frameSize_}; }

  // The size the view wants when nothing constrains it, in points.
  virtual NSSize fittingSize() { return frameSize_; }

  // Draws the view into `cr`, whose user space is the view's flipped space in points (the
  // caller has set the backing scale as a Cairo scale). The view's area is
  // (0, 0, frameSize). The default draws nothing.
  virtual void drawInContext(cairo_t* cr) { (void)cr; }

  // A left mouse-down at `point` in the view's flipped space, as the window server hands it
  // to the application that owns the view. The default ignores it.
  virtual void mouseDownAt(CGPoint point) { (void)point; }

 private:
  NSWindow* window_ = nullptr;
  NSSize frameSize_{};
  NSPoint frameOrigin_{};
};

class NSViewController {
 public:
  virtual ~NSViewController() = default;
  // The controller's view, made on first use and owned by the controller. Never null.
  virtual NSView* view() = 0;
  // The content size that the controller asks of a container such as a popover, in
  // points; zero for "no preference".
  virtual NSSize preferredContentSize() { return NSSize{}; }
};
