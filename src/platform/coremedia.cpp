// CoreMedia sample buffers and CoreVideo pixel buffers of captured frames.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "capture_buffers.h"
#include "simmac/simmac.h"

namespace {
// Process-wide: while true, a lock of any pixel buffer fails once it is past the hold.
std::atomic<bool> g_lock_fails{false};

// Locks held back by simmac::hold_pixel_buffer_locks.
struct LockHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;  // under mutex
  int waiting = 0;    // under mutex
};
LockHold& lock_hold() {
  static LockHold* hold = new LockHold();  // leaked: capture queues may lock while the process exits
  return *hold;
}
}  // namespace

namespace simmac {

std::vector<uint8_t> PixelBufferPool::take(size_t size) {
  std::lock_guard lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    // By capacity: a buffer's owner may have shortened its bytes (another pixel format).
    if (it->capacity() != size) continue;
    std::vector<uint8_t> bytes = std::move(*it);
    kept_.erase(it);
    // Same capacity, so this never reallocates; it only grows shortened bytes back to full length,
    // the regrown tail zero and the rest still the old picture.
    bytes.resize(size);
    return bytes;
  }
  kept_.clear();  // of another size: the capture's frames changed size
  return std::vector<uint8_t>(size, 0);
}

void PixelBufferPool::give(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (kept_.size() < kKept) kept_.push_back(std::move(bytes));
}

PixelBuffer* new_pixel_buffer(size_t width, size_t height, std::function<void()> on_release,
                              std::shared_ptr<PixelBufferPool> pool) {
  auto* buffer = new PixelBuffer();
  buffer->width = width;
  buffer->height = height;
  // Rounds the row up to a multiple of 64: width 100 needs 400 bytes and gets 448, width 16 needs
  // 64 and keeps 64.
  buffer->bytes_per_row = (width * 4 + 63) / 64 * 64;
  const size_t size = buffer->bytes_per_row * height;
  buffer->bytes = pool ? pool->take(size) : std::vector<uint8_t>(size, 0);
  buffer->on_release = std::move(on_release);
  // Moved only after take() above has used it. The buffer's share keeps the pool alive until the
  // destructor has given the bytes back.
  buffer->pool = std::move(pool);
  return buffer;
}

CMSampleBufferRef new_sample_buffer(CVPixelBufferRef image) {
  auto* sample = new SampleBuffer();
  sample->image = image;
  return sample;
}

void set_pixel_buffer_lock_fails(bool fails) { g_lock_fails.store(fails); }

void hold_pixel_buffer_locks(bool hold) {
  LockHold& h = lock_hold();
  {
    std::lock_guard lock(h.mutex);
    h.hold = hold;
  }
  // The flag changed under the mutex, so a waiter cannot miss it between its check and its sleep.
  h.changed.notify_all();
}

int held_pixel_buffer_locks() {
  LockHold& h = lock_hold();
  std::lock_guard lock(h.mutex);
  return h.waiting;
}

}  // namespace simmac

// Adds no reference: the image stays owned by the sample buffer, whose destructor releases it.
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf) {
  return sbuf ? static_cast<simmac::SampleBuffer*>(sbuf)->image : nullptr;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags) {
  if (!pixelBuffer) return kCVReturnInvalidArgument;
  {
    LockHold& h = lock_hold();
    std::unique_lock lock(h.mutex);
    // Counted even without a hold, but then the mutex is not let go before the decrement, so
    // held_pixel_buffer_locks() sees only callers that had to wait.
    ++h.waiting;
    h.changed.wait(lock, [&] { return !h.hold; });
    --h.waiting;
  }
  // Read after the wait, so a lock held back can still be made to fail. A failed lock leaves the
  // count alone and needs no unlock.
  if (g_lock_fails.load()) return kCVReturnError;
  simmac::pixels_of(pixelBuffer)->locks.fetch_add(1);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags) {
  if (!pixelBuffer) return kCVReturnInvalidArgument;
  std::atomic<int>& count = simmac::pixels_of(pixelBuffer)->locks;
  int locks = count.load();
  // A failed exchange reloads `locks` and the check runs again, so two unlocks racing on a count
  // of 1 give one success and one error, never -1.
  do {
    if (locks <= 0) return kCVReturnError;  // not locked
  } while (!count.compare_exchange_weak(locks, locks - 1));
  return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer) {
  if (!pixelBuffer) return nullptr;
  simmac::PixelBuffer* buffer = simmac::pixels_of(pixelBuffer);
  // The address is given out only while at least one lock is counted.
  if (buffer->locks.load() <= 0 || buffer->bytes.empty()) return nullptr;
  return buffer->bytes.data();
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? simmac::pixels_of(pixelBuffer)->bytes_per_row : 0; }
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? simmac::pixels_of(pixelBuffer)->width : 0; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? simmac::pixels_of(pixelBuffer)->height : 0; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? simmac::pixels_of(pixelBuffer)->format : 0; }
