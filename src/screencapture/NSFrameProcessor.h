// AVFoundation capture of one display, for systems before macOS 13 (capture mode 1 of the
// capture thread): `FrameProcessor` runs one capture session of one display and hands every
// frame to its capture thread's `OnScreenUpdate`; `Screen_Capture::NSFrameProcessorImpl`
// owns one; three plain functions create, start and destroy it.
//
// Threads: the plain functions run on the main thread (capture set-up, the capture
// thread's destructor) or on the capture thread's worker (the replacement of a capture that
// never delivered); never two of them at once on one processor. Frames arrive on the
// processor's serial delegate queue, one at a time. Runtime errors arrive on a thread of
// the system and go to `screen_error_handler`.
#pragma once

#include <AVFoundation/AVFoundation.h>
#include <dispatch/queue.h>

#include <atomic>
#include <cstdint>
#include <memory>

// The sample-buffer delegate of its session's video data output. Held by one
// `Screen_Capture::NSFrameProcessorImpl`; started once, never restarted.
class FrameProcessor final : public NSObject,
                             public AVCaptureVideoDataOutputSampleBufferDelegate,
                             public std::enable_shared_from_this<FrameProcessor> {
 public:
  FrameProcessor() = default;
  // Stops the session, waits in steps of 5 ms while the session still runs or a frame
  // callback is under way, then releases the output, the input and the session: once it
  // returns no callback of this processor runs or will start, so the capture thread that
  // `nsframeprocessor` names may go next. May block; never from the delegate queue.
  ~FrameProcessor() override;
  FrameProcessor(const FrameProcessor&) = delete;
  FrameProcessor& operator=(const FrameProcessor&) = delete;

  // Sets up and starts the session for the display of `handler` (a DirectXThread, which
  // must outlive this object): 0 once it runs; 2 when it was set up before, or the input or
  // the output cannot be added (then nothing was started).
  int Init(void* handler);
  // The frame callback, on the delegate queue.
  void captureOutputDidOutputSampleBuffer(AVCaptureOutput* output, CMSampleBufferRef sampleBuffer,
                                          AVCaptureConnection* connection) override;
  // The runtime-error notification of any capture session, on a thread of the system.
  void sessionRuntimeError(const NSNotification& notification);
  // Stops the session (stopRunning); no frame reaches the capture thread afterwards.
  void Stop();

  // The DirectXThread that receives the frames; not owned. Written by Init before the
  // session starts, read on the delegate queue afterwards.
  void* nsframeprocessor = nullptr;
  std::shared_ptr<AVCaptureSession> avcapturesession;
  std::shared_ptr<AVCaptureScreenInput> avinput;
  std::shared_ptr<AVCaptureVideoDataOutput> output;
  // True while a frame callback runs.
  std::atomic<bool> Working{false};

 private:
  dispatch_queue_t queue_ = nullptr;  // the delegate queue; one reference
};

namespace Screen_Capture {

// Owns one FrameProcessor (created at construction, no session yet).
class NSFrameProcessorImpl {
 public:
  NSFrameProcessorImpl();
  // Stops the processor, then lets it go (its deallocation waits for a running callback).
  ~NSFrameProcessorImpl();
  NSFrameProcessorImpl(const NSFrameProcessorImpl&) = delete;
  NSFrameProcessorImpl& operator=(const NSFrameProcessorImpl&) = delete;

  // FrameProcessor::Init: 0 the session runs, 2 it cannot be set up.
  int Init(void* handler);
  FrameProcessor* processor() const { return m_processor.get(); }

 private:
  std::shared_ptr<FrameProcessor> m_processor;
};

// A new wrapper with its processor, owned by the caller (DestroyNSFrameProcessorImpl).
NSFrameProcessorImpl* CreateNSFrameProcessorImpl();
// 0: the session runs; 2: no wrapper, or the session cannot be set up.
int32_t Init(NSFrameProcessorImpl* processor, void* handler);
// Destroys and frees the wrapper; returns once no frame callback of it runs. Null: nothing.
void DestroyNSFrameProcessorImpl(NSFrameProcessorImpl* processor);

}  // namespace Screen_Capture
