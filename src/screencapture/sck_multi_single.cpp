#include "screencapture/sck_multi_single.h"

#include <chrono>
#include <climits>
#include <string>
#include <utility>

namespace {

constexpr const char* kQueuePrefix = "com.kalvoscope.sck.";

// The coordination queue carries this key with itself as the value, so that work already
// running on the queue can be recognised.
const char kCoordinationQueueTag = 0;
void* const kCoordinationQueueKey = const_cast<char*>(&kCoordinationQueueTag);

// Monotonic milliseconds, for the age of a start in progress.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SCStreamConfiguration makeStreamConfiguration(const SCDisplay& display) {
  SCStreamConfiguration configuration;
  configuration.width = static_cast<size_t>(display.width() > 0 ? display.width() : 0);
  configuration.height = static_cast<size_t>(display.height() > 0 ? display.height() : 0);
  configuration.scalesToFit = true;
  configuration.queueDepth = 5;
  configuration.minimumFrameInterval = CMTimeMake(1, 60);
  configuration.pixelFormat = kCVPixelFormatType_32BGRA;
  configuration.showsCursor = true;
  return configuration;
}

bool forwardPixelBuffer(CVPixelBufferRef pixelBuffer,
                        const std::function<void(uint8_t* pixels, int bytesPerRow, int width, int height)>& use) {
  if (CVPixelBufferLockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return false;
  auto* pixels = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer));
  const size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pixelBuffer);
  const size_t width = CVPixelBufferGetWidth(pixelBuffer);
  const size_t height = CVPixelBufferGetHeight(pixelBuffer);
  const bool usable = pixels != nullptr && bytesPerRow <= INT_MAX && width <= INT_MAX && height <= INT_MAX;
  if (usable) use(pixels, static_cast<int>(bytesPerRow), static_cast<int>(width), static_cast<int>(height));
  CVPixelBufferUnlockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
  return usable;
}

// --- SingleDisplayCaptureManager -----------------------------------------------------------

SingleDisplayCaptureManager::SingleDisplayCaptureManager(uint32_t displayID)
    : displayID_(displayID),
      captureQueue_(dispatch_queue_create((kQueuePrefix + ("display" + std::to_string(displayID))).c_str(),
                                          DISPATCH_QUEUE_SERIAL)) {}

std::shared_ptr<SingleDisplayCaptureManager> SingleDisplayCaptureManager::initWithDisplayID(uint32_t displayID) {
  return std::shared_ptr<SingleDisplayCaptureManager>(new SingleDisplayCaptureManager(displayID));
}

SingleDisplayCaptureManager::~SingleDisplayCaptureManager() { dispatch_release(captureQueue_); }

bool SingleDisplayCaptureManager::isStarting() const {
  return starting_.load() && now_ms() - startRequestedMs_.load() < kStartGraceMs;
}

std::shared_ptr<SCStream> SingleDisplayCaptureManager::stream() const {
  std::lock_guard lock(propertyMutex_);
  return stream_;
}

std::shared_ptr<const DisplayFrameHandler> SingleDisplayCaptureManager::onFrameReceived() const {
  std::lock_guard lock(propertyMutex_);
  return frameHandler_;
}

void SingleDisplayCaptureManager::setOnFrameReceived(DisplayFrameHandler handler) {
  auto copy = handler ? std::make_shared<const DisplayFrameHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(propertyMutex_);
  frameHandler_.swap(copy);
}

void SingleDisplayCaptureManager::startCaptureWithWidth(int32_t, int32_t) {
  stopCapture();
  {
    std::lock_guard lock(propertyMutex_);
    stopped_ = false;
    failed_ = false;
  }
  startRequestedMs_.store(now_ms());
  starting_.store(true);
  std::weak_ptr<SingleDisplayCaptureManager> weakSelf = weak_from_this();
  SCShareableContent::getShareableContentExcludingDesktopWindows(
      true, true, [weakSelf](std::shared_ptr<SCShareableContent> content, std::shared_ptr<NSError> error) {
        auto self = weakSelf.lock();
        if (!self) return;  // replaced or stopped for good in the meantime
        if (error || !content) {
          self->starting_.store(false);
          NSLog("[Display %u] Error getting shareable content: %@", self->displayID_, error);
          return;
        }
        for (const auto& display : content->displays()) {
          if (display && display->displayID() == self->displayID_) {
            self->setupStreamWithDisplay(display, 0, 0);
            return;
          }
        }
        self->starting_.store(false);
        NSLog("[Display %u] Display not found", self->displayID_);
      });
}

void SingleDisplayCaptureManager::setupStreamWithDisplay(const std::shared_ptr<SCDisplay>& display, int32_t,
                                                         int32_t) {
  const SCStreamConfiguration configuration = makeStreamConfiguration(*display);
  SCContentFilter filter(display, {});
  std::shared_ptr<SCStream> stream = SCStream::initWithFilter(filter, configuration, weak_from_this());
  {
    std::lock_guard lock(propertyMutex_);
    // A capture stopped while its shareable content was on the way stays stopped.
    if (stopped_) return;
    stream_ = stream;
  }
  std::shared_ptr<NSError> error;
  if (!stream->addStreamOutput(weak_from_this(), SCStreamOutputTypeScreen, captureQueue_, &error)) {
    starting_.store(false);
    NSLog("[Display %u] Error adding stream output: %@", displayID_, error);
    return;
  }
  std::weak_ptr<SingleDisplayCaptureManager> weakSelf = weak_from_this();
  std::weak_ptr<SCStream> weakStream = stream;
  const size_t width = configuration.width;
  const size_t height = configuration.height;
  stream->startCaptureWithCompletionHandler([weakSelf, weakStream, width, height](std::shared_ptr<NSError> error) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (error) {
      self->starting_.store(false);
      NSLog("[Display %u] Error starting capture: %@", self->displayID_, error);
      return;
    }
    // A stream stopped before its start answered, by request or by the system with an
    // error, does not make the display capturing: the test and the store are one step
    // under the property lock, which the two stops take to clear isCapturing.
    // isCapturing is set before starting is cleared, so that whoever sees the start no
    // longer in progress and then asks isCapturing sees a successful start as capturing.
    std::shared_ptr<SCStream> started = weakStream.lock();
    {
      std::lock_guard lock(self->propertyMutex_);
      if (!started || self->stream_ != started || self->failed_) return;
      self->isCapturing_.store(true);
    }
    self->starting_.store(false);
    NSLog("[Display %u] Capture started successfully (%zux%zu)", self->displayID_, width, height);
  });
}

void SingleDisplayCaptureManager::stopCapture() {
  std::shared_ptr<SCStream> stream;
  {
    std::lock_guard lock(propertyMutex_);
    stopped_ = true;
    stream.swap(stream_);
    isCapturing_.store(false);
  }
  starting_.store(false);
  if (!stream) return;
  const uint32_t displayID = displayID_;
  stream->stopCaptureWithCompletionHandler([displayID](std::shared_ptr<NSError> error) {
    if (!error) NSLog("[Display %u] Capture stopped", displayID);
  });
}

void SingleDisplayCaptureManager::streamDidOutputSampleBuffer(SCStream*, CMSampleBufferRef sampleBuffer,
                                                              SCStreamOutputType type) {
  if (type != SCStreamOutputTypeScreen) return;
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
  if (image == nullptr) return;
  if (auto handler = onFrameReceived()) (*handler)(image, displayID_);
}

void SingleDisplayCaptureManager::streamDidStopWithError(SCStream*, const std::shared_ptr<NSError>& error) {
  NSLog("[Display %u] Stream stopped with error: %@", displayID_, error);
  // Cleared before the handler hears of it, so that whoever handles the error already
  // sees the display as not capturing; and for good, so that a start completion still on
  // its way does not set it again.
  {
    std::lock_guard lock(propertyMutex_);
    failed_ = true;
    isCapturing_.store(false);
  }
  starting_.store(false);
  const auto code = static_cast<uint32_t>(error ? error->code() : 0);
  dispatch_async(captureQueue_, [weakSelf = weak_from_this(), code] {
    auto self = weakSelf.lock();
    if (!self) return;
    if (auto handler = self->onFrameReceived()) (*handler)(nullptr, code);
  });
}

// --- MultiDisplayCaptureCoordinator --------------------------------------------------------

MultiDisplayCaptureCoordinator::MultiDisplayCaptureCoordinator()
    : coordinationQueue_(dispatch_queue_create((std::string(kQueuePrefix) + "coordination").c_str(),
                                               DISPATCH_QUEUE_SERIAL)) {
  dispatch_queue_set_specific(coordinationQueue_, kCoordinationQueueKey, kCoordinationQueueKey, nullptr);
}

MultiDisplayCaptureCoordinator& MultiDisplayCaptureCoordinator::sharedCoordinator() {
  // Never destroyed: capture threads may still stop their capture while the process exits.
  static MultiDisplayCaptureCoordinator* coordinator = new MultiDisplayCaptureCoordinator();
  return *coordinator;
}

void MultiDisplayCaptureCoordinator::performOnCoordinationQueueSync(const std::function<void()>& block) {
  if (dispatch_get_specific(kCoordinationQueueKey) == kCoordinationQueueKey) {
    block();
  } else {
    dispatch_sync(coordinationQueue_, block);
  }
}

void MultiDisplayCaptureCoordinator::clearFrameHandler(SingleDisplayCaptureManager& manager) {
  manager.setOnFrameReceived(nullptr);
  // Frame and error calls read the handler on the capture queue: once this empty block has
  // run, a call in progress has returned and later ones find no handler.
  dispatch_sync(manager.captureQueue(), [] {});
}

void MultiDisplayCaptureCoordinator::startCaptureForDisplay(uint32_t displayID, int32_t width, int32_t height) {
  dispatch_async(coordinationQueue_, [this, displayID, width, height] {
    auto& slot = managers_[displayID];
    if (slot) {
      // The replaced manager's handler may point at an object that is deleted once the
      // new manager is stopped; it must not hear of this stream again.
      clearFrameHandler(*slot);
      slot->stopCapture();
    }
    slot = SingleDisplayCaptureManager::initWithDisplayID(displayID);
    slot->startCaptureWithWidth(width, height);
  });
}

void MultiDisplayCaptureCoordinator::stopCaptureForDisplay(uint32_t displayID) {
  performOnCoordinationQueueSync([&] {
    auto it = managers_.find(displayID);
    if (it == managers_.end()) return;
    clearFrameHandler(*it->second);
    it->second->stopCapture();
    managers_.erase(it);
  });
}

void MultiDisplayCaptureCoordinator::stopAllCaptures() {
  performOnCoordinationQueueSync([&] {
    for (auto& [displayID, manager] : managers_) {
      clearFrameHandler(*manager);
      manager->stopCapture();
    }
    managers_.clear();
  });
}

void MultiDisplayCaptureCoordinator::setFrameHandlerForDisplay(uint32_t displayID, DisplayFrameHandler handler) {
  performOnCoordinationQueueSync([&] {
    auto it = managers_.find(displayID);
    if (it == managers_.end()) return;
    if (handler) {
      it->second->setOnFrameReceived(handler);
    } else {
      clearFrameHandler(*it->second);
    }
  });
}

bool MultiDisplayCaptureCoordinator::isDisplayCapturing(uint32_t displayID) {
  bool capturing = false;
  performOnCoordinationQueueSync([&] {
    auto it = managers_.find(displayID);
    capturing = it != managers_.end() && it->second->isCapturing();
  });
  return capturing;
}

bool MultiDisplayCaptureCoordinator::isDisplayCaptureStarting(uint32_t displayID) {
  bool starting = false;
  performOnCoordinationQueueSync([&] {
    auto it = managers_.find(displayID);
    starting = it != managers_.end() && it->second->isStarting();
  });
  return starting;
}

// --- the plain functions ----------------------------------------------------------------

void startMultiDisplayCapture(uint32_t displayID, int32_t width, int32_t height) {
  MultiDisplayCaptureCoordinator::sharedCoordinator().startCaptureForDisplay(displayID, width, height);
}

void stopMultiDisplayCapture(uint32_t displayID) {
  MultiDisplayCaptureCoordinator::sharedCoordinator().stopCaptureForDisplay(displayID);
}

void stopAllMultiDisplayCaptures() { MultiDisplayCaptureCoordinator::sharedCoordinator().stopAllCaptures(); }

bool isDisplayCapturing(uint32_t displayID) {
  return MultiDisplayCaptureCoordinator::sharedCoordinator().isDisplayCapturing(displayID);
}

bool isDisplayCaptureStarting(uint32_t displayID) {
  return MultiDisplayCaptureCoordinator::sharedCoordinator().isDisplayCaptureStarting(displayID);
}

void clearDisplayFrameHandler(uint32_t displayID) {
  MultiDisplayCaptureCoordinator::sharedCoordinator().setFrameHandlerForDisplay(displayID, nullptr);
}
