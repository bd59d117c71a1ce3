// The adapter's output mode as plain decisions; see output_mode.h.
#include "common/devdrv/output_mode.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/devdrv/BackendEdid.h"
#include "common/devdrv/chip_kind.h"

namespace devdrv {

namespace {

constexpr int64_t round_up(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

// A picture side: rounded up to `unit`, at least one unit, at most the output's side.
int32_t fit_side(uint64_t value, int64_t unit, int32_t output_side) {
  const int64_t rounded = std::max<int64_t>(round_up(static_cast<int64_t>(value), unit), unit);
  return static_cast<int32_t>(std::min<int64_t>(rounded, output_side));
}

}  // namespace

OutputTimingDecision decide_output_timing(const OutputTimingInput& in, int32_t width,
                                          int32_t height, int32_t refresh) {
  OutputTimingDecision d;
  if (width <= 0 || height <= 0) {
    d.status = OutputStatus::kBadScreenSize;
    return d;
  }

  if (in.video_port == kCvbsPort) {
    // The CVBS output has one mode: the whole of it is the picture, no aspect fit.
    d.output_width = d.image_width = kCvbsWidth;
    d.output_height = d.image_height = kCvbsHeight;
    d.vic = kCvbsVic;
    return d;
  }

  const EDID_PARAM* edid = in.edid;
  const int32_t count = edid ? std::min(edid->count, kEdidMaxTimings) : 0;
  if (count <= 0) {
    d.status = OutputStatus::kNoTimings;
    return d;
  }

  int k = EdidGetTimingFromResoution(*edid, resolution_t{width, height, refresh});
  if (k < 0 || k >= count) k = 0;
  const _MISCTIMING_T& t = edid->timing[k];
  if (t.hactive == 0 || t.vactive == 0) {
    d.status = OutputStatus::kBadTiming;
    return d;
  }
  d.timing_selected = true;
  d.timing_index = k;
  d.timing = t;
  d.vic = t.vic;
  d.output_width = t.hactive;
  d.output_height = t.vactive;

  // The aspect the fit keeps is the monitor's preferred size. The filter always sets one
  // (1920 x 1080 without a detailed timing); a record without it falls back to the output.
  uint64_t pw = static_cast<uint64_t>(edid->preferred_width);
  uint64_t ph = static_cast<uint64_t>(edid->preferred_height);
  if (edid->preferred_width <= 0 || edid->preferred_height <= 0 ||
      edid->preferred_width > 0xFFFF || edid->preferred_height > 0xFFFF) {
    pw = static_cast<uint64_t>(d.output_width);
    ph = static_cast<uint64_t>(d.output_height);
  }

  // Below 2^31 x 2^16 x 2^16: every product fits in 64 bits.
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height);
  const uint64_t out_w = static_cast<uint64_t>(d.output_width);
  const uint64_t out_h = static_cast<uint64_t>(d.output_height);
  if (w * ph / pw > h) {
    // Wider than the preferred aspect: full width, bars above and below.
    d.image_width = d.output_width;
    d.image_height = fit_side(h * out_h * pw / (w * ph), 2, d.output_height);
  } else {
    d.image_height = d.output_height;
    d.image_width = fit_side(w * out_w * ph / (h * pw), 4, d.output_width);
  }
  return d;
}

int32_t jpeg_quality_for_area(int64_t area) {
  if (area >= int64_t{3840} * 2160) return 60;
  if (area >= int64_t{2560} * 1440) return 70;
  if (area >= int64_t{1920} * 1080) return 80;
  if (area >= int64_t{1280} * 720) return 85;
  return 90;
}

bool fits_e4_block_grid(int32_t input_width, int32_t output_width, int32_t output_height) {
  const int32_t n = input_width % 16 == 0 ? 16 : 8;
  if (output_height % 16 == 0) return output_width % n == 0;
  if (output_height % 8 == 0) return output_width % (2 * n) == 0;
  return false;
}

int32_t mcu_rows_buffer_size(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const int64_t bytes = int64_t{width} * 4 * round_up(height, 8);
  if (bytes > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(bytes);
}

EncodingDecision decide_encoding(const EncodingInput& in, const OutputSizes& s) {
  EncodingDecision d;
  if (s.output_width <= 0 || s.output_height <= 0 || s.image_width <= 0 ||
      s.image_height <= 0 || s.image_width > s.output_width ||
      s.image_height > s.output_height) {
    d.status = OutputStatus::kBadSize;
    return d;
  }
  const int64_t area = int64_t{s.output_width} * s.output_height;
  if (area > int64_t{in.max_output_width} * in.max_output_height) {
    d.status = OutputStatus::kTooBig;
    return d;
  }
  d.level_unit = static_cast<int32_t>(area >> 5);

  const uint16_t cfg = in.encoder_config;
  if (area > kYuvMaxArea) {
    d.encode_auto = false;
    d.encoding_mode = kEncodingJpeg;
  } else if (cfg == 3 || s.output_width % 8 != 0) {
    d.encode_auto = false;
    d.encoding_mode = kEncodingYuv422;
  } else if (!in.jpeg_support || cfg == 0) {
    d.encode_auto = false;
    d.encoding_mode = kEncodingYuv422;
  } else if (cfg == 4) {
    d.encode_auto = false;
    d.encoding_mode = kEncodingJpeg;
  } else {
    // The automatic switching starts from YUV 4:2:2.
    d.encode_auto = true;
    d.encoding_mode = kEncodingYuv422;
  }

  if (s.vic == 0 && in.jpeg_support) {
    // A custom timing's rate counts in whole hertz.
    const int64_t hz = timing_whole_hz(in.selected_timing);
    if (area * hz > kCustomTimingMaxPixelRate) {
      d.encode_auto = false;
      d.encoding_mode = kEncodingJpeg;
    }
  }

  // JPEG packages may be sent: fixed JPEG, or the automatic switching.
  auto may_use_jpeg = [&d] { return d.encode_auto || d.encoding_mode == kEncodingJpeg; };
  if (in.chip_kind == CHIP_E4 && may_use_jpeg() &&
      !fits_e4_block_grid(in.input_width, s.output_width, s.output_height)) {
    d.encode_auto = false;
    d.encoding_mode = kEncodingYuv422;
  }

  d.jpeg_quality = in.jpeg_quality;
  if (may_use_jpeg() && in.configured_quality == kAutoQuality)
    d.jpeg_quality = jpeg_quality_for_area(area);

  d.work_buffer_size = mcu_rows_buffer_size(s.output_width, s.output_height);
  return d;
}

ReprogramPlan reprogram_plan(const ReprogramInput& in) {
  ReprogramPlan plan;
  auto& steps = plan.steps;
  auto add = [&steps](DeviceOp op, int32_t a0 = 0, int32_t a1 = 0, int32_t a2 = 0,
                      int32_t a3 = 0) -> DeviceStep& {
    DeviceStep step{op};
    step.arg[0] = a0;
    step.arg[1] = a1;
    step.arg[2] = a2;
    step.arg[3] = a3;
    steps.push_back(step);
    return steps.back();
  };

  if (in.screen_started) {
    // Nothing is reprogrammed while the old picture may still be on: a switch that cannot be
    // turned off ends the reprogramming. Only once both are off do the outputs count as off.
    add(DeviceOp::kScreenOn, 0).abort_on_failure = true;
    add(DeviceOp::kVideoOn, 0).abort_on_failure = true;
    add(DeviceOp::kOutputsOff);
  }
  add(DeviceOp::kStartTrans, 0);
  add(DeviceOp::kTransferMode, kTransferModeBulk);
  add(DeviceOp::kVideoIn, in.output_width, in.output_height, kVideoInColour, 0);
  if (in.vic == 0) {
    // vic 0 tells the adapter to take the timing from its memory: upload it first.
    DeviceStep& upload = add(DeviceOp::kXdataWriteLength, kTimingUploadAddress,
                             static_cast<int32_t>(sizeof(_MISCTIMING_T)));
    std::memcpy(upload.data.data(), &in.selected_timing, sizeof(_MISCTIMING_T));
    add(DeviceOp::kSleepMs, 10);
  }
  add(DeviceOp::kVideoOut, in.vic, 0, in.output_width, in.output_height);
  add(DeviceOp::kColorSpace);
  add(DeviceOp::kPoolClear);
  add(DeviceOp::kStartTrans, 1);
  add(DeviceOp::kSleepMs, 30);
  return plan;
}

}  // namespace devdrv
