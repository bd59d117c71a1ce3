// Stand-in for AppKit's events as far as global event monitors and the mouse location use
// them. Locations are in screen points (origin at the main screen's bottom left, y up).
#pragma once

#include <AppKit/NSView.h>
#include <Foundation/Foundation.h>

#include <cstdint>
#include <functional>
#include <memory>

// NSEventType: the event kinds the simulated window server sends.
typedef NSUInteger NSEventType;
inline constexpr NSEventType NSEventTypeLeftMouseDown = 1;
inline constexpr NSEventType NSEventTypeLeftMouseUp = 2;
inline constexpr NSEventType NSEventTypeRightMouseDown = 3;
inline constexpr NSEventType NSEventTypeRightMouseUp = 4;
inline constexpr NSEventType NSEventTypeKeyDown = 10;
inline constexpr NSEventType NSEventTypeKeyUp = 11;
inline constexpr NSEventType NSEventTypeOtherMouseDown = 25;
inline constexpr NSEventType NSEventTypeOtherMouseUp = 26;

// NSEventMask: bit n matches events of type n (NSEventMaskFromType).
typedef uint64_t NSEventMask;
inline constexpr NSEventMask NSEventMaskFromType(NSEventType type) { return NSEventMask{1} << type; }
inline constexpr NSEventMask NSEventMaskLeftMouseDown = NSEventMaskFromType(NSEventTypeLeftMouseDown);
inline constexpr NSEventMask NSEventMaskRightMouseDown = NSEventMaskFromType(NSEventTypeRightMouseDown);

class NSEvent : public NSObject {
 public:
  NSEvent(NSEventType type, NSPoint locationInScreen) : type_(type), location_(locationInScreen) {}
  NSEventType type() const { return type_; }
  // Where the event happened. For an event of another application, as a global monitor
  // receives it, in screen points.
  NSPoint locationInWindow() const { return location_; }

  // Calls `handler` on the main thread with each event matching `mask` that the window
  // server sends to another application (never for events sent to this one). Returns the
  // monitor's token, which removeMonitor: takes; null when the mask is 0 or the handler
  // empty. The handler may not change the event. Main thread.
  static std::shared_ptr<NSObject> addGlobalMonitorForEventsMatchingMask(NSEventMask mask,
                                                                          std::function<void(NSEvent*)> handler);
  // Removes the monitor of `eventMonitor`; a token that was already removed or is null is
  // ignored. A handler call under way still finishes. Main thread.
  static void removeMonitor(const std::shared_ptr<NSObject>& eventMonitor);

  // The mouse's current location in screen points. Any thread.
  static NSPoint mouseLocation();

 private:
  NSEventType type_;
  NSPoint location_;
};
