/*
 * Runs an AVFoundation session for one display and passes its frames, on a serial queue, to the
 * capture thread's `OnScreenUpdate`. `Init` joins screen input, session and video output, and
 * starts the session as its last step. Teardown goes the other way: it stops the session and waits
 * on `Working` before it releases the objects. The functions at the end put creation, start and
 * destruction behind an owning wrapper, with 0 or 2 as the result of a start.
 */
#include "screencapture/NSFrameProcessor.h"

#include "kalvoscope_main.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"
#include "screencapture/DirectXThread.h"
#include "screencapture/sck_multi_single.h"

namespace {
constexpr int32_t kSetUpFailed = 2;
constexpr int32_t kDeallocStepMs = 5;
}  // namespace

// --- FrameProcessor --------------------------------------------------------------------------

FrameProcessor::~FrameProcessor() {
  // The stop has to come before the wait, which polls until the session no longer runs. `Working`
  // is polled as well, because a callback may still be copying its frame after the session has
  // stopped, and it uses the session and the capture thread.
  if (avcapturesession) avcapturesession->stopRunning();
  while ((avcapturesession && avcapturesession->isRunning()) || Working.load()) osfree_msleep(kDeallocStepMs);
  output.reset();
  avinput.reset();
  avcapturesession.reset();
  // Null when `Init` was not called or returned before it created the queue.
  if (queue_) dispatch_release(queue_);
}

int FrameProcessor::Init(void* handler) {
  // The session pointer also stays set after a failed set-up, so a second call returns 2 as well;
  // another try needs a new processor.
  if (avcapturesession) return kSetUpFailed;  // started once only
  Working.store(false);
  nsframeprocessor = handler;

  avcapturesession = std::make_shared<AVCaptureSession>();
  avcapturesession->beginConfiguration();

  avinput = AVCaptureScreenInput::initWithDisplayID(static_cast<DirectXThread*>(handler)->get_screen_id());
  if (!avinput || !avcapturesession->canAddInput(avinput)) return kSetUpFailed;
  avcapturesession->addInput(avinput);

  output = std::make_shared<AVCaptureVideoDataOutput>();
  output->setVideoSettings({{kCVPixelBufferPixelFormatTypeKey, kCVPixelFormatType_32BGRA}});
  output->setAlwaysDiscardsLateVideoFrames(true);

  // At least 1/60 s between frames, so at most 60 frames a second.
  avinput->setMinFrameDuration(CMTimeMake(1, 60));
  avinput->setScaleFactor(1.0);
  avinput->setCapturesCursor(true);
  avinput->setCapturesMouseClicks(false);

  if (!avcapturesession->canAddOutput(output)) return kSetUpFailed;
  avcapturesession->addOutput(output);

  // Serial, so two callbacks never overlap and `Working` is exact; its blocks run at the
  // high priority of the global queue it targets.
  queue_ = dispatch_queue_create("com.kalvoscope.avcapture.frames", DISPATCH_QUEUE_SERIAL);
  dispatch_set_target_queue(queue_, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0));
  output->setSampleBufferDelegate(this, queue_);

  avcapturesession->commitConfiguration();

  // From any session: every living processor reports each error once.
  NSNotificationCenter::defaultCenter()->addObserver(shared_from_this(), &FrameProcessor::sessionRuntimeError,
                                                     AVCaptureSessionRuntimeErrorNotification, nullptr);
  avcapturesession->startRunning();
  return 0;
}

void FrameProcessor::captureOutputDidOutputSampleBuffer(AVCaptureOutput*, CMSampleBufferRef sampleBuffer,
                                                        AVCaptureConnection*) {
  // Raised before the session is tested: if the session is stopped just after the test, the
  // destructor still sees this callback and waits for it.
  Working.store(true);
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
  // A frame that arrives once the session stopped is dropped: the capture thread may be
  // gone by then.
  if (avcapturesession->isRunning() && image) {
    // Bytes per row may exceed width x 4; the capture thread packs the rows.
    forwardPixelBuffer(image, [this](uint8_t* pixels, int bytesPerRow, int width, int height) {
      static_cast<DirectXThread*>(nsframeprocessor)->OnScreenUpdate(pixels, bytesPerRow, width, height);
    });
  }
  Working.store(false);
}

void FrameProcessor::sessionRuntimeError(const NSNotification& notification) {
  // Stays 0 when the notification carries no error entry or one of another type; the handler is
  // called in either case.
  long long code = 0;
  const auto entry = notification.userInfo().find(AVCaptureSessionErrorKey);
  if (entry != notification.userInfo().end())
    if (const auto error = std::dynamic_pointer_cast<NSError>(entry->second)) code = error->code();
  LOG_INFO("Got error notification.%lld", code);
  screen_error_handler();
}

void FrameProcessor::Stop() {
  if (avcapturesession) avcapturesession->stopRunning();
}

// --- the wrapper and the plain functions -------------------------------------------------------

namespace Screen_Capture {

NSFrameProcessorImpl::NSFrameProcessorImpl() : m_processor(std::make_shared<FrameProcessor>()) {}

NSFrameProcessorImpl::~NSFrameProcessorImpl() {
  if (!m_processor) return;
  m_processor->Stop();
  m_processor.reset();
}

int NSFrameProcessorImpl::Init(void* handler) { return m_processor ? m_processor->Init(handler) : kSetUpFailed; }

NSFrameProcessorImpl* CreateNSFrameProcessorImpl() { return new NSFrameProcessorImpl(); }

int32_t Init(NSFrameProcessorImpl* processor, void* handler) {
  // The handler is tested here because `FrameProcessor::Init` uses it as a DirectXThread without a
  // check of its own.
  if (!processor || !handler) return kSetUpFailed;
  return processor->Init(handler);
}

void DestroyNSFrameProcessorImpl(NSFrameProcessorImpl* processor) { delete processor; }

}  // namespace Screen_Capture
