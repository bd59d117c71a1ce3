#include "os_adapter/display_entry.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os_adapter/display_lock.h"
#include "os_adapter/zt_log.h"
#include "virtualdisplay/virtual_display.h"

namespace {

struct DisplaySerial {
  uint32_t id;      // display id; 0 = free entry
  uint32_t serial;
};

// Serial numbers of live displays. Only three are kept apart, although up to six adapters
// run: a fourth display is created but not recorded. Under g_display_lock.
DisplaySerial display_sns[3] = {};

// Physical sizes whose squared diagonal exceeds this (about 80.6 cm) are replaced by
// kFallbackWidthCm x kFallbackHeightCm.
constexpr int32_t kMaxSquaredDiagonalCm = 6500;
constexpr int32_t kFallbackWidthCm = 53;
constexpr int32_t kFallbackHeightCm = 30;

bool serial_in_use(uint32_t serial) {
  for (const DisplaySerial& entry : display_sns)
    if (entry.id != 0 && entry.serial == serial) return true;
  return false;
}

// One CIE coordinate of the EDID chromaticity block: ten bits, the high eight in `high`,
// the low two at `shift` in the shared low-bits byte.
float chromaticity(const uint8_t* edid, int high, int low, int shift) {
  const int value = (edid[high] << 2) | ((edid[low] >> shift) & 0x3);
  return static_cast<float>(value / 1024.0);
}

}  // namespace

uint32_t osfree_add_display(const uint8_t* edid, const EDID_PARAM* param) {
  std::lock_guard lock(g_display_lock);
  if (!edid || !param) {
    LOG_ERROR("add_display without EDID or timing list");
    return 0;
  }
  LOG_WARN("add_display with resolution count %d", param->count);
  if (param->count < 0 || param->count > kEdidMaxTimings) {
    LOG_ERROR("add_display rejects resolution count %d", param->count);
    return 0;
  }

  std::vector<DisplayModeParams> modes;
  modes.reserve(static_cast<size_t>(param->count));
  int32_t max_w = 0;
  int32_t max_h = 0;
  for (int32_t i = 0; i < param->count; ++i) {
    const _MISCTIMING_T& t = param->timing[i];
    // 0.01 Hz to whole hertz, rounded half up: 5994 -> 60, 2397 -> 24, 5049 -> 50.
    const DisplayModeParams mode{t.hactive, t.vactive, (t.refresh + 50) / 100};
    modes.push_back(mode);
    if (mode.width > max_w) max_w = mode.width;
    if (mode.height > max_h) max_h = mode.height;
  }

  int32_t phy_w = edid[21];  // centimetres
  int32_t phy_h = edid[22];

  uint32_t serial = static_cast<uint32_t>(edid[12]) | static_cast<uint32_t>(edid[13]) << 8 |
                    static_cast<uint32_t>(edid[14]) << 16 | static_cast<uint32_t>(edid[15]) << 24;
  while (serial_in_use(serial)) {
    LOG_INFO("SN 0x%x exist, increase it", serial);
    ++serial;
  }

  // The manufacturer id in its stored (big-endian) order. The product code is stored low
  // byte first, but is handed over with byte 10 as the high byte, i.e. byte-swapped.
  const uint16_t vendor_id = static_cast<uint16_t>(edid[8] << 8 | edid[9]);
  const uint16_t product_id = static_cast<uint16_t>(edid[10] << 8 | edid[11]);

  // The parser keeps the name NUL-terminated; bounded anyway, the record comes from
  // another thread's parse of outside data.
  const std::string name(param->name, strnlen(param->name, sizeof(param->name)));

  LOG_INFO("manufacturor name %04x, product code %04x, SN %x, Name %s", vendor_id, product_id, serial,
           name.c_str());
  LOG_INFO("phy_w %d, phy_h %d, max_w %d, max_h %d", phy_w, phy_h, max_w, max_h);

  display::test::DisplayParams params{};
  params.modes = modes.data();
  params.count = param->count;
  params.serial = serial;
  params.name = name.c_str();
  params.max_width = max_w;
  params.max_height = max_h;
  params.vendor_id = vendor_id;
  params.product_id = product_id;
  params.red_x = chromaticity(edid, 27, 25, 6);
  params.red_y = chromaticity(edid, 28, 25, 4);
  params.green_x = chromaticity(edid, 29, 25, 2);
  params.green_y = chromaticity(edid, 30, 25, 0);
  params.blue_x = chromaticity(edid, 31, 26, 6);
  params.blue_y = chromaticity(edid, 32, 26, 4);
  params.white_x = chromaticity(edid, 33, 26, 2);
  params.white_y = chromaticity(edid, 34, 26, 0);

  if (phy_w * phy_w + phy_h * phy_h > kMaxSquaredDiagonalCm) {
    phy_w = kFallbackWidthCm;
    phy_h = kFallbackHeightCm;
    LOG_INFO("phy size is too big, reduce to phy_w %d, phy_h %d", phy_w, phy_h);
  }
  params.physical_width = phy_w;
  params.physical_height = phy_h;

  const uint32_t id = display::test::util.AddDisplay(&params);
  if (id != 0) {
    for (DisplaySerial& entry : display_sns) {
      if (entry.id == 0) {
        entry = {id, serial};
        break;
      }
    }
  }
  return id;
}

int32_t osfree_remove_display(uint32_t id) {
  std::lock_guard lock(g_display_lock);
  LOG_WARN("osfree_remove_display %d", id);
  display::test::util.RemoveDisplay(id);
  for (DisplaySerial& entry : display_sns) {
    if (id != 0 && entry.id == id) {
      entry = {0, 0};
      break;
    }
  }
  return 0;
}
