// Stand-in for the ScreenCaptureKit classes the system uses, as C++ classes backed by the
// simulated machine's displays and cursor.
//
// Objective-C methods keep their first keyword as the C++ name (initWithFilter,
// addStreamOutput, ...); the protocol callbacks stream:didOutputSampleBuffer:ofType: and
// stream:didStopWithError: are streamDidOutputSampleBuffer and streamDidStopWithError.
//
// What a running stream does: at most once per minimum frame interval, and never more
// often than 60 times a second, it takes the picture its display shows (mirroring
// resolved), scales it to the configured size with a box filter (a configured size of 0
// means the display's size in points), draws the cursor in when asked to, and, when that
// frame differs from the last one it delivered, hands a sample buffer of it (BGRA, rows
// padded to 64 bytes) to its screen output on the sample-handler queue. At most
// `queueDepth` of its buffers are alive at once; ticks that find none free deliver nothing.
// A display that is gone or offline stops the stream with an error.
//
// Completions and streamDidStopWithError: arrive on the default-priority global queue,
// shareable-content answers on one serial queue of the system; neither the displays of an
// answer nor answers held back and released come in a promised order
// (simmac::set_shareable_content_order_seed).
// A stream keeps its outputs and its delegate weakly: one that is gone receives nothing.
#pragma once

#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <Foundation/Foundation.h>
#include <dispatch/queue.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// Error codes of the stand-in's ScreenCaptureKit errors (domain "com.apple.ScreenCaptureKit.SCStreamErrorDomain").
enum : NSInteger {
  SCStreamErrorUserDeclined = -3801,
  SCStreamErrorFailedToStart = -3802,
  SCStreamErrorAttemptToStartStreamState = -3807,
  SCStreamErrorAttemptToStopStreamState = -3808,
  SCStreamErrorInvalidParameter = -3812,
  SCStreamErrorNoCaptureSource = -3815,
};
extern const char* const SCStreamErrorDomain;

typedef NSInteger SCStreamOutputType;
enum : NSInteger { SCStreamOutputTypeScreen = 0, SCStreamOutputTypeAudio = 1 };

class SCWindow : public NSObject {};

class SCDisplay : public NSObject {
 public:
  SCDisplay(CGDirectDisplayID displayID, CGRect frame) : displayID_(displayID), frame_(frame) {}

  CGDirectDisplayID displayID() const { return displayID_; }
  NSInteger width() const { return static_cast<NSInteger>(frame_.size.width); }    // points
  NSInteger height() const { return static_cast<NSInteger>(frame_.size.height); }  // points
  CGRect frame() const { return frame_; }  // the global display space, points

 private:
  CGDirectDisplayID displayID_;
  CGRect frame_;
};

class SCShareableContent : public NSObject {
 public:
  using CompletionHandler =
      std::function<void(std::shared_ptr<SCShareableContent> content, std::shared_ptr<NSError> error)>;

  // getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:.
  // Returns at once; the handler gets the active displays, or an error
  // (SCStreamErrorUserDeclined without the screen-recording permission, or the one
  // simmac::set_shareable_content_error gave). Answers may be held back by
  // simmac::hold_shareable_content.
  static void getShareableContentExcludingDesktopWindows(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                                         CompletionHandler completionHandler);

  const std::vector<std::shared_ptr<SCDisplay>>& displays() const { return displays_; }

  explicit SCShareableContent(std::vector<std::shared_ptr<SCDisplay>> displays) : displays_(std::move(displays)) {}

 private:
  std::vector<std::shared_ptr<SCDisplay>> displays_;
};

class SCContentFilter : public NSObject {
 public:
  // initWithDisplay:excludingWindows:.
  SCContentFilter(std::shared_ptr<SCDisplay> display, std::vector<std::shared_ptr<SCWindow>> excludingWindows)
      : display_(std::move(display)), excluded_(std::move(excludingWindows)) {}

  const std::shared_ptr<SCDisplay>& display() const { return display_; }
  const std::vector<std::shared_ptr<SCWindow>>& excludedWindows() const { return excluded_; }

 private:
  std::shared_ptr<SCDisplay> display_;
  std::vector<std::shared_ptr<SCWindow>> excluded_;
};

class SCStreamConfiguration : public NSObject {
 public:
  size_t width = 0;   // output pixels; 0: the display's width in points
  size_t height = 0;
  bool scalesToFit = false;
  NSInteger queueDepth = 3;  // sample buffers alive at once, 1 to 8
  CMTime minimumFrameInterval = CMTimeMake(0, 1);  // 0: as often as the display refreshes
  OSType pixelFormat = kCVPixelFormatType_32BGRA;  // the only format delivered
  bool showsCursor = true;
};

class SCStream;

class SCStreamOutput {
 public:
  virtual ~SCStreamOutput() = default;
  // On the sample-handler queue given with the output. `sampleBuffer` lives during the call
  // (CFRetain keeps it longer).
  virtual void streamDidOutputSampleBuffer(SCStream* stream, CMSampleBufferRef sampleBuffer,
                                           SCStreamOutputType type) = 0;
};

class SCStreamDelegate {
 public:
  virtual ~SCStreamDelegate() = default;
  // The stream stopped by itself; on a queue of the system.
  virtual void streamDidStopWithError(SCStream* stream, const std::shared_ptr<NSError>& error) = 0;
};

class SCStream : public NSObject {
 public:
  using CompletionHandler = std::function<void(std::shared_ptr<NSError> error)>;

  // initWithFilter:configuration:delegate:. The stream copies filter and configuration.
  static std::shared_ptr<SCStream> initWithFilter(const SCContentFilter& filter,
                                                  const SCStreamConfiguration& configuration,
                                                  std::weak_ptr<SCStreamDelegate> delegate);

  // addStreamOutput:type:sampleHandlerQueue:error:. A null queue means a global queue.
  // False, with `error` set when given, when the system refuses the output
  // (simmac::set_stream_output_refused).
  bool addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type, dispatch_queue_t sampleHandlerQueue,
                       std::shared_ptr<NSError>* error);

  // startCaptureWithCompletionHandler:. The handler gets null once the stream runs, or an
  // error: SCStreamErrorAttemptToStartStreamState when it was started before, or the one
  // simmac::set_stream_start_error gave.
  void startCaptureWithCompletionHandler(CompletionHandler completionHandler);
  // stopCaptureWithCompletionHandler:. The stream samples no frame after this, but, as on
  // the system, a frame it had in flight may still reach the outputs afterwards: by default
  // one last frame arrives shortly after a running stream was stopped
  // (simmac::set_frame_in_flight_at_stop). The handler gets null, or
  // SCStreamErrorAttemptToStopStreamState when the stream was not running.
  void stopCaptureWithCompletionHandler(CompletionHandler completionHandler);

  // The last reference going stops a running stream (no completion).
  ~SCStream() override;
  SCStream(const SCStream&) = delete;
  SCStream& operator=(const SCStream&) = delete;

  struct Engine;  // internal to the stand-in

 private:
  explicit SCStream(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  std::shared_ptr<Engine> engine_;
};
