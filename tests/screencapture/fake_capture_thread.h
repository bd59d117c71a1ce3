// A stand-in for the capture thread as the ScreenCaptureKit frame handler sees it: the
// frame and error entry points, recording what arrives. After retire() (called once the
// stop or clear that must end its calls has returned) every call, and every call still in
// progress at that moment, counts as late.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "simmac/simmac.h"

namespace testing_support {

struct CapturedFrame {
  int bytes_per_row = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> packed;  // width x 4 bytes a row, as a frame slot stores it

  simmac::Bgra at(int x, int y) const {
    const uint8_t* p = &packed[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

class FakeCaptureThread {
 public:
  // The pixels are valid only during the call; they are copied row by row, as the capture
  // thread does.
  void OnScreenUpdate(uint8_t* pixels, int bytes_per_row, int width, int height) {
    in_call_.fetch_add(1);
    if (retired_.load()) late_.fetch_add(1);
    CapturedFrame frame{bytes_per_row, width, height, {}};
    frame.packed.resize(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
      std::memcpy(&frame.packed[static_cast<size_t>(y) * width * 4], pixels + static_cast<size_t>(y) * bytes_per_row,
                  static_cast<size_t>(width) * 4);
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
    in_call_.fetch_sub(1);
  }

  void OnError(uint32_t code) {
    in_call_.fetch_add(1);
    if (retired_.load()) late_.fetch_add(1);
    {
      std::lock_guard lock(mutex_);
      errors_.push_back(code);
    }
    changed_.notify_all();
    in_call_.fetch_sub(1);
  }

  void retire() {
    retired_.store(true);
    if (in_call_.load() > 0) late_.fetch_add(1);
  }
  int late_calls() const { return late_.load(); }

  size_t frame_count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::vector<CapturedFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<uint32_t> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  bool wait_for_frames(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return frames_.size() >= count; });
  }
  bool wait_for_error(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return !errors_.empty(); });
  }

 private:
  std::atomic<int> in_call_{0};
  std::atomic<bool> retired_{false};
  std::atomic<int> late_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CapturedFrame> frames_;
  std::vector<uint32_t> errors_;
};

}  // namespace testing_support
