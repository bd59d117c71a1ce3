// The adapter's output mode: from the captured screen's size to the output timing, the
// picture inside it, the encoding and the quality, and the adapter's reprogramming.
#include <cstring>

#include "common/devdrv/frame_buffers.h"
#include "common/devdrv/kalvoscopedevice.h"
#include "common/devdrv/output_mode.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"

int KalvoscopeDevice::StartDisplay(int width, int height, int refresh) {
  decide_input_resolution(width, height, refresh);
  // On failure the smaller block stays with its own size: the frame path finds it too small
  // for the input size and tries again before it copies a frame.
  const int32_t needed = devdrv::mcu_rows_buffer_size(m_input_width, m_input_height);
  if (needed > 0 && !devdrv::prepare_mcu_rows(&m_last_frame, &m_last_frame_size, m_input_width, m_input_height))
    LOG_ERROR("device %d cannot allocate the frame buffer of %d bytes", m_slot, needed);
  // The next two packages cover the whole output.
  for (auto& rect : m_change_rects) rect = Screen_Capture::ImageRect(m_input_width, m_input_height, 0, 0);
  m_rect_index = 0;
  m_frame_count = 0;
  m_block_split_logged = false;
  return 0;
}

int KalvoscopeDevice::decide_input_resolution(int width, int height, int refresh) {
  LOG_INFO("device %d decide_input_resolution, %dx%d@%d", m_slot, width, height, refresh);
  const devdrv::OutputTimingDecision d =
      devdrv::decide_output_timing(devdrv::OutputTimingInput{m_video_port, &m_edid_param}, width, height, refresh);
  if (d.status == devdrv::OutputStatus::kNoTimings) return -1;
  if (d.status != devdrv::OutputStatus::kOk) {
    LOG_ERROR("device %d bad output size %d x %d", m_slot, width, height);
    return -1;
  }
  if (d.timing_selected) m_selected_timing = d.timing;
  LOG_INFO("device %d decide final resolution, final_w %d final_h %d", m_slot, d.image_width, d.image_height);
  m_input_width = width;
  m_input_height = height;
  set_param(d.image_width, d.image_height, d.output_width, d.output_height, d.vic);
  return 0;
}

void KalvoscopeDevice::set_param(int image_width, int image_height, int output_width, int output_height,
                                 int vic_code) {
  LOG_INFO("device %d set_param, %d x %d, vic %d!", m_slot, output_width, output_height, vic_code);
  devdrv::EncodingInput in;
  in.max_output_width = m_max_output_width;
  in.max_output_height = m_max_output_height;
  in.encoder_config = m_encoder_config;
  in.jpeg_support = jpeg_support;
  in.chip_kind = m_chip_kind;
  in.input_width = m_input_width;
  in.configured_quality = m_configured_quality;
  in.jpeg_quality = m_jpeg_quality;
  in.selected_timing = m_selected_timing;
  const devdrv::EncodingDecision d =
      devdrv::decide_encoding(in, devdrv::OutputSizes{image_width, image_height, output_width, output_height, vic_code});
  if (d.status == devdrv::OutputStatus::kTooBig) {
    LOG_ERROR("device %d too big resolution %d x %d", m_slot, output_width, output_height);
    return;
  }
  if (d.status != devdrv::OutputStatus::kOk) {
    LOG_ERROR("device %d bad output size %d x %d", m_slot, output_width, output_height);
    return;
  }
  m_image_width = image_width;
  m_image_height = image_height;
  m_output_width = output_width;
  m_output_height = output_height;
  vic = vic_code;
  m_level_unit = d.level_unit;
  m_encode_auto = d.encode_auto;
  m_encoding_mode = d.encoding_mode;
  m_jpeg_quality = d.jpeg_quality;
  LOG_INFO("m_encode_auto %d, m_encoding_mode %d, m_jpeg_quality %d", m_encode_auto.load() ? 1 : 0,
           m_encoding_mode.load(), m_jpeg_quality);
  {
    // The adapter thread may be reprogramming for an earlier request right now: it finds
    // this one when it is done.
    std::lock_guard<std::mutex> hold(m_mode_lock);
    m_requested_mode = devdrv::ReprogramInput{false, vic_code, output_width, output_height, m_selected_timing};
    ++m_mode_request;
    m_reconfigure = true;
  }
  // On failure the smaller block stays with its own size; the frame path tries again.
  if (!devdrv::prepare_mcu_rows(&m_work_buffer, &m_work_size, output_width, output_height))
    LOG_ERROR("device %d cannot allocate the work buffer of %d bytes", m_slot, d.work_buffer_size);
  m_last_send_ms = 0;
}

namespace {
// Reprogrammings in a row that may end before they are done (an output that cannot be switched
// off) before the adapter counts as failed.
constexpr int32_t kReprogramAttempts = 3;
}  // namespace

void KalvoscopeDevice::apply_requested_mode() {
  uint32_t taken = 0;
  {
    std::lock_guard<std::mutex> hold(m_mode_lock);
    taken = m_mode_request;
  }
  if (apply_input_rect_change() != 0) {
    reprogramming_not_done();
    return;
  }
  m_reprogram_failures = 0;
  std::lock_guard<std::mutex> hold(m_mode_lock);
  // A newer request (or clear_data_info) landed during the busy waits: m_reconfigure stays as
  // it left it, so the next pass reprograms again and no package is built meanwhile.
  if (m_mode_request == taken) m_reconfigure = false;
}

void KalvoscopeDevice::reprogramming_not_done() {
  // An adapter being closed stops its sequences on purpose; that is no failure of the adapter.
  if (isTerminating()) return;
  {
    // The adapter still shows the previous output while m_output_width/height already name
    // the new one: the request stays raised (or is raised again after a recovery), so that no
    // package is built for the new output and the next pass tries again. A request that
    // entering "RUNNING" has cleared meanwhile is not raised again.
    std::lock_guard<std::mutex> hold(m_mode_lock);
    if (m_requested_mode.output_width > 0 && m_requested_mode.output_height > 0) m_reconfigure = true;
  }
  if (++m_reprogram_failures < kReprogramAttempts) return;
  LOG_ERROR("device %d cannot be reprogrammed after %d tries, set it to error state", m_slot, m_reprogram_failures);
  m_reprogram_failures = 0;
  update_state(DEVICE_ERROR);
}

int KalvoscopeDevice::apply_input_rect_change() {
  devdrv::ReprogramInput mode;
  {
    std::lock_guard<std::mutex> hold(m_mode_lock);
    mode = m_requested_mode;
  }
  mode.screen_started = m_screen_started;
  const devdrv::ReprogramPlan plan = devdrv::reprogram_plan(mode);
  return devdrv::run_reprogram_steps(plan.steps, [this](const devdrv::DeviceStep& step) -> int {
    using devdrv::DeviceOp;
    const int32_t* a = step.arg;
    switch (step.op) {
      case DeviceOp::kScreenOn: return set_screen_on(static_cast<uint8_t>(a[0]));
      case DeviceOp::kVideoOn: return set_video_on(static_cast<uint8_t>(a[0]));
      case DeviceOp::kOutputsOff: m_screen_started = false; return 0;
      case DeviceOp::kStartTrans: return set_start_trans(static_cast<uint8_t>(a[0]));
      case DeviceOp::kTransferMode: return set_transfer_mode(static_cast<uint8_t>(a[0]));
      case DeviceOp::kVideoIn:
        return set_video_in(a[0], a[1], static_cast<uint8_t>(a[2]), static_cast<uint8_t>(a[3]));
      case DeviceOp::kXdataWriteLength: return xdata_write_length(a[0], a[1], step.data.data());
      case DeviceOp::kSleepMs: osfree_msleep(a[0]); return 0;
      case DeviceOp::kVideoOut:
        return set_video_out(static_cast<uint8_t>(a[0]), static_cast<uint8_t>(a[1]), a[2], a[3]);
      case DeviceOp::kColorSpace: return set_color_space();
      case DeviceOp::kPoolClear: return pool_clear();
    }
    return 0;
  });
}

void KalvoscopeDevice::clear_data_info() {
  // m_level_unit, the encoding mode and the quality keep their values.
  m_input_width = m_input_height = 0;
  m_image_width = m_image_height = 0;
  m_output_width = m_output_height = 0;
  vic = 0;
  pool_clear();
  m_last_send_ms = 0;
  std::lock_guard<std::mutex> hold(m_mode_lock);
  m_requested_mode = devdrv::ReprogramInput{};
  ++m_mode_request;
  m_reconfigure = false;
}
