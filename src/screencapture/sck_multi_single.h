// ScreenCaptureKit capture: one stream per captured display (SingleDisplayCaptureManager),
// a process-wide coordinator that owns the managers (MultiDisplayCaptureCoordinator), and
// the plain functions through which the capture threads and the capture controller drive
// them. Every frame reaches the display's frame handler on the display's own serial
// capture queue; a stream that stops with an error reaches the handler there too, with a
// null buffer and the error's code.
//
// Messages go to the system log (NSLog), each beginning "[Display <id>]".
//
// Callers: the main thread (capture set-up, a capture thread's destructor, the capture
// controller's stop) and the capture threads' workers (restart, isDisplayCapturing). None
// of the functions may be called from a frame handler: the stop and clear calls wait on
// the capture queue the handler runs on.
#pragma once

#include <CoreVideo/CoreVideo.h>
#include <Foundation/Foundation.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>
#include <dispatch/queue.h>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class DirectXThread;

// A display's frame handler, called on the display's capture queue one call at a time:
// (pixel buffer, display id) for a frame, whose buffer is valid only during the call;
// (null, error code) once the stream stopped with an error.
using DisplayFrameHandler = std::function<void(CVPixelBufferRef pixelBuffer, uint32_t value)>;

// The configuration of every stream: the whole display at its own size in points, scaled
// to fit, 5 buffers deep, at most 60 frames a second, BGRA, with the cursor.
SCStreamConfiguration makeStreamConfiguration(const SCDisplay& display);

// Locks `pixelBuffer` read-only, hands `use` its base address, bytes per row, width and
// height, and unlocks it. False, and `use` is not called, when the buffer cannot be locked
// or its sizes do not fit an int: the frame is dropped without a message.
bool forwardPixelBuffer(CVPixelBufferRef pixelBuffer,
                        const std::function<void(uint8_t* pixels, int bytesPerRow, int width, int height)>& use);

// The capture of one display: the stream's output and delegate. Created and replaced only
// by the coordinator. A stopped manager is never started again; a new start makes a new one.
class SingleDisplayCaptureManager final : public NSObject,
                                          public SCStreamOutput,
                                          public SCStreamDelegate,
                                          public std::enable_shared_from_this<SingleDisplayCaptureManager> {
 public:
  // Stores the id and creates the serial capture queue.
  static std::shared_ptr<SingleDisplayCaptureManager> initWithDisplayID(uint32_t displayID);
  ~SingleDisplayCaptureManager() override;
  SingleDisplayCaptureManager(const SingleDisplayCaptureManager&) = delete;
  SingleDisplayCaptureManager& operator=(const SingleDisplayCaptureManager&) = delete;

  uint32_t displayID() const { return displayID_; }
  // True from a successful stream start until the stream is stopped or stops with an error;
  // a start that answers after such a stop leaves it false.
  bool isCapturing() const { return isCapturing_.load(); }
  // True from startCaptureWithWidth until the start has succeeded or failed, or the
  // capture was stopped; at most kStartGraceMs long, after which a start that never
  // answered counts as failed.
  bool isStarting() const;
  std::shared_ptr<SCStream> stream() const;
  // Owned by the manager; pending work keeps the queue alive after the manager is gone.
  dispatch_queue_t captureQueue() const { return captureQueue_; }
  // A copy of the frame handler; null when none is set.
  std::shared_ptr<const DisplayFrameHandler> onFrameReceived() const;
  // An empty handler clears it. This alone does not wait for a call in progress (the
  // coordinator's clear does).
  void setOnFrameReceived(DisplayFrameHandler handler);

  // On the coordination queue. Stops what runs, then asks for the shareable content; the
  // rest happens in its answer. `width` and `height` have no effect: the stream always
  // takes the display's own size.
  void startCaptureWithWidth(int32_t width, int32_t height);
  // In the shareable-content answer, on a queue of the system. Creates, stores and starts
  // the stream for `display`.
  void setupStreamWithDisplay(const std::shared_ptr<SCDisplay>& display, int32_t width, int32_t height);
  // Asks the stream to stop and forgets it at once, without waiting for the stop to finish.
  void stopCapture();

  // SCStreamOutput, on the capture queue.
  void streamDidOutputSampleBuffer(SCStream* stream, CMSampleBufferRef sampleBuffer, SCStreamOutputType type) override;
  // SCStreamDelegate, on a queue of the system. The handler is called on the capture queue,
  // so that clearing it (which waits on that queue) also covers this call.
  void streamDidStopWithError(SCStream* stream, const std::shared_ptr<NSError>& error) override;

  static constexpr int64_t kStartGraceMs = 5000;

 private:
  explicit SingleDisplayCaptureManager(uint32_t displayID);

  const uint32_t displayID_;
  dispatch_queue_t const captureQueue_;  // owned
  std::atomic<bool> isCapturing_{false};
  std::atomic<bool> starting_{false};
  std::atomic<int64_t> startRequestedMs_{0};  // monotonic

  // Guards the two object properties, each read and written as a whole. Never held while
  // calling out.
  mutable std::mutex propertyMutex_;
  std::shared_ptr<SCStream> stream_;                         // under propertyMutex_
  std::shared_ptr<const DisplayFrameHandler> frameHandler_;  // under propertyMutex_
  bool stopped_ = false;  // under propertyMutex_: stopCapture ran after the start began
  bool failed_ = false;   // under propertyMutex_: the stream stopped with an error
  // isCapturing_ becomes true only under propertyMutex_, after testing stream_, stopped_
  // and failed_; both stops clear it under the same lock.
};

// The process's one coordinator. Every change of the managers and of their frame handlers
// happens on its serial coordination queue: the start asynchronously, everything else
// synchronously and re-entrantly (a call made from work already on the queue runs at once).
class MultiDisplayCaptureCoordinator final : public NSObject {
 public:
  // Created on first use, thread-safe; lives for the process.
  static MultiDisplayCaptureCoordinator& sharedCoordinator();

  // Returns at once. On the queue: the display's current manager, if any, loses its
  // handler (waited for on its capture queue) and is stopped; a new manager takes its
  // place, without a frame handler, and starts.
  void startCaptureForDisplay(uint32_t displayID, int32_t width, int32_t height);
  // Returns when done: the display's manager has lost its handler, no call of that handler
  // is running or will start, the manager is stopped and gone.
  void stopCaptureForDisplay(uint32_t displayID);
  // The same for every manager.
  void stopAllCaptures();
  // Installs (a copy of) `handler` on the display's manager; an empty one clears it and
  // returns only once no call of the old handler is running or will start. Without a
  // manager nothing happens.
  void setFrameHandlerForDisplay(uint32_t displayID, DisplayFrameHandler handler);
  // The display's manager's isCapturing; false without a manager.
  bool isDisplayCapturing(uint32_t displayID);
  // The display's manager's isStarting; false without a manager.
  bool isDisplayCaptureStarting(uint32_t displayID);
  // Runs `block` on the coordination queue and returns when it has run; directly when the
  // caller already runs on that queue.
  void performOnCoordinationQueueSync(const std::function<void()>& block);

  dispatch_queue_t coordinationQueue() const { return coordinationQueue_; }

 private:
  MultiDisplayCaptureCoordinator();

  // On the coordination queue.
  static void clearFrameHandler(SingleDisplayCaptureManager& manager);

  dispatch_queue_t const coordinationQueue_;
  // Only touched on the coordination queue; at most one manager per display.
  std::map<uint32_t, std::shared_ptr<SingleDisplayCaptureManager>> managers_;
};

// --- the plain functions ----------------------------------------------------------------

// Queues a start of the display's capture and returns at once; `width` and `height` have
// no effect (callers pass 0, 0).
void startMultiDisplayCapture(uint32_t displayID, int32_t width, int32_t height);
// Stops the display's capture; see stopCaptureForDisplay for what holds on return.
void stopMultiDisplayCapture(uint32_t displayID);
// Stops every capture; returns when done.
void stopAllMultiDisplayCaptures();
bool isDisplayCapturing(uint32_t displayID);
// True while the display's latest start has neither succeeded nor failed (at most
// SingleDisplayCaptureManager::kStartGraceMs). A capture thread that restarts a stream
// after an error waits while this holds, so that a start in progress is not replaced by
// the next restart. A successful start is capturing before it stops being starting: asked
// before isDisplayCapturing, a false here and a false there mean no start is on its way.
bool isDisplayCaptureStarting(uint32_t displayID);
// Clears the display's frame handler; returns once no call of it is running or will start.
void clearDisplayFrameHandler(uint32_t displayID);

// What a frame handler forwards to: the capture thread's frame and error entry points.
template <typename T>
concept DisplayFrameReceiver = requires(T* receiver, uint8_t* pixels, int n, uint32_t code) {
  receiver->OnScreenUpdate(pixels, n, n, n);
  receiver->OnError(code);
};

// The frame handler for `receiver`, which it refers to without owning: a frame goes to
// OnScreenUpdate(base address, bytes per row, width, height) while the buffer is locked
// (dropped when it cannot be locked); a null buffer goes to OnError(value).
template <DisplayFrameReceiver Receiver>
DisplayFrameHandler makeDisplayFrameHandler(Receiver* receiver) {
  return [receiver](CVPixelBufferRef pixelBuffer, uint32_t value) {
    if (pixelBuffer == nullptr) {
      receiver->OnError(value);
      return;
    }
    forwardPixelBuffer(pixelBuffer, [receiver](uint8_t* pixels, int bytesPerRow, int width, int height) {
      receiver->OnScreenUpdate(pixels, bytesPerRow, width, height);
    });
  };
}

// A non-null receiver (the capture thread, DirectXThread) gets a frame handler on the
// display's manager; null does what clearDisplayFrameHandler does.
template <DisplayFrameReceiver Receiver>
void setDisplayFrameHandler(uint32_t displayID, Receiver* receiver) {
  if (receiver == nullptr) {
    clearDisplayFrameHandler(displayID);
    return;
  }
  MultiDisplayCaptureCoordinator::sharedCoordinator().setFrameHandlerForDisplay(displayID,
                                                                                makeDisplayFrameHandler(receiver));
}
inline void setDisplayFrameHandler(uint32_t displayID, std::nullptr_t) { clearDisplayFrameHandler(displayID); }
