// The capture thread of one source screen: takes the newest captured picture of the screen
// and hands it to every adapter that shows that screen.
//
// The capture controller creates one per captured screen with
// `Thread::create<DirectXThread>(screen)`, calls `init` and later deletes it, all on the
// main thread. Frames arrive through `OnScreenUpdate` in one of two frame slots: from the
// worker itself (mode 0, polled screen images), or from the display's ScreenCaptureKit
// capture queue (mode 2). Only the worker calls `KalvoscopeDevice::OnFrameUpdate`, so each
// adapter is fed by one thread, one call at a time.
#pragma once

#include <dispatch/dispatch.h>

#include <atomic>
#include <cstdint>

#include "os_adapter/Thread.h"
#include "screencapture/screen_records.h"

namespace Screen_Capture {
class NSFrameProcessorImpl;
}

// --- the frame hand-over ------------------------------------------------------------------

// One frame slot. `state` is the only handshake between the producers that fill slots and
// the one worker that delivers them:
//
//   0          free
//   1          being filled by the producer that claimed it
//   kDelivering taken by the worker, which reads the frame
//   2 or more  ready: the frame number + 2, so that of two ready slots the newer frame has
//              the later value (numbers wrap, see FrameHandOver::kFrameCountWrap)
//
// Moves, each one atomic step on `state`:
//   producer  0 -> 1 (claim a free slot); ready -> 1 (no slot is free: the newest frame
//             replaces the older ready, undelivered one); 1 -> ready (frame stored) or
//             1 -> 0 (no memory)
//   worker    ready -> kDelivering (take the newest); ready -> 0 (drop the older of two, or
//             a frame older than the one taken last, which two producers published out of
//             number order); kDelivering -> 0 (delivered) or kDelivering -> ready again with
//             the same value (offered again)
// A producer never touches a slot the worker holds, and the worker never touches one a
// producer fills. The worker holds one slot at most, and each producer one at most. The
// other fields belong to whoever moved `state` to 1 or kDelivering, until it moves it on;
// a ready slot's fields are complete (published by the release store of its ready value)
// and belong to nobody.
struct FrameSlot {
  static constexpr int32_t kDelivering = -1;

  std::atomic<int32_t> state{0};
  uint8_t* data = nullptr;  // owned (osfree_malloc heap); 32-bit BGRA, rows packed
  int32_t capacity = 0;     // bytes of `data`; only grows
  int32_t width = 0;        // pixels of the stored frame
  int32_t height = 0;
  int32_t ready = 0;        // the ready value it was stored with
};

// Two frame slots and the frame counter. Producers: any threads, also two at once.
// Consumer: one thread, holding one slot at most. Nothing blocks.
class FrameHandOver {
 public:
  // The frame counter starts again at 0 once it reaches this value.
  static constexpr int32_t kFrameCountWrap = 0x7FFFFFF0;

  enum class StoreResult {
    kStored,
    kNoFreeSlot,  // two producers at once only: one slot filled by the other producer, the
                  // other slot delivered or filled too; dropped. Never with one producer.
    kNoMemory,    // the slot's buffer could not grow: dropped, the slot freed
    kBadFrame,    // no pixels, a size <= 0, rows shorter than width x 4, or over 2 GiB
  };

  FrameHandOver() = default;
  // No producer or consumer may run any more.
  ~FrameHandOver() { release_buffers(); }
  FrameHandOver(const FrameHandOver&) = delete;
  FrameHandOver& operator=(const FrameHandOver&) = delete;

  // Producer: copies one frame of `width` x `height` 32-bit pixels, rows `bytes_per_row`
  // apart, packed into a free slot, or, when none is free, into the slot holding the older
  // ready frame (which is dropped), then marks it ready with the next frame number. With
  // one producer a frame is always stored (or refused as kBadFrame or kNoMemory).
  StoreResult store(const uint8_t* pixels, int bytes_per_row, int width, int height);

  // Consumer: takes the ready slot holding the newest frame, or null. When both are ready
  // the older one is freed (dropped); with equal numbers slot 0 is taken. A ready frame
  // older than the one taken last is dropped too, so the frames taken never go back. The
  // caller owns the slot's fields until it calls `release` or `offer_again`, and takes no
  // other slot before that.
  FrameSlot* take_newest();
  // Consumer: frees a slot from `take_newest` once nothing reads its data any more.
  void release(FrameSlot* slot);
  // Consumer: makes a slot from `take_newest` ready again with its own frame number, so the
  // next `take_newest` offers it again unless a newer frame has come (or replaces it).
  void offer_again(FrameSlot* slot);

  // Frames stored since the last reset (wrapping at kFrameCountWrap). Any thread.
  int32_t frame_count() const { return m_frame_count.load(std::memory_order_relaxed); }
  // Starts the numbers again at 0 (and forgets the frame taken last). Only when neither a
  // producer nor the consumer runs.
  void reset_frame_count() { set_frame_count(0); }
  // Sets the counter, for a frame number near the wrap. Only when neither a producer nor the
  // consumer runs.
  void set_frame_count(int32_t count) {
    m_frame_count.store(count, std::memory_order_relaxed);
    m_last_taken = 0;
  }

  // Gives both buffers back. Only when no producer or consumer runs.
  void release_buffers();

  const FrameSlot& slot(int index) const { return m_frames[index]; }

 private:
  FrameSlot* claim();

  FrameSlot m_frames[2];
  std::atomic<int32_t> m_frame_count{0};
  // Consumer only: the ready value of the frame taken last; 0 before the first.
  int32_t m_last_taken = 0;
};

// --- decisions, as plain functions ----------------------------------------------------------

enum CaptureMode : int32_t {
  CAPTURE_POLLING = 0,         // polled screen images on the worker
  CAPTURE_AVFOUNDATION = 1,    // an AVFoundation capture session
  CAPTURE_SCREENCAPTUREKIT = 2,  // a ScreenCaptureKit stream
};

// The capture mode of a screen of `rect` points whose display mode has `pixel` pixels:
// ScreenCaptureKit whenever the system has it (macOS 13 and later); otherwise AVFoundation
// when the point size and the pixel size have the same aspect ratio (rect_width x
// pixel_height == rect_height x pixel_width) and an AVFoundation capture source is built
// in; otherwise polled screen images.
int32_t choose_capture_mode(bool screencapturekit, bool avfoundation_built, int32_t rect_width,
                            int32_t rect_height, int32_t pixel_width, int32_t pixel_height);

// A refresh rate in Hz as the adapters take it: hundredths of a hertz, 100 x `hz`
// truncated toward zero (59.94 -> 5994); NaN gives 0 and values beyond int32 are clamped.
int32_t refresh_centihertz(double hz);

// --- the capture thread -------------------------------------------------------------------

class DirectXThread : public Thread {
 public:
  // Main thread. Copies the screen record; the worker waits until `init` makes it active.
  explicit DirectXThread(const Screen_Capture::ScreenMonitor& monitor);
  // Main thread (capture controller). Stops the worker, then the capture source, then
  // releases the slots. Blocks until the worker has left `execute` and, in modes 1 and 2,
  // until no frame of the capture can reach this object any more.
  ~DirectXThread() override;

  // Main thread, once, right after construction: binds every adapter entry to its adapter
  // and tells it the screen's size (points) and refresh (0.01 Hz), chooses the capture
  // mode, starts the capture source and lets the worker run. Always 0.
  int init();

  // The worker loop.
  void execute() override;
  void onTerminate() override {}

  // The capture source, with one 32-bit BGRA frame valid only during the call: copies it
  // into a free frame slot, or over the older undelivered frame; drops it only while another
  // capture source fills the other slot. Never blocks. Mode 0: the worker (and the main
  // thread in `init`); mode 1: the capture session's delegate queue; mode 2: the display's
  // capture queue.
  void OnScreenUpdate(uint8_t* pixels, int bytes_per_row, int width, int height);
  // The ScreenCaptureKit frame handler, on the display's capture queue, once the stream
  // stopped with an error: the worker then starts the stream again.
  void OnError(uint32_t code);

  // The screen's display id.
  uint32_t get_screen_id() const { return m_monitor.id; }

  // One polled image of the screen with the cursor drawn in, at the screen's point size,
  // into the frame slots. The worker (mode 0) or the main thread (`init`, mode 2).
  void CaptureScreen();
  // Draws the current cursor into a picture of this screen at its point size.
  void DrawCursor(uint8_t* pixels, int bytes_per_row);

  // Set by `init` before the worker runs.
  int32_t capture_mode() const { return m_capture_mode; }
  // The thread's own record, its entries bound by `init`.
  const Screen_Capture::ScreenMonitor& monitor() const { return m_monitor; }
  int32_t frame_count() const { return m_frames.frame_count(); }
  // The slots, for observing the hand-over (their states only; the data belongs to
  // whoever holds the slot).
  const FrameHandOver& frames() const { return m_frames; }

 private:
  // The mode-0 capture: whether a frame was offered to the slots.
  bool capture_once();
  // Mode 2, on the worker: starts the stream again after an error stopped it, until the
  // display captures again; a failed start is tried again, a start in progress is left.
  void restart_stream_if_stopped();
  // Mode 1: creates and starts the AVFoundation capture (init, or the worker's replacement).
  void start_processor();
  // Mode 1, on the worker: replaces a capture that has delivered no frame since `init` once
  // 3 s passed since `*t0` (the worker's start or the last replacement), and moves `*t0`.
  void replace_processor_without_data(uint32_t* t0);
  // Hands the newest ready frame to every bound adapter; false when no frame was ready.
  // Leaves the slot untouched when the thread is terminating by then (sets `*leave`).
  bool deliver_newest(bool* leave);
  void idle_tick();

  // The thread's own copy; `init` fills the entries' `device` before the worker runs, and
  // nothing changes it afterwards.
  Screen_Capture::ScreenMonitor m_monitor;
  FrameHandOver m_frames;
  // Mode 1: owned (DestroyNSFrameProcessorImpl). Touched by init before the worker runs, by
  // the worker's replacement, and by the destructor after the worker has left execute.
  Screen_Capture::NSFrameProcessorImpl* m_processor = nullptr;
  // Owned; starts at 0, signalled by every accepted frame in modes 1 and 2, waited on by the
  // worker.
  dispatch_semaphore_t m_semaphore = nullptr;
  // Set by OnError (capture queue); taken by the worker, which turns it into
  // m_restart_pending.
  std::atomic<bool> m_capture_error{false};
  // Worker only: a stream stopped by an error is being started again; cleared once the
  // display captures.
  bool m_restart_pending = false;
  std::atomic<bool> m_bad_frame_logged{false};
  int32_t m_capture_mode = CAPTURE_POLLING;    // set by init before resume
  int32_t m_refresh = 0;                       // 0.01 Hz, from the record
};
