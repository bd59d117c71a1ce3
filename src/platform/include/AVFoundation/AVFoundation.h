// Stand-in for the AVFoundation screen-capture classes the system uses, as C++ classes
// backed by the simulated machine's displays and cursor.
//
// Objective-C methods keep their first keyword as the C++ name (initWithDisplayID,
// setSampleBufferDelegate, ...); property getters and setters keep theirs (isRunning,
// setMinFrameDuration, ...); the delegate callback captureOutput:didOutputSampleBuffer:
// fromConnection: is captureOutputDidOutputSampleBuffer.
//
// What a running session does: at most once per minimum frame duration of its screen input,
// and never more often than 60 times a second, it takes the picture its display shows
// (mirroring resolved) at the display's size in points times the input's scale factor
// (box-filtered), draws the cursor in when the input captures it, and hands a sample
// buffer of it to its video data output's delegate on the delegate's queue. The buffer is
// BGRA (rows padded to 64 bytes) when the output's video settings ask for
// kCVPixelFormatType_32BGRA; otherwise it is in the system's own 4:2:2 format
// ('2vuy', two bytes a pixel). With alwaysDiscardsLateVideoFrames (the default) a frame is
// dropped while the previous one is still queued or in its callback; otherwise up to 8
// wait. The delegate queue must be serial: on a concurrent queue callbacks may overlap.
//
// Objects are held through std::shared_ptr. The output does not retain its delegate: the
// delegate must outlive every callback, which stopRunning guarantees (see there).
//
// Errors: a session that fails while running (simmac::post_capture_session_runtime_error)
// stops running and posts AVCaptureSessionRuntimeErrorNotification, with the session as
// object and an NSError under AVCaptureSessionErrorKey, on the default notification
// centre, from a thread of the system.
//
// Adding an input or output that the session cannot add, or a delegate without a queue,
// raises NSInvalidArgumentException on the system: the stand-in aborts the process.
#pragma once

#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <Foundation/Foundation.h>
#include <dispatch/queue.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

extern const char* const AVFoundationErrorDomain;
enum : NSInteger {
  AVErrorUnknown = -11800,
  AVErrorDeviceNotConnected = -11814,
  AVErrorMediaServicesWereReset = -11819,
};

extern const NSNotificationName& AVCaptureSessionRuntimeErrorNotification;
// Key of the NSError in a runtime-error notification's user information.
extern const char* const AVCaptureSessionErrorKey;

class AVCaptureInput : public NSObject {
 protected:
  AVCaptureInput() = default;
};

class AVCaptureOutput : public NSObject {
 protected:
  AVCaptureOutput() = default;
};

// The link between an input and an output of a session.
class AVCaptureConnection : public NSObject {};

// The capture of one display. Properties may be set at any time; a running session reads
// them for every frame. Thread-safe.
class AVCaptureScreenInput : public AVCaptureInput {
 public:
  // initWithDisplayID:. Null for a display that is not online, or when the system refuses
  // (simmac::set_screen_input_refusal).
  static std::shared_ptr<AVCaptureScreenInput> initWithDisplayID(CGDirectDisplayID displayID);

  CGDirectDisplayID displayID() const { return displayID_; }
  // The shortest time between frames; an invalid time (the default) means no limit beyond
  // the 60 frames a second of the system.
  CMTime minFrameDuration() const;
  void setMinFrameDuration(CMTime duration);
  CGFloat scaleFactor() const;  // 1.0 by default
  void setScaleFactor(CGFloat factor);
  bool capturesCursor() const;  // yes by default
  void setCapturesCursor(bool captures);
  bool capturesMouseClicks() const;  // no by default
  void setCapturesMouseClicks(bool captures);

  explicit AVCaptureScreenInput(CGDirectDisplayID displayID) : displayID_(displayID) {}

 private:
  const CGDirectDisplayID displayID_;
  mutable std::mutex mutex_;
  CMTime minFrameDuration_{};  // invalid
  CGFloat scaleFactor_ = 1.0;
  bool capturesCursor_ = true;
  bool capturesMouseClicks_ = false;
};

class AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  virtual ~AVCaptureVideoDataOutputSampleBufferDelegate() = default;
  // On the delegate queue. `sampleBuffer` lives during the call (CFRetain keeps it longer).
  virtual void captureOutputDidOutputSampleBuffer(AVCaptureOutput* output, CMSampleBufferRef sampleBuffer,
                                                  AVCaptureConnection* connection) = 0;
};

// Video settings: keys such as kCVPixelBufferPixelFormatTypeKey with numbers.
using AVVideoSettings = std::map<std::string, int64_t>;

// Thread-safe.
class AVCaptureVideoDataOutput : public AVCaptureOutput {
 public:
  AVCaptureVideoDataOutput() = default;
  ~AVCaptureVideoDataOutput() override;

  AVVideoSettings videoSettings() const;
  void setVideoSettings(const AVVideoSettings& settings);
  bool alwaysDiscardsLateVideoFrames() const;  // yes by default
  void setAlwaysDiscardsLateVideoFrames(bool discards);
  // setSampleBufferDelegate:queue:. The queue is retained, the delegate is not. A null
  // delegate removes it (the queue is then ignored); a delegate with a null queue aborts.
  void setSampleBufferDelegate(AVCaptureVideoDataOutputSampleBufferDelegate* delegate, dispatch_queue_t queue);
  AVCaptureVideoDataOutputSampleBufferDelegate* sampleBufferDelegate() const;
  // The delegate queue, retained for the caller (dispatch_release), or null.
  dispatch_queue_t copySampleBufferCallbackQueue() const;

 private:
  mutable std::mutex mutex_;
  AVVideoSettings videoSettings_;
  bool alwaysDiscardsLateVideoFrames_ = true;
  AVCaptureVideoDataOutputSampleBufferDelegate* delegate_ = nullptr;
  dispatch_queue_t queue_ = nullptr;  // one reference
};

class AVCaptureSession : public NSObject {
 public:
  AVCaptureSession();
  // The last reference going stops a running session, as stopRunning does.
  ~AVCaptureSession() override;
  AVCaptureSession(const AVCaptureSession&) = delete;
  AVCaptureSession& operator=(const AVCaptureSession&) = delete;

  // Configuration changes between these two take effect together at the commit; they nest.
  void beginConfiguration();
  void commitConfiguration();

  // A session takes one screen input and one video data output; it refuses a second of
  // either, one it holds already, or one the system refuses
  // (simmac::set_screen_input_refusal, simmac::set_video_output_refused).
  bool canAddInput(const std::shared_ptr<AVCaptureInput>& input) const;
  void addInput(const std::shared_ptr<AVCaptureInput>& input);
  bool canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const;
  void addOutput(const std::shared_ptr<AVCaptureOutput>& output);

  // Starts the flow of frames when the session has an input and an output; blocks until
  // the session runs (or cannot). A session stopped before may be started again.
  void startRunning();
  // Synchronous: when it returns, the session no longer runs, hands no further sample
  // buffer to its delegate, and a callback that was running has returned, unless
  // stopRunning is called from that callback itself.
  void stopRunning();
  bool isRunning() const;

  struct Engine;  // internal to the stand-in

 private:
  std::shared_ptr<Engine> engine_;
};
