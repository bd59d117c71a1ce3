// Stand-in for AppKit: the application object, its delegate, images and the cursor, and
// (in the headers included at the end) views, the status bar, popovers and events.
//
// Threads: AppKit's user-interface objects belong to the main thread. The stand-in traps
// (aborts with a message) when one of the calls marked "main thread" below is made on
// another thread, so that code which would misbehave on a Mac fails here.
#pragma once

#include <CoreGraphics/CoreGraphics.h>
#include <Foundation/Foundation.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef CGPoint NSPoint;
typedef CGRect NSRect;
typedef CGSize NSSize;

class NSApplication;

// NSApplicationActivationPolicy.
typedef NSInteger NSApplicationActivationPolicy;
inline constexpr NSApplicationActivationPolicy NSApplicationActivationPolicyRegular = 0;
inline constexpr NSApplicationActivationPolicy NSApplicationActivationPolicyAccessory = 1;
inline constexpr NSApplicationActivationPolicy NSApplicationActivationPolicyProhibited = 2;

// The application delegate protocol, as far as this system implements it. The application
// calls these on the main thread. The defaults do what AppKit does for a delegate that
// does not implement the method.
class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;
  virtual void applicationWillFinishLaunching(const NSNotification& notification) { (void)notification; }
  virtual void applicationDidFinishLaunching(const NSNotification& notification) { (void)notification; }
  // A reopen request (the user opened the running app again). YES lets the application do
  // its default handling (bring back or open a window); NO leaves it to the delegate.
  virtual bool applicationShouldHandleReopen(NSApplication* sender, bool hasVisibleWindows) {
    (void)sender;
    (void)hasVisibleWindows;
    return true;
  }
  virtual void applicationWillTerminate(const NSNotification& notification) { (void)notification; }
};

// Never destroyed, as the system's string constants: a queue may post them while the process
// exits.
inline const NSNotificationName& NSApplicationWillFinishLaunchingNotification =
    *new NSNotificationName("NSApplicationWillFinishLaunchingNotification");
inline const NSNotificationName& NSApplicationDidFinishLaunchingNotification =
    *new NSNotificationName("NSApplicationDidFinishLaunchingNotification");
inline const NSNotificationName& NSApplicationWillTerminateNotification =
    *new NSNotificationName("NSApplicationWillTerminateNotification");

class NSApplication {
 public:
  // The process's shared application object, created on first use. Any thread.
  static NSApplication* sharedApplication();

  // Main thread. A new application is regular until set otherwise. True when the policy
  // was applied (always, for the three known values; false and no change for others).
  NSApplicationActivationPolicy activationPolicy() const;
  bool setActivationPolicy(NSApplicationActivationPolicy policy);
  // Main thread. Makes this the active application (the simulated machine has one active
  // application at a time; `flag` is accepted and not modelled further).
  void activateIgnoringOtherApps(bool flag);
  bool isActive() const;

  // The delegate, held weakly as AppKit holds it (its owner keeps it alive). Main thread.
  std::shared_ptr<NSApplicationDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<NSApplicationDelegate>& delegate) { delegate_ = delegate; }

  // Main thread. Finishes launching (applicationWillFinishLaunching:, then
  // applicationDidFinishLaunching: on the delegate) and then runs the main run loop, which
  // drains the main queue and delivers the window server's events. Returns only when the
  // loop is stopped; terminate: ends the process instead.
  void run();
  bool isRunning() const { return running_; }

  // Main thread. Ends the application as AppKit does: the delegate's
  // applicationWillTerminate:, then the process exits with status 0 (exit(), so atexit
  // handlers and static destructors run; code after the call is never reached).
  [[noreturn]] void terminate(NSObject* sender);

 private:
  NSApplication() = default;
  friend struct NSApplicationAccess;  // the simulated window server's entry points

  std::weak_ptr<NSApplicationDelegate> delegate_;
  NSApplicationActivationPolicy policy_ = NSApplicationActivationPolicyRegular;
  bool active_ = false;
  bool running_ = false;
};

// The shared application object once it exists, else null.
extern NSApplication* NSApp;

// --- images and the cursor -----------------------------------------------------------------

// A picture as AppKit holds it: the cursor's picture (read through its TIFF
// representation), or a bitmap read from a file (named images of the main bundle).
class NSImage {
 public:
  // The image named `name` in the main bundle's resources (a PNG file "<name>.png"), or
  // null when there is none or it cannot be read. As AppKit does, the same name gives the
  // same object for the life of the process, so a template flag set on it stays. Any
  // thread.
  static std::shared_ptr<NSImage> imageNamed(const std::string& name);
  // An image read from a PNG file, or null when it cannot be read. Its size in points is
  // its pixel size at the file's resolution (72 dots an inch when the file gives none).
  static std::shared_ptr<NSImage> imageWithContentsOfFile(const std::string& path);

  // The picture encoded as image data that ImageIO decodes; owned by the image and valid
  // while it lives (autoreleased in the real framework). Never null for the cursor's
  // picture; null for a bitmap read from a file (not modelled).
  CFDataRef TIFFRepresentation() const { return tiff_; }

  // The image's size in points.
  NSSize size() const { return size_; }

  // A template image is drawn from its alpha channel only, in the colour of the place it
  // is drawn (the menu bar's own colour). Main thread, as the image's users are.
  bool isTemplate() const { return template_; }
  void setTemplate(bool isTemplate) { template_ = isTemplate; }

  // Not AppKit: the bitmap as the simulated window server draws it, RGBA with straight
  // alpha, `pixels_wide` x 4 bytes a row; empty for the cursor's picture.
  struct Bitmap {
    uint32_t pixels_wide = 0;
    uint32_t pixels_high = 0;
    std::vector<uint8_t> rgba;
  };
  const Bitmap& bitmap() const { return bitmap_; }

  explicit NSImage(CFDataRef tiff) : tiff_(tiff) {}  // takes over one reference
  NSImage(Bitmap bitmap, NSSize size) : size_(size), bitmap_(std::move(bitmap)) {}
  ~NSImage() {
    if (tiff_) CFRelease(tiff_);
  }
  NSImage(const NSImage&) = delete;
  NSImage& operator=(const NSImage&) = delete;

 private:
  CFDataRef tiff_ = nullptr;
  NSSize size_{};
  bool template_ = false;
  Bitmap bitmap_;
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
#include <AppKit/NSView.h>
#include <AppKit/NSEvent.h>
#include <AppKit/NSStatusBar.h>
#include <AppKit/NSPopover.h>
