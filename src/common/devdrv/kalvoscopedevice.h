// The driver of one USB display adapter.
//
// The device manager creates one object per plugged-in adapter with
// `Thread::create<KalvoscopeDevice>(slot)`, starts it on its libusb device and deletes it on
// the main thread. The object owns the device handle, its adapter thread (the `Thread`
// worker) and wake semaphore, and later its package queue, frame buffers and virtual
// display.
//
// Threads: the main thread (constructor, `start`, `check_dev`, `get_display_id`,
// `EnableScreenCopy`, destructor), the adapter thread (`execute` and everything it calls),
// and one capture thread (`get_rotation`). Members that more than one of them touches are
// atomic. All control transfers of one adapter, from whichever thread, are serialised by
// `m_control_lock`, held for one request and its reply only.
//
// Register and device operations return int: 0 for success, negative for failure (the
// libusb error of a failed control transfer, -1 without a device handle, -100 and -101 for
// a failed or timed-out busy wait). A failed control transfer also puts the adapter into
// "ERROR".
//
// The definitions are split by concern: kalvoscopedevice.cpp (object, states, start,
// teardown, adapter thread), kalvoscopedevice_protocol.cpp (register protocol),
// kalvoscopedevice_chip.cpp (identification and adapter information),
// kalvoscopedevice_functions.cpp (device functions), kalvoscopedevice_output.cpp (output
// mode). The pure decisions they use are in kalvoscopedevice_rules.h.
#pragma once

#include <dispatch/dispatch.h>
#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/devdrv/change_tracking.h"
#include "common/devdrv/chip_kind.h"
#include "common/devdrv/display_queue.h"
#include "common/devdrv/displaymanage.h"
#include "common/devdrv/frame_jpeg_encoder.h"
#include "common/devdrv/kalvoscope_records.h"
#include "common/devdrv/output_mode.h"
#include "common/devdrv/slot_jpeg.h"
#include "os_adapter/Thread.h"
#include "screencapture/ScreenCapture.h"

namespace devdrv {
struct OutputPicture;
}

// The state of one adapter, changed only through `KalvoscopeDevice::update_state` and
// `update_state_from` (compare-and-set).
enum DeviceState_e : int32_t {
  DEVICE_NULL = 0,          // "NULL": not opened, or closed by device_exit
  DEVICE_START = 1,         // "START": opened; the adapter thread initialises it
  DEVICE_WAIT_HPD = 2,      // "WAIT_HPD": initialised; polls the monitor-present bit
  DEVICE_WAIT_MONITOR = 3,  // "WAIT_MONITOR": timing list ready; waits for its display
  DEVICE_RUNNING = 4,       // "RUNNING": virtual display created; packages are sent
  DEVICE_WAIT_REMOVE = 5,   // "WAIT_REMOVE": the monitor left; waits for the removal
  DEVICE_ERROR = 6,         // "ERROR": a USB transfer or the display creation failed
};

// The state's name as the log writes it; "UNKNOWN" for a value outside the enumeration.
const char* device_state_name(int32_t state);

class KalvoscopeDevice : public Thread {
 public:
  // Main thread. Builds the object and its wake semaphore (count 1); the worker idles
  // until `start`.
  explicit KalvoscopeDevice(int slot);
  // Main thread. Stops the adapter thread, closes the adapter, releases what it owns.
  ~KalvoscopeDevice() override;

  void onTerminate() override {}
  // The adapter thread.
  void execute() override;

  // ---- Object and states (kalvoscopedevice.cpp) ----------------------------------------

  // Main thread. Opens `device` (not owned; the open handle keeps it alive), enters
  // "START" and wakes the adapter thread. 0, or -3 when it cannot be opened (state stays
  // "NULL"; the caller deletes the object). Called once per object.
  int start(libusb_device* device);
  // Any thread. The only way the state changes (with update_state_from); logs every real
  // change. Sets `state` whatever the state was: for "ERROR", "NULL", "START" and the end
  // of a completed initialisation, the one change that leaves "ERROR".
  void update_state(DeviceState_e state);
  // Any thread. Compare-and-set: changes the state to `state` only while it still is
  // `expected`; true when it changed. A thread that moves on from a state it read earlier
  // uses this, so that a change another thread made meanwhile ("ERROR" above all, which
  // only an initialisation leaves) is not overwritten.
  bool update_state_from(DeviceState_e expected, DeviceState_e state);
  // Main thread, from the destructor once the adapter thread has stopped: releases
  // interface 3, closes the handle, state "NULL".
  void device_exit();
  // Main thread. True when the object is opened on `device`.
  bool check_dev(libusb_device* device) const;
  // Main thread. The virtual display's id; 0 when there is none.
  uint32_t get_display_id() const { return m_display_id; }
  DeviceState_e state() const { return m_state.load(); }
  int slot() const { return m_slot; }

  // ---- Register protocol (kalvoscopedevice_protocol.cpp) -------------------------------
  // Any thread; each call blocks for its control transfers (1000 ms time-out each).

  // One SET_REPORT / GET_REPORT of a complete report (8 or 9 bytes) on the control pipe.
  int set_report_transfer(uint8_t* report, int length);
  int get_report_transfer(uint8_t* report, int length);
  int xdata_read(int address, uint8_t* value);
  int xdata_write(int address, uint8_t value);
  // Read-modify-write: (old & ~mask) | (value & mask). A failed read writes nothing.
  int xdata_modBits(int address, uint8_t value, uint8_t mask);
  // `length` bytes in steps of 4; bytes of steps before a failure stay in `out`.
  int xdata_read_length(int address, int length, uint8_t* out);
  // `length` bytes in steps of 5.
  int xdata_write_length(int address, int length, const uint8_t* data);
  int usb_sfr_read(uint8_t reg, uint8_t* value);
  int usb_sfr_write(uint8_t reg, uint8_t value);
  // `length` bytes of flash in steps of 8.
  int flash_read(int address, int length, uint8_t* out);
  // Polls the XDATA byte until it reads 0, 10 ms apart: 0, -100 a read failed, -101 it
  // never cleared. Blocks up to about 1 s (6 s for the video output on CHIP_N4), but stops
  // with -101 before its next read once the object is terminating.
  int WaitHIDDone(uint16_t address);

  // ---- Chip identification and adapter information (kalvoscopedevice_chip.cpp) ---------
  // Adapter thread, during initialisation (edid_read: while waiting for a monitor).

  // 0 identified, -1 not. Chooses the report form.
  int read_chip_id();
  // The kind of the identification bytes; sets `jpeg_support` when it is a known kind.
  int32_t AnalysisChipId(const uint8_t* id);
  int read_firmware_version();
  int check_version_addr(uint16_t address);
  static int check_date_valid(uint8_t year, uint8_t month, uint8_t day);
  int flash_cap();
  int init_flash_gpio();
  int resume_flash_gpio();
  // 1 or 2 (custom timings taken), 0 nothing read or taken, or a negative read error.
  // Timings larger than any output or above the highest pixel clock are refused, logged.
  int read_custom_timing();
  // Reads the monitor's EDID into `buffer` (512 bytes): 0, or -1 header read failed,
  // -2 header wrong, -3 body read failed, -4 checksum wrong, -5 an extension read failed.
  int edid_read(uint8_t* buffer);
  static int edid_verify_checksum(const uint8_t* data, int length);

  // ---- Device functions (kalvoscopedevice_functions.cpp) -------------------------------
  // Adapter thread, except EnableScreenCopy (also the main thread) and get_rotation (the
  // capture thread, no transfer). Each device function blocks for its busy wait; once the
  // object is terminating none is sent and each gives -101 at once.

  int set_power_on(uint8_t on);
  int set_video_on(uint8_t on);
  int set_screen_on(uint8_t on);
  int set_start_trans(uint8_t value);
  int set_transfer_mode(uint8_t mode);
  int set_video_in(int width, int height, uint8_t colour, uint8_t extra);
  int set_video_out(uint8_t vic_code, uint8_t colour, int width, int height);
  int set_color_space();
  // 1 monitor present, 0 absent, negative: the failed read's error.
  int hpd_exist();
  int get_rotation() const { return (m_status.load() >> 1) & 3; }
  // -1 unless this adapter leads its clone group, else the clone register write's result.
  int EnableScreenCopy(uint8_t mask);

  // ---- Initialisation, adapter thread, display binding (kalvoscopedevice_thread.cpp) ----

  // Adapter thread, at every pass in "START": claims interface 3, identifies and prepares
  // the chip, reads the configuration, switches the outputs off; "WAIT_HPD" on success.
  // 0, or the failing step's error (the state then tells whether it runs again).
  int init();
  // Adapter thread, in "WAIT_HPD" with a monitor present: chooses the EDID (replacement,
  // built-in block or the monitor's own), filters it into m_edid_param, "WAIT_MONITOR".
  void edid_query();
  // Main thread (display rebuild): true in "WAIT_MONITOR".
  bool WaitCreateDisplay() const;
  // Main thread (display rebuild): creates the virtual display in "WAIT_MONITOR", removes
  // it in "WAIT_REMOVE"; true when a display was created or removed; fills `info`.
  bool UpdateDisplay(display_info_t* info);
  // Main thread (display rebuild): gives up the virtual display ("RUNNING" and, with
  // `force`, "WAIT_REMOVE"); true when one was removed.
  bool RemoveDisplay(bool force);

  // ---- Output mode (kalvoscopedevice_output.cpp) ---------------------------------------

  // Main thread, while capture is being set up for the screen this adapter shows (no
  // frame is delivered to it meanwhile): fixes the output timing, picture size, encoding
  // and quality for a screen of `width` x `height` points at `refresh` 0.01 Hz and asks
  // the adapter thread to reprogram the adapter. Always 0.
  int StartDisplay(int width, int height, int refresh);
  // Main thread: 0, or -1 when the timing list is empty (nothing changes then).
  int decide_input_resolution(int width, int height, int refresh);
  // Main thread: stores the mode (pixels), chooses encoding and quality, raises
  // m_reconfigure; refuses outputs above 3840 x 2160.
  void set_param(int image_width, int image_height, int output_width, int output_height, int vic_code);
  // Adapter thread: switches the outputs off, sends the video input and output settings
  // (and a custom timing) of the latest requested mode, empties the queue and restarts the
  // transfer. 0 when done; else the result of the switch-off that failed, and nothing was
  // reprogrammed (the outputs still count as on).
  int apply_input_rect_change();
  // Adapter thread, while m_reconfigure is raised: takes the latest request, reprograms the
  // adapter for it, and lowers m_reconfigure only when the reprogramming was done and no newer
  // request came meanwhile (a StartDisplay during the busy waits gets a reprogramming of its
  // own at the next pass). One that was not done stays requested (reprogramming_not_done).
  void apply_requested_mode();
  // Adapter thread, after a reprogramming that ended before it was done (also a time-out
  // recovery's): keeps (or raises again) m_reconfigure for the requested mode, so that no
  // package is built for an output the adapter is not programmed for and the next pass tries
  // again; the third such end in a row puts the adapter into "ERROR", as a failed transfer
  // does. Nothing once the adapter is closing.
  void reprogramming_not_done();
  // The thread that enters "RUNNING": forgets the output mode and empties the queue, so a
  // new virtual display receives no frames until the capture side has set it again.
  void clear_data_info();

  // ---- Frame pipeline (kalvoscopedevice_frame.cpp) -------------------------------------
  // Capture thread of the screen this adapter shows: one thread at a time, and never while
  // the main thread replaces the frame buffers (capture is restarted around StartDisplay).

  // One pass of the pipeline for a frame (B, G, R, A, rows width * 4 bytes apart) or, with
  // `frame` null, an idle tick. 0 a package was built (or a reprogramming is pending);
  // -1 not running; -2 the next slot is busy; -9 idle tick before any package; -10 nothing
  // changed and the last package is less than 2 s old; -11 no frame buffer could be had.
  int OnFrameUpdate(const uint8_t* frame, int width, int height, int refresh);
  // Builds one package from `frame` (the stored frame, input size) and the change
  // rectangle `rect` (input pixels) into `slot`, the slot pool_get_free_worker claimed,
  // marks it ready and wakes the adapter thread. 0; -2 not running; -1 a bad slot or one
  // not claimed. A package whose slot was cleared after the claim is abandoned (still 0) and
  // asks for a full refresh. A block package too large for a slot carries the top rows
  // that fit; `*rest` (when given) is then the input rectangle still to send, else left as
  // it is.
  int ConstructPackage(const uint8_t* frame, int slot, const Screen_Capture::ImageRect& rect,
                       Screen_Capture::ImageRect* rest = nullptr);

  // ---- JPEG packages (kalvoscopedevice_jpeg.cpp) ---------------------------------------
  // Capture thread, inside ConstructPackage with `slot` marked as being filled.

  // The JPEG package of `picture` (the output picture) into `slot`: the MCUs of `mcu_rect`
  // (output pixels on the 16 x 8 grid; one MCU more on every side when the frame is scaled
  // into the picture) spliced into the slot's previous JPEG when that is possible, else the
  // whole output encoded. The package length; 0 when encoding failed.
  size_t build_jpeg_package(int slot, const devdrv::OutputPicture& picture,
                            const Screen_Capture::ImageRect& mcu_rect);
  // The splice alone: true with *length set when the slot now holds the merged JPEG; false,
  // with the slot's package unchanged, when a whole-output encode is needed (the rectangle
  // covers half of the output or more, the output width is not a multiple of 16, the slot
  // holds no JPEG of this quality and size, or the index, rectangle JPEG or merge failed).
  bool try_partial_jpeg(int slot, const devdrv::OutputPicture& picture,
                        const Screen_Capture::ImageRect& mcu_rect, size_t* length);
  // Main thread, with the queue: the storage of the frame JPEG's MCU index. False, logged,
  // when it cannot be had; every JPEG package is then encoded whole.
  bool partial_jpeg_alloc();
  void partial_jpeg_free();
  // Starts the change box of `frame` (input size) against the stored frame: its rows and the
  // columns of its first and last changed pixels, unioned into both change rectangles. The
  // column scan of the box rows and their copy into m_last_frame are left pending (see
  // ChangeBoxScan): finish_change_scan makes them, or the whole-frame JPEG encoder's row feed
  // makes them row by row just before it reads the same rows of `frame`. `frame` must stay
  // valid until then, which OnFrameUpdate ensures before it returns. The pixels in the box as
  // it stands (a lower bound while the scan is pending), 0 nothing changed, -1 a bad argument.
  int32_t begin_change_scan(const uint8_t* frame);
  // Completes the pending scan and copy, if any: the final box is unioned into both change
  // rectangles and a deferred update of the encoding bucket is made with the final count at
  // the time it was deferred. The final count (0 with nothing pending).
  int32_t finish_change_scan();
  // Whether a package of `frame` may leave the pending scan to the JPEG encoder's row feed: a
  // JPEG package of the stored frame itself (input = image = output size, not turned).
  bool pending_copy_may_wait(const uint8_t* frame) const;
  // The same for ConstructPackage of `rect` (the change rectangle as the pending scan has it so
  // far): also the package is a whole-output JPEG however far the scan still widens `rect`.
  bool pending_scan_may_wait(const uint8_t* frame, const Screen_Capture::ImageRect& rect) const;
  // Logs how many JPEG packages were built whole and spliced when that changed since the
  // last such line, at most once a second unless `now`. Capture thread after each package,
  // or the main thread once no capture thread feeds the adapter.
  void log_jpeg_counts(bool now);

  // ---- Package queue and bulk transfer (kalvoscopedevice_queue.cpp) --------------------

  // Main thread (constructor): both 4 MiB slots and the two 4 MiB scratch buffers. False,
  // logged, when they cannot be had: the adapter then never streams.
  bool pool_init();
  // Main thread (destructor): waits up to 100 ms for a slot being filled, releases all.
  int pool_uninit();
  // Main or adapter thread: waits up to 1000 ms for a slot being filled, then empties the
  // queue (unsent packages are discarded); the buffers stay.
  int pool_clear();
  // Capture thread: claims the slot to fill next and returns it (0 or 1), marked as being
  // filled; -1 not "RUNNING" or the thread is inactive (DISPLAY_UNREADY); -2 that slot is not
  // free (DISPLAY_QUEUE_FULL). A claim still held from an earlier call is given back first.
  // ConstructPackage spends the claim; pool_unclaim gives it back unfilled.
  int pool_get_free_worker();
  // Capture thread: gives back a claimed slot that no package was built in; nothing when no
  // claim is held or a clearing took the slot meanwhile.
  void pool_unclaim();
  // Adapter thread: sends the next ready package. 0 sent; -1 nothing to send or not
  // "RUNNING"; -2 dropped (built for another output size); a negative libusb error;
  // -100 / -101 the screen or video output could not be switched on.
  int pool_handle_worker();
  // Adapter thread: one bulk transfer to endpoint 0x04 (3000 ms), then a zero-length one
  // when `length` is a multiple of 512. -100 without a handle.
  int bulk_transfer(uint8_t* data, int length);
  // Adapter thread, after a bulk time-out: power cycle, then the output settings again;
  // asks the frame path for a full refresh, since the packages it dropped and the power
  // cycle took the picture from the monitor.
  void recovery_transfer();

  // ---- Identity and USB ----------------------------------------------------------------
  const int32_t m_slot;                          // 0..5, the "device %d" of the log
  std::atomic<DeviceState_e> m_state{DEVICE_NULL};
  libusb_device* m_usb_device = nullptr;         // not owned; kept alive by m_handle
  int32_t m_speed = 0;                           // libusb speed code
  libusb_device_handle* m_handle = nullptr;      // owned; changed under m_control_lock
  bool m_claimed = false;                        // interface 3 claimed (adapter thread)
  std::atomic<bool> m_report_id_mode{false};     // 9-byte report form
  std::mutex m_control_lock;                     // one request and its reply

  // ---- Chip facts (adapter thread; read by others after "START") -----------------------
  int32_t m_chip_kind = CHIP_UNKNOWN;
  bool jpeg_support = false;
  int32_t m_fw_version = 0;  // year << 16 | month << 8 | day

  // ---- Adapter configuration read at initialisation ------------------------------------
  int32_t m_video_port = 0;
  int32_t m_sdram_type = 0;
  std::atomic<uint8_t> m_status{0};  // status byte 0x32 of the latest poll
  int32_t m_usb2_1080p = 0;          // status bit 6
  bool m_edid_filter_mode = true;
  // Clone byte 0xDFFC: written by the adapter thread during initialisation, read by the
  // main thread (EnableScreenCopy, the display rebuild) whenever it asks.
  std::atomic<uint8_t> m_clone_code{0};
  uint16_t m_encoder_config = 0;
  int32_t m_configured_quality = 60;
  int32_t m_jpeg_quality = 60;

  // ---- Monitor description -------------------------------------------------------------
  uint8_t m_edid[512] = {};       // base block and up to three extension blocks
  int32_t m_edid_failures = 0;
  EDID_PARAM m_edid_param = {};
  int32_t m_custom_state = 0;     // 0 record not read, 1 replacement EDID, 2 none
  uint8_t m_replace_edid[128] = {};
  int32_t m_custom_count = 0;     // 0..2
  _MISCTIMING_T m_custom_timings[16] = {};
  _MISCTIMING_T m_selected_timing = {};
  int32_t m_max_pixels = 0;

  // ---- Virtual display and adapter-thread pacing ---------------------------------------
  std::atomic<uint32_t> m_display_id{0};  // written on the main thread only; read in log lines elsewhere
  dispatch_semaphore_t m_wake_semaphore = nullptr;  // owned
  uint32_t m_last_poll_ms = 0;
  int32_t m_hpd_low_count = 0;
  bool m_screen_started = false;

  // ---- Output mode ---------------------------------------------------------------------
  int32_t vic = 0;  // 0: the timing is m_selected_timing
  int32_t m_input_width = 0, m_input_height = 0;    // points of the captured screen
  int32_t m_image_width = 0, m_image_height = 0;    // pixels inside the output
  // Pixels of the output timing. Atomic: the main thread sets them in StartDisplay while the
  // adapter thread may still be checking a package built for the previous output.
  std::atomic<int32_t> m_output_width{0}, m_output_height{0};
  int32_t m_level_unit = 0;
  std::atomic<bool> m_reconfigure{false};
  // The mode the adapter thread programs, published by set_param (main thread) and copied
  // by the adapter thread, both under m_mode_lock (held for the copy only; no other lock is
  // taken while it is held). m_mode_request counts the requests, and clear_data_info's.
  std::mutex m_mode_lock;
  devdrv::ReprogramInput m_requested_mode;  // screen_started unused
  uint32_t m_mode_request = 0;
  int32_t m_reprogram_failures = 0;  // adapter thread: reprogrammings in a row not done
  int32_t m_max_output_width = 3840, m_max_output_height = 2160;
  std::atomic<bool> m_encode_auto{false};   // main thread writes, capture thread reads
  std::atomic<int32_t> m_encoding_mode{0};  // 2 YUV 4:2:2 blocks, 3 JPEG

  // ---- Package queue (buffers owned, allocated once) -----------------------------------
  display_queue_t m_queue;
  display_queue_t::claim_t m_claim;   // the capture thread's hold on the slot it fills
  uint8_t* m_rect_jpeg = nullptr;     // 4 MiB: rectangle JPEGs of the partial update
  uint8_t* m_merge_buffer = nullptr;  // 4 MiB: scratch of the JPEG splice
  bool m_pool_ready = false;          // every queue buffer was allocated

  // ---- Frame pipeline (buffers owned, released with osfree_free) -----------------------
  uint8_t* m_last_frame = nullptr;
  int32_t m_last_frame_size = 0;
  uint8_t* m_work_buffer = nullptr;
  int32_t m_work_size = 0;
  uint32_t m_last_send_ms = 0;  // low 32 bits of the ms clock when the last package was built
  // Packages built since the last full refresh: capture thread (and StartDisplay); atomic
  // because the adapter thread's time-out message reads it.
  std::atomic<uint32_t> m_frame_count{0};
  // Changes since each slot's previous package, input pixels; index of the next one used.
  Screen_Capture::ImageRect m_change_rects[2];
  int32_t m_rect_index = 0;
  int32_t m_change_level = 0;   // leaky bucket of changed pixels, units of 32 pixels
  uint32_t m_level_time = 0;    // low 32 bits of the ms clock at its last update
  bool m_rotated = false;       // the rotation last seen: true = 180 degrees
  bool m_frame_buffer_failed = false;  // the frame path's latest buffer allocation failed
  bool m_block_split_logged = false;   // this mode's block packages were found too large
  // Raised by the adapter thread after a bulk time-out's recovery (which emptied the queue
  // and blanked the monitor), and by the capture thread when a clearing discarded the
  // package it was building; taken by the capture thread: a full refresh from the stored
  // frame.
  std::atomic<bool> m_refresh_request{false};
  devdrv::FrameJpegEncoder m_jpeg;  // the JPEG handle and its quality divisor
  // What each slot's buffer holds as a frame JPEG (capture thread).
  devdrv::SlotJpeg m_slot_jpeg[2];
  // Owned (osfree_malloc): room for one devdrv::JpegMacroTable, the frame JPEG's MCU index,
  // constructed in place per package (about 259 KB: too large for a capture thread's stack).
  void* m_jpeg_table_storage = nullptr;
  // JPEG packages built whole and by splicing; written by the capture thread, read by any.
  std::atomic<uint32_t> m_jpeg_whole_packages{0};
  std::atomic<uint32_t> m_jpeg_partial_packages{0};
  // The frame whose change box is still being scanned and copied into m_last_frame (valid
  // during one OnFrameUpdate only) and the scan; whether the encoding bucket's update waits
  // for the final count (only when no count could switch the mode), and its time (low 32
  // bits of the ms clock).
  const uint8_t* m_pending_frame = nullptr;
  ChangeBoxScan m_pending_scan;
  bool m_pending_bucket = false;
  uint32_t m_pending_bucket_ms = 0;
  uint32_t m_logged_jpeg_whole = 0, m_logged_jpeg_spliced = 0;  // as the last count line said
  uint32_t m_jpeg_counts_logged_ms = 0;  // low 32 bits of the ms clock at that line

 private:
  // One command: builds the report for `payload`, sends it and, for a read, fetches the
  // reply into `reply` (the 8 payload bytes). Holds m_control_lock for that request and
  // reply only; logs a failed transfer and sets "ERROR" after releasing it.
  int command(const uint8_t payload[8], uint8_t* reply);
  // One SET or GET of a whole report, with m_control_lock held by the caller: libusb's
  // result (bytes moved, or a negative error). `*no_handle` tells a missing handle (-1,
  // nothing sent) from a libusb failure.
  int control_locked(bool get, uint8_t* report, int length, bool* no_handle);
  // What control_locked gave, judged after m_control_lock is released.
  struct TransferOutcome {
    bool get = false;
    int length = 0;  // bytes asked for
    int result = 0;  // control_locked's result
    bool no_handle = false;
  };
  // The failure rule: 0 when every byte asked for moved; -1 without a handle (silent); else
  // the libusb error, LIBUSB_ERROR_IO for a short transfer, logged and "ERROR".
  int transfer_outcome(const TransferOutcome& t);
  void transfer_failed(int error);
  // The leaky bucket of changed pixels and the automatic encoding switch (capture thread).
  // The leaky bucket of the encoding choice at `now_ms` (low 32 bits of the ms clock).
  void UpdateEncodingMode(int32_t changed, uint32_t now_ms);
  EncodingBucket encoding_bucket() const;
  // Capture thread: grows a frame-path buffer (prepare_mcu_rows); false, logged once per run
  // of failures, when it cannot be had.
  bool grow_frame_path_buffer(uint8_t** buffer, int32_t* size, int32_t width, int32_t height, const char* what);
  // One pass in "RUNNING": the monitor-present poll every 500 ms with the heartbeat.
  void running_pass(uint32_t& heartbeat);
  // One SET or GET under its own hold of m_control_lock, with the failure rule applied.
  int single_transfer(bool get, uint8_t* report, int length);
  // Sends device function `function` with its six argument bytes and awaits its busy byte.
  int device_function(uint8_t function, const uint8_t args[6]);
};
