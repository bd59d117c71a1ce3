// Control interface of the simulated Mac: tests and the demo drive the one simulated
// machine through these calls, in-process. Nothing of the service calls them.
//
// All calls are thread-safe.
#pragma once

#include <CoreGraphics/CGImage.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simmac {

// Puts the machine into the default scenario: macOS 14, an x86_64 processor, screen
// recording allowed, a few named on-screen windows, no sleep.
// Also puts the capture-stream settings back (see below).
void reset_to_default();

// --- system values -------------------------------------------------------------------
void set_os_version(const std::string& text);  // "kern.osproductversion"; "" = unreadable
void set_cpu_brand(const std::string& text);   // "machdep.cpu.brand_string"; "" = unreadable

// --- screen-recording permission -------------------------------------------------------
// Granted now, or never until a prompt happened and `delay_ms` passed after it
// (delay_ms < 0: never granted).
void set_permission_granted(bool granted);
void grant_permission_after_prompt(int64_t delay_ms);
// The window server gives no window list at all.
void set_window_list_unavailable(bool unavailable);
// Replaces the on-screen windows (owner names); none of them is ours, so their names are
// hidden until the permission is granted.
void set_windows(const std::vector<std::string>& owners);
int prompt_count();
// Milliseconds on the monotonic clock of every window-list query and of the first prompt.
std::vector<int64_t> window_list_query_times();
int64_t first_prompt_time();
int64_t monotonic_ms();

// --- power ------------------------------------------------------------------------------
// The next IORegisterForSystemPower fails.
void set_power_registration_fails(bool fails);
// True once a registration's source was added to a run loop.
bool power_registered();
// Delivers one power notification on the registered run loop; false when nobody listens.
// Will-sleep also puts every display to sleep (online, not active) until has-powered-on,
// except the displays kept awake below.
bool post_power_message(uint32_t message_type, intptr_t argument);
// Keeps a display active while the system goes to sleep (as one whose own sleep comes
// later), or lets it sleep with the others again; false when there is no such display.
// reset_to_default lets every display sleep.
bool set_display_awake_in_sleep(uint32_t id, bool awake);
// Arguments acknowledged with IOAllowPowerChange, in order.
std::vector<intptr_t> power_acknowledgements();

// --- displays ---------------------------------------------------------------------------
// The default scenario has one built-in display, id 1, 1440 x 900 points at 2880 x 1800
// pixels, whose mode reports a refresh rate of 0 (unknown), as built-in panels do; its
// display link then reports no rate either. Virtual displays that the service creates (CGVirtualDisplay) join the list
// as extended screens to the right of the others, with their first mode current.
// Coordinates are the global display space in points, origin at the main display's top
// left, y growing downwards.

enum class DisplayKind { kBuiltIn, kVirtual };

struct DisplayMode {
  uint32_t width = 0;       // pixels
  uint32_t height = 0;      // pixels
  double refresh_hz = 0.0;
};

struct DisplayPoint {
  double x = 0.0;
  double y = 0.0;
};

struct DisplayBounds {
  double x = 0.0;  // points
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// What the service handed the system for one virtual display: the descriptor's data and
// the settings' hiDPI flag.
struct VirtualDisplayData {
  const void* queue = nullptr;  // the descriptor's dispatch queue, by identity
  std::string name;
  uint32_t serial = 0;
  uint32_t vendor_id = 0;
  uint32_t product_id = 0;
  double width_mm = 0.0;
  double height_mm = 0.0;
  uint32_t max_pixels_wide = 0;
  uint32_t max_pixels_high = 0;
  DisplayPoint white_point;
  DisplayPoint red_primary;
  DisplayPoint green_primary;
  DisplayPoint blue_primary;
  bool hidpi = false;
};

// The pixel layout of the images the machine hands out (CGDisplayCreateImage, ImageIO's
// decoding of the cursor's picture), as CoreGraphics describes it. The machine produces:
// - 8-bit components in 32-bit pixels: every alpha information from PremultipliedLast to
//   NoneSkipFirst, byte order default, 32 big or 32 little;
// - 8-bit components in 24-bit pixels: kCGImageAlphaNone, byte order default;
// - 16-bit components in 64-bit pixels: PremultipliedLast, Last or NoneSkipLast, byte order
//   default, 16 big or 16 little.
// Premultiplied formats carry the colour multiplied by the alpha (rounded to nearest);
// skipped components and row padding hold 0x00, not 0xFF.
struct ImageFormat {
  CGBitmapInfo bitmap_info = kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little;  // B G R x in memory
  uint32_t bits_per_component = 8;
  uint32_t row_alignment = 64;  // bytes; every row is padded to a multiple of it (at least 1)
  bool operator==(const ImageFormat&) const = default;
};
// Whether the machine can produce images in `format`.
bool image_format_supported(const ImageFormat& format);
// The layouts of the default scenario: screen images of the built-in display and of
// displays that tests add, of virtual displays, and the decoded cursor picture.
inline constexpr ImageFormat kBuiltInImageFormat{kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little, 8, 64};
inline constexpr ImageFormat kVirtualImageFormat{kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Big, 8, 64};
inline constexpr ImageFormat kCursorImageFormat{kCGImageAlphaPremultipliedLast | kCGBitmapByteOrderDefault, 8, 16};

struct DisplayState {
  uint32_t id = 0;  // CoreGraphics display id; never 0 in the list
  DisplayKind kind = DisplayKind::kBuiltIn;
  DisplayBounds bounds;            // points
  std::vector<DisplayMode> modes;  // pixels
  size_t current_mode = 0;         // index into `modes`
  uint32_t mirror_of = 0;          // id of the display this one mirrors; 0 = none
  bool online = true;
  bool active = true;              // drawable; only online displays count as active
  std::optional<VirtualDisplayData> virtual_data;  // virtual displays only
  ImageFormat image_format = kBuiltInImageFormat;  // of its CGDisplayCreateImage pictures

  const DisplayMode* current() const {
    return current_mode < modes.size() ? &modes[current_mode] : nullptr;
  }
};

// The display list in its order (the first entry is the main display).
std::vector<DisplayState> display_list();
std::optional<DisplayState> find_display(uint32_t id);
// Adds a display as given (bounds included); id 0 takes a fresh id. Returns the id, or 0
// when the id is already in use or its image format is not supported.
uint32_t add_display(DisplayState display);
// False when there is no such display. Displays that mirrored it stop mirroring.
bool remove_display(uint32_t id);
// `mirror_of` 0 ends mirroring. False when either display is missing or id == mirror_of.
bool set_display_mirror(uint32_t id, uint32_t mirror_of);
bool set_display_online(uint32_t id, bool online);
bool set_display_active(uint32_t id, bool active);

// Makes the system refuse new virtual displays (until changed or reset_to_default):
// kAtInit: initWithDescriptor: gives none; kAtApplySettings: applySettings: answers NO.
enum class VirtualDisplayRefusal { kNone, kAtInit, kAtApplySettings };
void set_virtual_display_refusal(VirtualDisplayRefusal refusal);

// One CGVirtualDisplay creation attempt, in the order they happened.
struct VirtualDisplayRecord {
  uint32_t id = 0;                 // 0 when initWithDescriptor: gave none
  VirtualDisplayData data;         // hidpi and `modes` from the latest applySettings:
  std::vector<DisplayMode> modes;
  int settings_accepted = 0;       // applySettings: calls answered YES
  int settings_refused = 0;        // ... answered NO
  bool released = false;           // its last reference was released
};
// Every attempt since the start or the last reset_to_default.
std::vector<VirtualDisplayRecord> virtual_display_history();

// --- display configuration --------------------------------------------------------------
// A display mode index meaning "no current mode" (the display then reports none).
inline constexpr size_t kNoCurrentMode = static_cast<size_t>(-1);

// Bounds in points. Modes do not follow bounds nor bounds modes: tests set both.
bool set_display_bounds(uint32_t id, DisplayBounds bounds);
// Replaces the modes; `current` indexes them or is kNoCurrentMode. False for an unknown
// display or an index outside the list.
bool set_display_modes(uint32_t id, std::vector<DisplayMode> modes, size_t current);
// Makes another listed mode current, or none with kNoCurrentMode; false outside the list.
bool set_display_current_mode(uint32_t id, size_t current);
// The refresh rate the display link reports as its nominal period, in Hz; 0 or less: the
// display reports no rate (an indefinite period). Without this call the link follows the
// current mode's rate, and reports none while there is no current mode.
bool set_display_link_refresh(uint32_t id, double hz);

// --- display pictures -------------------------------------------------------------------
// Every display has a picture at its current mode's pixel size, 32-bit pixels in byte
// order B, G, R, A, rows packed. A display whose current mode changes size gets a new
// picture: cleared to opaque black, or drawn afresh when animated.
//
// Animated displays (the default built-in display and every virtual display) draw a
// desktop with a moving window and a ticking line of text as a function of the animation
// clock, and only when somebody asks for their picture. A display added by add_display
// holds a still picture, opaque black until drawn into. Drawing into a display stops its
// animation; the first drawing into an animated display starts from opaque black.
//
// A display that mirrors another shows the other's picture (sampled to its own pixel
// size when the sizes differ); drawing into a mirroring display changes its own picture,
// which shows again once mirroring ends.

struct Bgra {
  uint8_t b = 0;
  uint8_t g = 0;
  uint8_t r = 0;
  uint8_t a = 255;
  bool operator==(const Bgra&) const = default;
};

struct Picture {
  uint32_t width = 0;   // pixels
  uint32_t height = 0;
  std::vector<uint8_t> bgra;  // width x 4 bytes a row, rows packed

  // Transparent black outside the picture.
  Bgra at(uint32_t x, uint32_t y) const {
    if (x >= width || y >= height || bgra.size() < static_cast<size_t>(width) * height * 4) return {0, 0, 0, 0};
    const uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Pixels of the display's own picture, clipped to it. False for an unknown display or one
// without a current mode.
bool fill_display_rect(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height, Bgra color);
// False also when the pixel lies outside the picture.
bool set_display_pixel(uint32_t id, int32_t x, int32_t y, Bgra color);
// Copies `picture` into the display's own picture at (x, y), clipped.
bool draw_display_picture(uint32_t id, int32_t x, int32_t y, const Picture& picture);
// What the display shows now (its mirror source's picture while mirroring); none for an
// unknown display or one without a current mode.
std::optional<Picture> display_picture(uint32_t id);
std::optional<Bgra> display_pixel(uint32_t id, uint32_t x, uint32_t y);
// Starts or stops a display's animation; false for an unknown display.
bool set_display_animated(uint32_t id, bool animated);
// The layout of the display's CGDisplayCreateImage pictures from now on; false for an
// unknown display or an unsupported format.
bool set_display_image_format(uint32_t id, const ImageFormat& format);

// The animation clock: milliseconds since the last reset_to_default, unless frozen.
// Freezing holds every animated picture and the cursor's animation at `at_ms`, so that
// pictures are reproducible; reset_to_default lets the clock run again from 0.
void freeze_animation(int64_t at_ms);
void unfreeze_animation();
int64_t animation_time_ms();

// --- the cursor -------------------------------------------------------------------------
// One system cursor: a position in the global display space (points), a picture of
// 32-bit pixels B, G, R, A with straight alpha, and a hot spot in points from the picture's
// top left. The default scenario shows a 32 x 32 arrow, hot spot (2, 2), moving with the
// animation clock back and forth across the screens that mirror none (from the built-in
// display onto the extended screens to its right, virtual ones included, and back); with
// the built-in display alone it stays on that display.

// Places the cursor (points) and stops its animation.
void set_cursor_position(double x, double y);
DisplayPoint cursor_position();
// Starts or stops the cursor's movement.
void set_cursor_animated(bool animated);
// False (and nothing changes) when the picture's pixel count does not match its size or it
// is empty.
bool set_cursor_image(const Picture& picture, DisplayPoint hot_spot);
// While false, NSCursor::currentSystemCursor gives none.
void set_cursor_present(bool present);
// While true, the cursor's TIFF representation holds bytes that ImageIO cannot decode.
void set_cursor_image_unreadable(bool unreadable);
// The layout in which ImageIO decodes the cursor's picture (kCursorImageFormat by
// default); false, and nothing changes, for an unsupported format.
bool set_cursor_image_format(const ImageFormat& format);


// --- the system log ---------------------------------------------------------------------
// What NSLog wrote, one entry a call, in order (also echoed to standard error).
std::vector<std::string> system_log();
void clear_system_log();
// Waits until an entry equal to `text` was written; false after `timeout_ms`.
bool wait_for_system_log(const std::string& text, int64_t timeout_ms);

// --- screen capture streams (ScreenCaptureKit) --------------------------------------------
// The settings below last until changed or reset_to_default, which releases what is held,
// ends every forced failure and forgets the stream records made before it.
// Shareable-content answers: while held, requests wait (their count is readable) until
// released; released answers describe the machine at release time.
void hold_shareable_content(bool hold);
// Answers every waiting request now; returns how many there were.
int release_shareable_content();
int pending_shareable_content_requests();
// The system promises no order: each answer lists the displays in an order drawn from this
// seed and the answer's number, and released answers come in such an order too. 0: the
// display list's order and the order asked in. Deterministic for a seed; reset_to_default
// restores a fixed non-zero seed.
void set_shareable_content_order_seed(uint32_t seed);
// Answers carry an error of this code from now on; 0: normal answers again.
void set_shareable_content_error(int64_t code);
// The system refuses stream outputs from now on (addStreamOutput answers NO).
void set_stream_output_refused(bool refused);
// Stream starts fail with this code from now on; 0: they succeed again.
void set_stream_start_error(int64_t code);
// Start completions: while held, a stream that was started runs (it delivers frames and
// can be stopped) but its completion handler waits until released. Releasing runs every
// waiting handler on the calling thread, in start order, before it returns; the count.
void hold_stream_start_completions(bool hold);
int release_stream_start_completions();
int pending_stream_start_completions();
// Whether a stream stopped on request hands its outputs one more frame shortly after the
// stop returned (a frame in flight, which the system does not rule out). Default: yes.
void set_frame_in_flight_at_stop(bool deliver);
// While true, locking a pixel buffer's base address fails.
void set_pixel_buffer_lock_fails(bool fails);

// One stream the service created, as the system saw it.
struct CaptureStreamRecord {
  uint32_t display_id = 0;
  size_t excluded_windows = 0;
  size_t width = 0;   // configuration, pixels
  size_t height = 0;
  bool scales_to_fit = false;
  int64_t queue_depth = 0;
  int64_t frame_interval_value = 0;  // minimum frame interval, value / timescale seconds
  int32_t frame_interval_timescale = 0;
  uint32_t pixel_format = 0;
  bool shows_cursor = false;
  std::vector<int64_t> output_types;        // one per added output
  std::vector<std::string> output_queues;   // sample-handler queue labels, likewise
  bool started = false;
  bool stopped = false;             // stopped by request or released while running
  bool stopped_with_error = false;  // stopped by the system
  uint64_t frames = 0;              // sample buffers with an image handed to outputs
  uint64_t frames_after_stop = 0;   // frames in flight handed over after the stop (not in `frames`)
};
// Every stream created since the last reset_to_default (or the start), in creation order.
std::vector<CaptureStreamRecord> capture_streams();
// Streams of the display that run now.
int running_capture_streams(uint32_t display_id);
// Stops every running stream of the display as the system would on a failure: no further
// frames, then streamDidStopWithError: with an error of `code`. Returns how many stopped.
int stop_capture_streams_with_error(uint32_t display_id, int64_t code);
// Every running stream of the display hands its screen outputs one sample buffer that
// carries no image (a status sample). Returns how many streams did.
int deliver_sample_without_image(uint32_t display_id);

// --- screen capture sessions (AVFoundation) -------------------------------------------------
// The settings below last until changed; reset_to_default leaves them as they are.
// kAtCreation: initWithDisplayID: gives none; kAtAdd: the session cannot add the input.
enum class ScreenInputRefusal { kNone, kAtCreation, kAtAdd };
void set_screen_input_refusal(ScreenInputRefusal refusal);
// Sessions cannot add video data outputs from now on (canAddOutput answers NO).
void set_video_output_refused(bool refused);
// While true, CVPixelBufferLockBaseAddress waits (a frame callback that locks its buffer
// is held there) until it is false again.
void hold_pixel_buffer_locks(bool hold);
// Lock calls waiting in the hold now.
int held_pixel_buffer_locks();

// One capture session the service created, as the system saw it at its latest start.
struct CaptureSessionRecord {
  uint32_t display_id = 0;                // of its screen input; 0 without one
  int64_t min_frame_duration_value = 0;   // value / timescale seconds; 0 / 0: invalid
  int32_t min_frame_duration_timescale = 0;
  double scale_factor = 0.0;
  bool captures_cursor = false;
  bool captures_mouse_clicks = false;
  uint32_t pixel_format = 0;              // of the output's video settings; 0 = none asked
  bool discards_late_frames = false;
  std::string delegate_queue;             // label; "" without a delegate
  bool delegate_queue_serial = false;
  intptr_t delegate_queue_priority = 0;   // DISPATCH_QUEUE_PRIORITY_* its blocks run at
  bool started = false;
  bool running = false;
  bool stopped_by_error = false;          // by a runtime error
  uint64_t frames = 0;                    // sample buffers with an image handed to the delegate's queue
};
// Every session created since the process started, in creation order.
std::vector<CaptureSessionRecord> capture_sessions();
// Sessions that run now, of the display (0: of every display).
int running_capture_sessions(uint32_t display_id);
// Running sessions fail as the system would on a runtime error: each stops running, then
// AVCaptureSessionRuntimeErrorNotification is posted for it with an error of `code`.
// `session`: the index of its record in capture_sessions(), or -1 for every running
// session. Returns how many sessions failed.
int post_capture_session_runtime_error(int64_t code, int64_t session = -1);
// Every running session of the display hands its delegate one sample buffer without an
// image. Returns how many did.
int deliver_session_sample_without_image(uint32_t display_id);

}  // namespace simmac

// --- users and their sessions (the manager app) --------------------------------------------
// The console user and the accounts belong to the simulated machine: with SIMMAC_MACHINE
// set they live in that folder and are shared by every process of the machine (see
// simmac/across_processes.h); without it, in this process. The default (nothing set): the
// user of the asking process owns the console.
namespace simmac {
// The console user from now on; none: nobody (the login window).
void set_console_user(const std::optional<std::string>& name);
// Back to the default: whoever asks owns the console.
void reset_console_user();
// The console user's name as SCDynamicStoreCopyConsoleUser gives it; none at the login
// window.
std::optional<std::string> console_user();
// The login name of the machine's account `uid` (NSUserName of its processes).
void set_account_name(uid_t uid, const std::string& name);
std::optional<std::string> account_name(uid_t uid);
// Posts NSWorkspaceSessionDidBecomeActiveNotification (active) or ...DidResignActive... on
// the main queue; the main run loop delivers it. Returns at once.
void post_workspace_session_notification(bool active);
// Forgets the standard user defaults read so far, so that the next use reads the file
// again, as a new start of the app would.
void forget_standard_user_defaults();
// Registers the control commands of the console user and the sessions (called when the
// shared application object is created).
void register_session_control_commands();
}  // namespace simmac
