#include "screencapture/DirectXThread.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/devdrv/displaymanage.h"
#include "common/devdrv/kalvoscopedevice.h"
#include "common/statistic/statistic.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"
#include "screencapture/CaptureScreen.h"
#include "screencapture/NSFrameProcessor.h"
#include "screencapture/sck_multi_single.h"

namespace {

constexpr bool kAVFoundationCaptureBuilt = true;

// Mode 1: how long the worker waits for a frame per pass, how long a capture may deliver
// nothing before it is replaced, and the pause between destroying it and creating the next.
constexpr int64_t kAVFoundationWaitMs = 16;
constexpr uint32_t kNoDataReplaceMs = 3000;
constexpr int32_t kReplacePauseMs = 100;

// How long the mode-2 worker waits for a frame before an idle tick, and how long the
// mode-0 worker pauses after a capture that gave no frame (the display has no image, for
// example while it is being removed) instead of asking again at once.
constexpr int64_t kIdleTickMs = 200;
constexpr int32_t kNoImagePauseMs = 16;

// Of two ready values, whether `a` was stored after `b`; the frame numbers wrap at
// kFrameCountWrap. Right as long as they lie less than half that range apart: at most two
// frames are ever in flight, and the worker takes frames far more often than once in 2^30.
bool newer(int32_t a, int32_t b) {
  const int32_t half = FrameHandOver::kFrameCountWrap / 2;
  const int32_t d = a - b;  // both lie in 2 .. kFrameCountWrap + 1: no overflow
  return d > 0 ? d < half : d < -half;
}

bool is_ready(int32_t state) { return state >= 2; }

}  // namespace

// --- FrameHandOver ----------------------------------------------------------------------------

FrameSlot* FrameHandOver::claim() {
  // A free slot first, else the one holding the older ready frame: it was never delivered,
  // and this frame, numbered only once it is stored, is newer than every ready one.
  //
  // The two loads are no snapshot: the worker and other producers move slots in between. So
  // the choice is committed by a compare-and-swap from the state it was made on, and a failed
  // one looks again. Two loads that both show a slot held by the worker, which holds one at
  // most, were never true together: it released one and took the other in between, and the
  // slots are read again. The frame is dropped only when a load shows a slot being filled by
  // another producer and the other slot is busy too.
  //
  // With one producer that never happens, and the loop ends within a few rounds: no slot is
  // being filled (the producer holds none while it claims), so at every moment a slot is free
  // or ready. A slot read as free stays free, as only producers move a slot away from 0, so
  // its compare-and-swap succeeds; every other round that fails does so because the worker
  // moved in it. The worker's next release frees its slot, and its next take finds the other
  // slot free or holding the older of two ready frames, which it drops; either way a slot
  // stays free for the rest of the claim. Before that the worker can make one other move at
  // most, offering its slot again (it holds one slot at most, and takes none while it holds
  // one).
  for (;;) {
    const int32_t s0 = m_frames[0].state.load(std::memory_order_relaxed);
    const int32_t s1 = m_frames[1].state.load(std::memory_order_relaxed);
    int index;
    if (s0 == 0 || s1 == 0) {
      index = s0 == 0 ? 0 : 1;
    } else if (is_ready(s0) && is_ready(s1)) {
      index = newer(s1, s0) ? 0 : 1;
    } else if (is_ready(s0) || is_ready(s1)) {
      index = is_ready(s0) ? 0 : 1;
    } else if (s0 == 1 || s1 == 1) {
      return nullptr;  // another producer fills one slot, the other is delivered or filled
    } else {
      continue;  // both read as held by the worker: not at the same time
    }
    int32_t expected = index == 0 ? s0 : s1;
    if (m_frames[index].state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed))
      return &m_frames[index];
  }
}

FrameHandOver::StoreResult FrameHandOver::store(const uint8_t* pixels, int bytes_per_row, int width, int height) {
  if (pixels == nullptr || width <= 0 || height <= 0 || bytes_per_row / 4 < width) return StoreResult::kBadFrame;
  const int64_t size = static_cast<int64_t>(width) * height * 4;
  if (size > std::numeric_limits<int32_t>::max()) return StoreResult::kBadFrame;

  FrameSlot* slot = claim();
  if (slot == nullptr) return StoreResult::kNoFreeSlot;
  if (slot->capacity < size) {
    osfree_free(slot->data);
    slot->data = static_cast<uint8_t*>(osfree_malloc(static_cast<int32_t>(size)));
    slot->capacity = slot->data ? static_cast<int32_t>(size) : 0;
    if (slot->data == nullptr) {
      slot->state.store(0, std::memory_order_release);
      return StoreResult::kNoMemory;
    }
  }
  const size_t row = static_cast<size_t>(width) * 4;
  if (static_cast<size_t>(bytes_per_row) == row) {
    std::memcpy(slot->data, pixels, static_cast<size_t>(size));
  } else {
    for (int y = 0; y < height; ++y)
      std::memcpy(slot->data + y * row, pixels + static_cast<size_t>(y) * static_cast<size_t>(bytes_per_row), row);
  }
  slot->width = width;
  slot->height = height;

  // The frame's number and the counter's step in one atomic operation.
  int32_t number = m_frame_count.load(std::memory_order_relaxed);
  while (!m_frame_count.compare_exchange_weak(number, number + 1 >= kFrameCountWrap ? 0 : number + 1,
                                              std::memory_order_relaxed)) {
  }
  slot->ready = number + 2;
  // Publishes the pixels and sizes written above to the worker.
  slot->state.store(number + 2, std::memory_order_release);
  return StoreResult::kStored;
}

FrameSlot* FrameHandOver::take_newest() {
  // A ready frame older than the one taken last is dropped, never delivered: two producers
  // publish out of number order when one took its number before a frame that the worker has
  // already taken and stored its state after that. Delivered, it would put the adapters back
  // to an older picture. A frame offered again carries the number taken last and stays.
  const auto older_than_taken = [this](int32_t state) {
    return is_ready(state) && m_last_taken != 0 && newer(m_last_taken, state);
  };
  // Each failed step means a producer moved the slot meanwhile (replaced a ready frame, or
  // took over one to be dropped); look again.
  for (;;) {
    int32_t s0 = m_frames[0].state.load(std::memory_order_relaxed);
    int32_t s1 = m_frames[1].state.load(std::memory_order_relaxed);
    if (older_than_taken(s0)) {
      m_frames[0].state.compare_exchange_strong(s0, 0, std::memory_order_release, std::memory_order_relaxed);
      continue;
    }
    if (older_than_taken(s1)) {
      m_frames[1].state.compare_exchange_strong(s1, 0, std::memory_order_release, std::memory_order_relaxed);
      continue;
    }
    const bool ready0 = is_ready(s0);
    const bool ready1 = is_ready(s1);
    if (!ready0 && !ready1) return nullptr;
    const bool take1 = ready1 && (!ready0 || newer(s1, s0));
    FrameSlot& taken = take1 ? m_frames[1] : m_frames[0];
    int32_t expected = take1 ? s1 : s0;
    if (!taken.state.compare_exchange_strong(expected, FrameSlot::kDelivering, std::memory_order_acquire,
                                             std::memory_order_relaxed))
      continue;
    m_last_taken = expected;
    // An older frame in the other slot is dropped, unless a producer has just taken that
    // slot over. Its state is read again now: the two loads above are not one snapshot, so
    // the other slot may have become ready (with an older frame) after it was read as being
    // filled, and left there it would be delivered after this newer one. One that turns
    // ready with an older frame only after this read is dropped by the next take.
    FrameSlot& other = take1 ? m_frames[0] : m_frames[1];
    int32_t other_state = other.state.load(std::memory_order_relaxed);
    if (older_than_taken(other_state))
      other.state.compare_exchange_strong(other_state, 0, std::memory_order_release, std::memory_order_relaxed);
    return &taken;
  }
}

void FrameHandOver::release(FrameSlot* slot) {
  if (slot) slot->state.store(0, std::memory_order_release);
}

void FrameHandOver::offer_again(FrameSlot* slot) {
  if (slot) slot->state.store(slot->ready, std::memory_order_release);
}

void FrameHandOver::release_buffers() {
  for (FrameSlot& slot : m_frames) {
    osfree_free(slot.data);
    slot.data = nullptr;
    slot.capacity = 0;
  }
}

// --- decisions ----------------------------------------------------------------------------

int32_t choose_capture_mode(bool screencapturekit, bool avfoundation_built, int32_t rect_width,
                            int32_t rect_height, int32_t pixel_width, int32_t pixel_height) {
  if (screencapturekit) return CAPTURE_SCREENCAPTUREKIT;
  const bool same_aspect = static_cast<int64_t>(rect_width) * pixel_height ==
                           static_cast<int64_t>(rect_height) * pixel_width;
  if (same_aspect && avfoundation_built) return CAPTURE_AVFOUNDATION;
  return CAPTURE_POLLING;
}

int32_t refresh_centihertz(double hz) {
  const double centi = 100.0 * hz;
  if (std::isnan(centi)) return 0;
  if (centi >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (centi <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(centi);  // truncation toward zero
}

// --- DirectXThread ------------------------------------------------------------------------

DirectXThread::DirectXThread(const Screen_Capture::ScreenMonitor& monitor)
    // Created with 0: the worker takes one count per accepted frame, so the count never
    // ends below its start and the semaphore can be released (libdispatch traps on a
    // semaphore released below its starting count, which one created with 1 is after the
    // worker's first wait).
    : m_monitor(monitor), m_semaphore(dispatch_semaphore_create(0)), m_refresh(refresh_centihertz(monitor.refresh)) {}

DirectXThread::~DirectXThread() {
  LOG_INFO("Destroy DirectXThread");
  terminate();
  wait();
  if (m_processor) {
    LOG_INFO("DestroyNSFrameProcessorImpl %d", m_monitor.id);
    // Returns once no frame callback of the processor runs; none starts afterwards.
    Screen_Capture::DestroyNSFrameProcessorImpl(m_processor);
    m_processor = nullptr;
  }
  // After this returns no frame handler call for this display runs or will start; the
  // slots stay valid until then because a late frame still lands in them.
  if (m_capture_mode == CAPTURE_SCREENCAPTUREKIT) stopMultiDisplayCapture(m_monitor.id);
  m_frames.release_buffers();
  dispatch_release(m_semaphore);
  m_semaphore = nullptr;
  LOG_INFO("DirectXThread Terminated");
}

int DirectXThread::init() {
  m_frames.reset_frame_count();
  DisplayManager* manager = DisplayManager::getInstance();
  for (Screen_Capture::UsbMonitor& entry : m_monitor.usb_monitors) {
    KalvoscopeDevice* device = manager ? manager->get_device_by_id(entry.id) : nullptr;
    if (device == nullptr) {
      LOG_ERROR("KalvoscopeDevice not exist for display %d", entry.id);
      entry.device = nullptr;
      continue;
    }
    // Points of the screen: every frame reaches the adapter at this size.
    device->StartDisplay(m_monitor.rect_width, m_monitor.rect_height, m_refresh);
    entry.device = device;
  }

  m_capture_mode = choose_capture_mode(isUsingScreenCaptureKit(), kAVFoundationCaptureBuilt, m_monitor.rect_width,
                                       m_monitor.rect_height, m_monitor.pixel_width, m_monitor.pixel_height);
  if (m_capture_mode == CAPTURE_SCREENCAPTUREKIT) {
    // A first picture for the adapters before the stream delivers its own.
    CaptureScreen();
    LOG_WARN("startMultiDisplayCapture %d, %p", m_monitor.id, static_cast<const void*>(this));
    startMultiDisplayCapture(m_monitor.id, 0, 0);
    setDisplayFrameHandler(m_monitor.id, this);
  } else if (m_capture_mode == CAPTURE_AVFOUNDATION) {
    start_processor();
  } else {
    LOG_WARN("use original capture mode %d x %d -- %d x %d", m_monitor.rect_width, m_monitor.rect_height,
             m_monitor.pixel_width, m_monitor.pixel_height);
  }
  resume();
  return 0;
}

void DirectXThread::start_processor() {
  LOG_WARN("CreateNSFrameProcessorImpl %d", m_monitor.id);
  m_processor = Screen_Capture::CreateNSFrameProcessorImpl();
  Screen_Capture::Init(m_processor, this);  // a capture that cannot run is replaced later
}

void DirectXThread::replace_processor_without_data(uint32_t* t0) {
  const uint32_t now = static_cast<uint32_t>(osfree_gettime());
  // Elapsed time as a wrapping difference of the 32-bit clock.
  if (m_frames.frame_count() != 0 || static_cast<uint32_t>(now - *t0) <= kNoDataReplaceMs) return;
  LOG_INFO("Display %d Long time no data, recovery it", m_monitor.id);
  *t0 = now;
  if (m_processor) {
    LOG_INFO("DestroyNSFrameProcessorImpl %d", m_monitor.id);
    Screen_Capture::DestroyNSFrameProcessorImpl(m_processor);
    m_processor = nullptr;
    osfree_msleep(kReplacePauseMs);
  }
  start_processor();
}

void DirectXThread::execute() {
  while (!isActive() && !isTerminating()) osfree_msleep(1);
  uint32_t t0 = static_cast<uint32_t>(osfree_gettime());
  bool leave = false;
  while (!isTerminating() && !leave) {
    if (m_capture_mode == CAPTURE_AVFOUNDATION) {
      dispatch_semaphore_wait(m_semaphore, dispatch_time(DISPATCH_TIME_NOW, kAVFoundationWaitMs * NSEC_PER_MSEC));
      replace_processor_without_data(&t0);
    } else if (m_capture_mode == CAPTURE_SCREENCAPTUREKIT) {
      restart_stream_if_stopped();
      dispatch_semaphore_wait(m_semaphore, dispatch_time(DISPATCH_TIME_NOW, kIdleTickMs * NSEC_PER_MSEC));
    } else {
      Thread::yield();
      if (!capture_once()) osfree_msleep(kNoImagePauseMs);
    }
    if (!deliver_newest(&leave) && !leave && m_capture_mode == CAPTURE_SCREENCAPTUREKIT) idle_tick();
  }
  suspend();
  LOG_INFO("Leaving DirectX thread");
}

void DirectXThread::restart_stream_if_stopped() {
  // The error mark is taken in one step, so an error reported while a restart runs is not
  // lost: it makes a restart of its own. The restart is over once the display captures
  // again; only then does the worker stop looking, so a capture stopped on purpose later
  // (the controller's stop of every capture) is not started again.
  if (m_capture_error.exchange(false)) m_restart_pending = true;
  if (!m_restart_pending) return;
  // A start still waiting for its stream counts as neither capturing nor failed: starting
  // again now would replace it before it could run, pass after pass. So only a display
  // whose latest start has failed is started again.
  //
  // The two questions are asked one after the other, and a start may answer in between.
  // A successful start marks the display capturing before it ends "starting", so "starting"
  // is asked first: a start that had answered by then is seen capturing by the second
  // question. Asked the other way round, a start answering in between looks neither
  // capturing nor starting, and the stream that has just started would be replaced.
  if (isDisplayCaptureStarting(m_monitor.id)) return;
  if (isDisplayCapturing(m_monitor.id)) {
    m_restart_pending = false;
    return;
  }
  LOG_ERROR("[%d] screen capture stopped, restart it!", m_monitor.id);
  startMultiDisplayCapture(m_monitor.id, 0, 0);
  setDisplayFrameHandler(m_monitor.id, this);
}

bool DirectXThread::deliver_newest(bool* leave) {
  FrameSlot* slot = m_frames.take_newest();
  if (slot == nullptr) return false;
  if (isTerminating()) {
    *leave = true;
    return true;
  }
  bool refused = false;
  for (const Screen_Capture::UsbMonitor& entry : m_monitor.usb_monitors) {
    if (!entry.device) continue;
    const bool reprogramming = entry.device->m_reconfigure.load();
    const int rc = entry.device->OnFrameUpdate(slot->data, slot->width, slot->height, m_refresh);
    // The adapter could not take the frame now: its next package slot was busy, or it was
    // being reprogrammed. A stream delivers only changes, so after the screen's last change
    // no other frame would come: the slot stays ready and is offered again at the next pass,
    // unless a newer frame takes its place. A reprogramming answers 0 like a package built;
    // the adapter thread can raise the request during the call (its time-out recovery), so it
    // is looked at before and after: a frame taken all the same is offered once more for
    // nothing, one that was not is never let go.
    if (rc == -2 || (rc == 0 && (reprogramming || entry.device->m_reconfigure.load()))) refused = true;
  }
  if (refused) {
    m_frames.offer_again(slot);
  } else {
    m_frames.release(slot);
  }
  return true;
}

void DirectXThread::idle_tick() {
  for (const Screen_Capture::UsbMonitor& entry : m_monitor.usb_monitors)
    if (entry.device) entry.device->OnFrameUpdate(nullptr, 0, 0, 0);
}

void DirectXThread::OnScreenUpdate(uint8_t* pixels, int bytes_per_row, int width, int height) {
  if (m_frames.frame_count() == 0)
    LOG_WARN("[%d] %p First data coming, %d x %d", m_monitor.id, static_cast<const void*>(this), width, height);
  if (ZTStatistic* statistic = ZTStatistic::GetInstance()) statistic->stat_inc(FRAME_GENERATED);
  const FrameHandOver::StoreResult result = m_frames.store(pixels, bytes_per_row, width, height);
  if (result == FrameHandOver::StoreResult::kBadFrame && !m_bad_frame_logged.exchange(true)) {
    LOG_WARN("[%d] frame rejected: %d x %d, %d bytes per row", m_monitor.id, width, height, bytes_per_row);
  }
  if (result == FrameHandOver::StoreResult::kStored &&
      (m_capture_mode == CAPTURE_SCREENCAPTUREKIT || m_capture_mode == CAPTURE_AVFOUNDATION))
    dispatch_semaphore_signal(m_semaphore);
}

void DirectXThread::OnError(uint32_t code) {
  LOG_WARN("[%u] DirectXThread::OnError 0x%x", m_monitor.id, code);
  m_capture_error.store(true);
}

bool DirectXThread::capture_once() {
  bool offered = false;
  Screen_Capture::CaptureScreen(m_monitor, m_frames.frame_count(),
                                [this, &offered](uint8_t* pixels, int bytes_per_row, int width, int height) {
                                  offered = true;
                                  OnScreenUpdate(pixels, bytes_per_row, width, height);
                                });
  return offered;
}

void DirectXThread::CaptureScreen() { capture_once(); }

void DirectXThread::DrawCursor(uint8_t* pixels, int bytes_per_row) {
  Screen_Capture::DrawCursor(m_monitor, pixels, bytes_per_row);
}
