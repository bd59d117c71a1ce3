// Stand-in for the part of CoreFoundation the system uses: reference-counted objects,
// strings, arrays and dictionaries of the window list, and run loops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

typedef long CFIndex;
typedef double CFTimeInterval;

struct __CFType {
  mutable std::atomic<int> retain_count{1};
  virtual ~__CFType() = default;
};
typedef const __CFType* CFTypeRef;

struct __CFString : __CFType {
  explicit __CFString(std::string v) : value(std::move(v)) {}
  std::string value;
};
typedef const __CFString* CFStringRef;

struct __CFArray : __CFType {
  std::vector<CFTypeRef> items;  // owned: one reference each
  ~__CFArray() override;
};
typedef const __CFArray* CFArrayRef;

struct __CFDictionary : __CFType {
  std::vector<std::pair<std::string, CFTypeRef>> entries;  // values owned
  ~__CFDictionary() override;
};
typedef const __CFDictionary* CFDictionaryRef;

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
// Keys are compared by their text.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
CFStringRef CFStringCreateWithCString(const char* text);
std::string CFStringGetStdString(CFStringRef string);

// Run loops. One per thread; the process's first thread owns the main run loop, which
// also drains the main dispatch queue.
struct __CFRunLoop;
typedef __CFRunLoop* CFRunLoopRef;
struct __CFRunLoopSource;
typedef __CFRunLoopSource* CFRunLoopSourceRef;

extern const CFStringRef kCFRunLoopDefaultMode;
extern const CFStringRef kCFRunLoopCommonModes;

enum : int32_t {
  kCFRunLoopRunFinished = 1,
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4,
};

CFRunLoopRef CFRunLoopGetCurrent();
CFRunLoopRef CFRunLoopGetMain();
// Runs the current thread's run loop until CFRunLoopStop.
void CFRunLoopRun();
// Handles what is pending and what arrives within `seconds`; with 0 only what is pending.
int32_t CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, bool returnAfterSourceHandled);
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
// Queues work on a run loop (the block form of the real call) and wakes it.
void CFRunLoopPerformBlock(CFRunLoopRef loop, CFStringRef mode, std::function<void()> block);
void CFRunLoopWakeUp(CFRunLoopRef loop);

// Immutable byte buffers (the pixel copies of images, encoded image data).
typedef uint8_t UInt8;
struct __CFData : __CFType {
  explicit __CFData(std::vector<UInt8> b) : bytes(std::move(b)) {}
  std::vector<UInt8> bytes;
};
typedef const __CFData* CFDataRef;

// The first byte, or null for a null or empty buffer. Valid while the data lives.
const UInt8* CFDataGetBytePtr(CFDataRef data);
// The number of bytes; 0 for null.
CFIndex CFDataGetLength(CFDataRef data);
