// Fixtures for tests of the ScreenCaptureKit stand-in and its users: displays with a known
// still picture, and a stream output that records what it receives.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "simmac/simmac.h"

namespace testing_support {

inline constexpr simmac::Bgra kRed{0, 0, 255, 255};
inline constexpr simmac::Bgra kBlue{255, 0, 0, 255};
inline constexpr simmac::Bgra kGreen{0, 255, 0, 255};
inline constexpr simmac::Bgra kWhite{255, 255, 255, 255};

// The display `id` as the shareable content describes it; null when the content does not
// list it or no answer comes within 10 s.
inline std::shared_ptr<SCDisplay> shareable_display(uint32_t id) {
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto found = std::make_shared<std::shared_ptr<SCDisplay>>();
  auto answered = std::make_shared<bool>(false);
  SCShareableContent::getShareableContentExcludingDesktopWindows(
      true, true, [=](std::shared_ptr<SCShareableContent> content, std::shared_ptr<NSError>) {
        std::lock_guard lock(state->first);
        for (const auto& d : content ? content->displays() : std::vector<std::shared_ptr<SCDisplay>>{})
          if (d->displayID() == id) *found = d;
        *answered = true;
        state->second.notify_all();
      });
  std::unique_lock lock(state->first);
  state->second.wait_for(lock, std::chrono::seconds(10), [&] { return *answered; });
  return *found;
}

// A still display of `points_w` x `points_h` points at twice that in pixels, right of the
// default built-in display, cleared to `color`. Returns its id.
inline uint32_t add_still_display(uint32_t points_w, uint32_t points_h, simmac::Bgra color) {
  simmac::DisplayState d;
  d.kind = simmac::DisplayKind::kBuiltIn;
  d.bounds = {1440.0, 0.0, static_cast<double>(points_w), static_cast<double>(points_h)};
  d.modes = {{points_w * 2, points_h * 2, 60.0}};
  const uint32_t id = simmac::add_display(d);
  simmac::fill_display_rect(id, 0, 0, static_cast<int32_t>(points_w * 2), static_cast<int32_t>(points_h * 2), color);
  return id;
}

// An animated display (its picture changes as the animation clock runs), left of the others.
inline uint32_t add_animated_display(uint32_t points_w, uint32_t points_h) {
  simmac::DisplayState d;
  d.kind = simmac::DisplayKind::kBuiltIn;
  d.bounds = {-static_cast<double>(points_w), 0.0, static_cast<double>(points_w), static_cast<double>(points_h)};
  d.modes = {{points_w * 2, points_h * 2, 60.0}};
  const uint32_t id = simmac::add_display(d);
  simmac::set_display_animated(id, true);
  return id;
}

// One received sample: its image copied out packed, or none.
struct ReceivedSample {
  bool has_image = false;
  size_t width = 0;
  size_t height = 0;
  size_t bytes_per_row = 0;
  OSType format = 0;
  bool unlocked_base_null = false;  // no base address before the lock
  bool locked = false;
  std::vector<uint8_t> packed;  // width x 4 bytes a row, when locked

  simmac::Bgra at(size_t x, size_t y) const {
    const uint8_t* p = &packed[(y * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Records samples and stops. Optionally keeps every sample buffer referenced (to hold the
// stream's buffers) until release_held.
class RecordingOutput : public SCStreamOutput, public SCStreamDelegate {
 public:
  explicit RecordingOutput(bool hold_samples = false) : hold_(hold_samples) {}
  ~RecordingOutput() override { release_held(); }

  void streamDidOutputSampleBuffer(SCStream*, CMSampleBufferRef sample, SCStreamOutputType) override {
    ReceivedSample received;
    if (CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample)) {
      received.has_image = true;
      received.width = CVPixelBufferGetWidth(image);
      received.height = CVPixelBufferGetHeight(image);
      received.bytes_per_row = CVPixelBufferGetBytesPerRow(image);
      received.format = CVPixelBufferGetPixelFormatType(image);
      received.unlocked_base_null = CVPixelBufferGetBaseAddress(image) == nullptr;
      if (CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly) == kCVReturnSuccess) {
        received.locked = true;
        const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(image));
        received.packed.resize(received.width * received.height * 4);
        for (size_t y = 0; base && y < received.height; ++y)
          std::memcpy(&received.packed[y * received.width * 4], base + y * received.bytes_per_row, received.width * 4);
        CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
      }
    }
    std::lock_guard lock(mutex_);
    if (hold_) held_.push_back(static_cast<CMSampleBufferRef>(const_cast<__CFType*>(CFRetain(sample))));
    samples_.push_back(std::move(received));
    changed_.notify_all();
  }

  void streamDidStopWithError(SCStream*, const std::shared_ptr<NSError>& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    changed_.notify_all();
  }

  std::vector<ReceivedSample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  size_t frames() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& s : samples_) n += s.has_image ? 1 : 0;
    return n;
  }
  std::vector<std::shared_ptr<NSError>> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  bool wait_for_samples(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return samples_.size() >= count; });
  }
  bool wait_for_error(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return !errors_.empty(); });
  }
  // Gives back the oldest held sample; false when none is held.
  bool release_oldest() {
    CMSampleBufferRef sample = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      sample = held_.front();
      held_.erase(held_.begin());
    }
    CFRelease(sample);
    return true;
  }
  void release_held() {
    while (release_oldest()) {
    }
  }

 private:
  const bool hold_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedSample> samples_;
  std::vector<std::shared_ptr<NSError>> errors_;
  std::vector<CMSampleBufferRef> held_;
};

}  // namespace testing_support
