// The adapter's output mode as plain decisions: which output timing a captured screen gets,
// the size of the picture inside that output so the screen keeps its aspect, the encoding
// (JPEG or YUV 4:2:2 blocks, fixed or automatic) with its JPEG quality, the buffer sizes the
// mode needs, and the register sequence that reprograms the adapter.
//
// KalvoscopeDevice's members call these with copies of their own members and then store the
// results, write the log lines and run the device operations:
//   decide_input_resolution -> decide_output_timing
//   set_param               -> decide_encoding
//   StartDisplay, set_param -> mcu_rows_buffer_size (stored frame, composition buffer)
//   apply_input_rect_change -> reprogram_plan, run_reprogram_steps
//
// Everything here works on caller data, keeps no state, touches no device and may be called
// from any thread. Sizes: screen sizes are in points, picture and output sizes in pixels;
// refresh rates in requests and timings are in 0.01 Hz.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/devdrv/kalvoscope_records.h"

namespace devdrv {

// Results of the decisions, negative for a refusal. On every refusal the adapter keeps its
// previous mode: the member stores nothing and requests no reprogramming.
enum class OutputStatus : int32_t {
  kOk = 0,
  kNoTimings = -1,      // the timing list is empty (decide_input_resolution returns -1)
  kBadScreenSize = -2,  // the screen's width or height is not positive
  kBadTiming = -3,      // the chosen timing has no active width or height (damaged record)
  kTooBig = -4,         // output area above the adapter's maximum ("too big resolution")
  kBadSize = -5,        // an output or picture size not positive, or a picture larger than
                        // its output
};

// ---- Output timing and aspect fit (decide_input_resolution) ----------------------------

// The adapter members decide_input_resolution reads.
struct OutputTimingInput {
  int32_t video_port = 0;              // m_video_port
  const EDID_PARAM* edid = nullptr;    // m_edid_param: the timing list and preferred size;
                                       // must outlive the call (null counts as empty)
};

// Video port 4 (a CVBS output) always gets this mode, whatever the screen.
inline constexpr int32_t kCvbsPort = 4;
inline constexpr int32_t kCvbsWidth = 720;
inline constexpr int32_t kCvbsHeight = 480;
inline constexpr int32_t kCvbsVic = 2;

struct OutputTimingDecision {
  OutputStatus status = OutputStatus::kOk;
  // True when a timing of the list was chosen: the member stores `timing` in
  // m_selected_timing. False for video port 4, which leaves m_selected_timing as it was.
  bool timing_selected = false;
  int32_t timing_index = -1;   // entry of the timing list; -1 when none was chosen
  _MISCTIMING_T timing = {};   // all 22 bytes of that entry
  int32_t vic = 0;             // the output's timing code; 0 = `timing` is uploaded
  int32_t image_width = 0, image_height = 0;    // picture inside the output, pixels
  int32_t output_width = 0, output_height = 0;  // the output timing's active size, pixels
};

// Chooses the output timing for a screen of `width` x `height` points at `refresh` (0.01 Hz)
// and fits the picture into it, keeping the screen's aspect as measured against the
// monitor's preferred size (not against the output's own size):
//   - wider than the preferred aspect: the picture takes the output's width and a height of
//     h * out_h * PW / (w * PH), rounded up to an even number;
//   - otherwise the output's height and a width of w * out_w * PH / (h * PW), rounded up to
//     a multiple of 4;
// then each is limited to the output. Products are formed in 64 bits, so no size a caller
// can pass wraps or divides by zero. A picture that would round to nothing keeps one
// rounding unit (2 rows, 4 columns), limited to the output.
// On success the member stores the sizes, m_input_width/height = width/height and, when
// `timing_selected`, m_selected_timing = `timing`, then calls set_param.
OutputTimingDecision decide_output_timing(const OutputTimingInput& in, int32_t width,
                                          int32_t height, int32_t refresh);

// ---- Encoding and quality (set_param) --------------------------------------------------

// Encoding modes (m_encoding_mode).
inline constexpr int32_t kEncodingYuv422 = 2;  // YUV 4:2:2 block packages
inline constexpr int32_t kEncodingJpeg = 3;    // JPEG packages

// Quality at which the output size chooses the JPEG quality (the configuration default).
inline constexpr int32_t kAutoQuality = 60;
// Above this output area (1920 x 1080) only JPEG is used.
inline constexpr int64_t kYuvMaxArea = 1920 * 1080;
// Pixel rate above which a custom timing (vic 0) needs JPEG on a JPEG-capable chip:
// 1920 x 1080 x 60 Hz.
inline constexpr int64_t kCustomTimingMaxPixelRate = int64_t{1920} * 1080 * 60;

// The adapter members set_param reads.
struct EncodingInput {
  int32_t max_output_width = 3840;   // m_max_output_width, m_max_output_height
  int32_t max_output_height = 2160;
  uint16_t encoder_config = 1;       // m_encoder_config: 0, 3 YUV only; 4 JPEG only;
                                     // other values automatic
  bool jpeg_support = false;         // the chip decodes JPEG packages
  int32_t chip_kind = 0;             // m_chip_kind (chip_kind.h)
  int32_t input_width = 0;           // m_input_width, points (already the new screen's)
  int32_t configured_quality = kAutoQuality;  // m_configured_quality
  int32_t jpeg_quality = kAutoQuality;        // m_jpeg_quality, kept unless the table applies
  _MISCTIMING_T selected_timing = {};         // m_selected_timing; its rate counts for vic 0
};

// set_param's arguments.
struct OutputSizes {
  int32_t image_width = 0, image_height = 0;
  int32_t output_width = 0, output_height = 0;
  int32_t vic = 0;
};

struct EncodingDecision {
  OutputStatus status = OutputStatus::kOk;
  int32_t level_unit = 0;        // m_level_unit: output area >> 5
  bool encode_auto = false;      // m_encode_auto
  int32_t encoding_mode = 0;     // m_encoding_mode
  int32_t jpeg_quality = 0;      // m_jpeg_quality
  // Bytes the composition buffer needs (mcu_rows_buffer_size of the output); the member
  // reallocates m_work_buffer, zeroed, when m_work_size is below it.
  int32_t work_buffer_size = 0;
};

// The encoding of an output, the first rule that applies:
//   1. area above 1920 x 1080: JPEG only;
//   2. configuration 3, or an output width not a multiple of 8: YUV 4:2:2 only;
//   3. a chip without JPEG, or configuration 0: YUV 4:2:2 only;
//   4. configuration 4: JPEG only;
//   5. otherwise automatic, starting from YUV 4:2:2.
// Then a custom timing (vic 0) whose area x whole hertz exceeds 1920 x 1080 x 60 on a
// JPEG-capable chip uses JPEG only, and on CHIP_E4 a JPEG or automatic mode whose output
// does not fit the chip's block grid (fits_e4_block_grid) falls back to YUV 4:2:2 only.
// The quality comes from the table by area when JPEG may be used and the configured quality
// is 60; otherwise the current quality stays.
// kTooBig when the output area exceeds the maximum area, kBadSize for a size that is not
// positive or a picture larger than its output; the other fields are then meaningless.
EncodingDecision decide_encoding(const EncodingInput& in, const OutputSizes& sizes);

// JPEG quality by output area (pixels): 60 from 3840 x 2160, 70 from 2560 x 1440, 80 from
// 1920 x 1080, 85 from 1280 x 720, else 90.
int32_t jpeg_quality_for_area(int64_t area);

// CHIP_E4 decodes JPEG in blocks: with n = 16 for a screen width (points) that is a multiple
// of 16, else 8, an output height that is a multiple of 16 needs a width that is a multiple
// of n, a height that is a multiple of 8 only needs a width that is a multiple of 2n, and
// any other height does not fit.
bool fits_e4_block_grid(int32_t input_width, int32_t output_width, int32_t output_height);

// Bytes of a 32-bit BGRA buffer of width x height pixels whose row count is rounded up to
// whole 8-row MCU rows, as the buffers that feed the JPEG encoder are (the stored frame:
// input size; the composition buffer: output size). 0 for a size that is not positive or a
// buffer that would not fit in int32.
int32_t mcu_rows_buffer_size(int32_t width, int32_t height);

// ---- Reprogramming (apply_input_rect_change) -------------------------------------------

// XDATA address the custom timing is uploaded to before set_video_out with vic 0.
inline constexpr uint16_t kTimingUploadAddress = 0x7F0C;
// set_video_in's colour code for the packages this driver sends.
inline constexpr uint8_t kVideoInColour = 0x22;
// set_transfer_mode's mode for the packages this driver sends.
inline constexpr uint8_t kTransferModeBulk = 3;

// One device operation of KalvoscopeDevice.
enum class DeviceOp {
  kScreenOn,         // set_screen_on(arg0)
  kVideoOn,          // set_video_on(arg0)
  kStartTrans,       // set_start_trans(arg0)
  kTransferMode,     // set_transfer_mode(arg0)
  kVideoIn,          // set_video_in(width arg0, height arg1, colour arg2, extra arg3)
  kXdataWriteLength, // xdata_write_length(address arg0, length arg1, data)
  kSleepMs,          // osfree_msleep(arg0)
  kVideoOut,         // set_video_out(vic arg0, colour arg1, width arg2, height arg3)
  kColorSpace,       // set_color_space()
  kPoolClear,        // pool_clear(): waits for a slot being filled, empties the queue
  kOutputsOff,       // m_screen_started = false: both outputs are off now, and the first
                     // package sent afterwards switches them on again (no device traffic)
};

struct DeviceStep {
  DeviceOp op;
  int32_t arg[4] = {0, 0, 0, 0};
  // The reprogramming ends when this step fails (returns non-zero); other steps' results
  // are ignored (a failed control transfer has already put the adapter into ERROR).
  bool abort_on_failure = false;
  // kXdataWriteLength only: the bytes to write, arg[1] of them.
  std::array<uint8_t, sizeof(_MISCTIMING_T)> data = {};
};

// The adapter members apply_input_rect_change reads.
struct ReprogramInput {
  bool screen_started = false;       // m_screen_started
  int32_t vic = 0;                   // the output's timing code
  int32_t output_width = 0, output_height = 0;
  _MISCTIMING_T selected_timing = {};  // m_selected_timing, uploaded when vic is 0
};

struct ReprogramPlan {
  std::vector<DeviceStep> steps;
};

// The ordered device operations that reprogram the adapter's video input and output and
// restart the transfer:
//   [screen started: set_screen_on(0), set_video_on(0), each ending the run on failure,
//    then the outputs marked off (kOutputsOff)]
//   set_start_trans(0), set_transfer_mode(3), set_video_in(out_w, out_h, 0x22, 0),
//   [vic 0: the 22 timing bytes to XDATA 0x7F0C, 10 ms sleep]
//   set_video_out(vic, 0, out_w, out_h), set_color_space(), pool_clear(),
//   set_start_trans(1), 30 ms sleep.
ReprogramPlan reprogram_plan(const ReprogramInput& in);

// Runs `steps` in order with `exec(const DeviceStep&) -> int` (0 for success). Returns 0 when
// the run reached its end, or the result of the step that ended it (one marked
// abort_on_failure that failed): the adapter was then not reprogrammed, and its outputs are
// still marked on, so that the next run switches them off again first.
template <typename Exec>
int run_reprogram_steps(const std::vector<DeviceStep>& steps, Exec&& exec) {
  for (const DeviceStep& step : steps) {
    const int rc = exec(step);
    if (rc != 0 && step.abort_on_failure) return rc;
  }
  return 0;
}

}  // namespace devdrv
