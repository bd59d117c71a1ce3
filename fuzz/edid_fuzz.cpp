// libFuzzer target: the EDID filter over arbitrary EDID buffers. The first 512 bytes are the
// buffer (zero-padded when shorter); three bytes after them, when present, choose the
// adapter (chip, SDRAM type, link and filter mode) so that every set of limits is reached.
// A list that breaks its invariants aborts, so the fuzzer reports it like a crash.
#include <libusb.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/devdrv/BackendEdid.h"
#include "common/devdrv/chip_kind.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // the filter logs every block in hex
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t edid[kEdidBufferSize] = {};
  std::memcpy(edid, data, size < sizeof edid ? size : sizeof edid);
  const uint8_t* cfg = size > kEdidBufferSize ? data + kEdidBufferSize : nullptr;
  const size_t cfg_size = cfg ? size - kEdidBufferSize : 0;

  static const int32_t chips[] = {CHIP_UNKNOWN, CHIP_E1, CHIP_E2, CHIP_E3, CHIP_E4,
                                  CHIP_N1,      CHIP_N2, CHIP_N4};
  EdidFilterInput in;
  in.chip_kind = chips[(cfg_size > 0 ? cfg[0] : 6) % 8];
  in.jpeg_support = chip_is_family_n(in.chip_kind) || in.chip_kind == CHIP_E4;
  in.sdram_type = (cfg_size > 1 ? cfg[1] : 2) % 8;
  const uint8_t flags = cfg_size > 2 ? cfg[2] : 0x01;
  in.speed = (flags & 1) ? LIBUSB_SPEED_SUPER : LIBUSB_SPEED_HIGH;
  in.filter_mode = (flags & 2) == 0;
  in.usb2_1080p = (flags >> 2) & 1;
  // Custom timings from the bytes after the configuration, up to the adapter's 16.
  _MISCTIMING_T customs[16] = {};
  const size_t custom_bytes = cfg_size > 3 ? cfg_size - 3 : 0;
  const size_t custom_count = std::min<size_t>(custom_bytes / sizeof(_MISCTIMING_T), 16);
  if (custom_count > 0) std::memcpy(customs, cfg + 3, custom_count * sizeof(_MISCTIMING_T));
  in.custom_timings = customs;
  in.custom_count = static_cast<int32_t>(custom_count);

  EDID_PARAM param;
  std::memset(&param, 0xA5, sizeof param);  // whatever the previous parse left
  param.name[sizeof param.name - 1] = '\0';
  int32_t max_pixels = 0;
  check(EdidFilter(in, EdidBuffer(edid, kEdidBufferSize), param, max_pixels) == 1);

  check(param.count >= 1 && param.count <= kEdidMaxTimings);
  for (int i = 1; i < param.count; ++i)
    check(timing_pix_rate(param.timing[i - 1]) >= timing_pix_rate(param.timing[i]));
  check(std::memchr(param.name, '\0', sizeof param.name) != nullptr);

  const resolution_t req = {edid[0] * 16 + edid[1], edid[0] * 9 + 1, edid[2] * 100};
  const int index = EdidGetTimingFromResoution(param, req);
  check(index >= 0 && index < param.count);
  return 0;
}
