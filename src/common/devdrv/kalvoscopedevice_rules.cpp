/*
 * Turns raw bytes read from the adapter into decisions, and builds the byte blocks sent back or
 * used in their place. The chip kind that analyse_chip_id derives is the key to the lookups that
 * take a chip_kind, so a new kind has to be considered in each of them. Those lookups answer an
 * unknown kind with a default value or a false present flag, not with an error. A ScreenSwitch
 * from screen_switch_for is later passed to screen_switch_value together with the register's
 * current content. Buffers belong to the caller, and nothing is kept between calls.
 */
#include "common/devdrv/kalvoscopedevice_rules.h"

#include <cstring>

#include "common/devdrv/chip_kind.h"

namespace devdrv {

int build_report(bool report_id_mode, const uint8_t payload[kPayloadSize],
                 uint8_t report[kMaxReportSize]) {
  // Clearing all nine bytes leaves the last one 0 in the 8-byte form, where the payload fills only
  // bytes 0 to 7.
  std::memset(report, 0, kMaxReportSize);
  const int offset = payload_offset(report_id_mode);
  if (report_id_mode) report[0] = 0x01;
  std::memcpy(report + offset, payload, kPayloadSize);
  return report_length(report_id_mode);
}

ChipIdentity analyse_chip_id(const uint8_t id[3]) {
  const uint8_t b0 = id[0], b1 = id[1], b2 = id[2];
  if (b1 == 0x13 && (b2 == 0x3A || b2 == 0x9A)) return {CHIP_N4, true};
  // Here b0 alone separates the two kinds: D7 13 0A gives CHIP_N2, and any other b0 before 13 0A
  // gives CHIP_N1.
  if (b1 == 0x13 && b2 == 0x0A) return b0 == 0xD7 ? ChipIdentity{CHIP_N2, true} : ChipIdentity{CHIP_N1, false};
  if (b1 == 0x16 && b2 == 0x0A) {
    if (b0 == 0xB7) return {CHIP_E3, false};
    if (b0 == 0xA7) return {CHIP_E2, false};
    return {CHIP_E1, false};
  }
  if (b0 == 0xC5 && b1 == 0x12) return {CHIP_E4, true};
  return {CHIP_UNKNOWN, false};
}

uint32_t custom_record_address(int32_t chip_kind) {
  switch (chip_kind) {
    case CHIP_N1: return 0xFC50;
    case CHIP_N2:
    case CHIP_N4: return 0x18400;
    default: return chip_is_family_e(chip_kind) ? 0x1C00 : 0;
  }
}

uint16_t edid_base_address(int32_t chip_kind) { return chip_kind == CHIP_N2 ? 0x1A00 : 0xC000; }

int edid_extension_count(int32_t chip_kind, uint8_t extension_flag) {
  // Only the low two bits count, so a flag of 5 gives 1 and a flag of 4 gives 0.
  int n = extension_flag & 3;
  if (chip_kind == CHIP_N2 && n > 1) n = 1;
  return n;
}

int check_date_valid(uint8_t year, uint8_t month, uint8_t day) {
  if (year < 13 || year > 50) return -1;
  if (month == 0 || month > 12) return -2;
  if (day == 0 || day > 31) return -3;
  if (month == 2 && day >= 30) return -4;
  if ((month == 4 || month == 6 || month == 9 || month == 11) && day == 31) return -5;
  return 0;
}

namespace {

// Both nibbles must be decimal digits: 0x24 passes and becomes 24, while 0x1A is rejected.
bool is_bcd(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }
uint8_t from_bcd(uint8_t b) { return static_cast<uint8_t>((b >> 4) * 10 + (b & 0x0F)); }

// One encoding: three consecutive date bytes starting at r[first], plain or BCD.
bool try_date(const uint8_t r[4], int first, bool bcd, int32_t* version) {
  uint8_t ymd[3];
  for (int i = 0; i < 3; ++i) {
    // With three bytes taken from a four-byte record, first may be only 0 or 1.
    const uint8_t b = r[first + i];
    if (bcd && !is_bcd(b)) return false;
    ymd[i] = bcd ? from_bcd(b) : b;
  }
  if (check_date_valid(ymd[0], ymd[1], ymd[2]) != 0) return false;
  *version = (ymd[0] << 16) | (ymd[1] << 8) | ymd[2];
  return true;
}

}  // namespace

int decode_firmware_date(const uint8_t r[4], int32_t* version) {
  // The order decides ambiguous records. Bytes 18 05 17 (hex) at r[1] are valid both plain (24, 5,
  // 23) and as BCD (18, 5, 17), and the plain reading wins.
  if (try_date(r, 1, false, version)) return 0;
  if (try_date(r, 1, true, version)) return 0;
  if (try_date(r, 0, false, version)) return 0;
  if (try_date(r, 0, true, version)) return 0;
  return -1;
}

uint16_t busy_register(int32_t chip_kind, DeviceFunction function) {
  // Columns: family N, CHIP_E4, the other kinds of family E.
  struct Row {
    DeviceFunction function;
    uint16_t family_n, e4, other_e;
  };
  static constexpr Row kRows[] = {
      {kFnVideoIn, 0x1123, 0xC516, 0xC556},      {kFnVideoOut, 0x1125, 0xC517, 0xC557},
      {kFnTransferMode, 0x1026, 0xC518, 0xC558}, {kFnVideoOn, 0x118D, 0xC515, 0xC555},
      {kFnPowerOn, 0xC454, 0xC454, 0xC454},
  };
  for (const Row& row : kRows) {
    if (row.function != function) continue;
    if (chip_is_family_n(chip_kind)) return row.family_n;
    if (chip_kind == CHIP_E4) return row.e4;
    return row.other_e;
  }
  return 0;  // kFnStartTrans: not awaited
}

int hid_done_tries(int32_t chip_kind, uint16_t address) {
  // 0x1125 is the family N address of kFnVideoOut in busy_register; if it changes there but not
  // here, CHIP_N4 drops to 100 tries.
  return chip_kind == CHIP_N4 && address == 0x1125 ? 600 : 100;
}

ScreenSwitch screen_switch_for(int32_t chip_kind, int32_t video_port) {
  if (chip_kind == CHIP_N1) {
    if (video_port == 5) return {true, 0xFB07, 0x02, false};
    return {true, 0xF037, 0x01, true};
  }
  if (chip_is_family_e(chip_kind)) {
    switch (video_port) {
      case 5: return {true, 0xF507, 0x02, false};
      case 2: return {true, 0xF004, 0x80, true};
      case 3: return {true, 0xF030, 0x01, true};
      case 6: return {true, 0xF005, 0x10, true};
      default: return {true, 0xF004, 0x02, true};
    }
  }
  // With a zero mask, screen_switch_value would return the old value unchanged.
  return {false, 0, 0, false};
}

uint8_t screen_switch_value(const ScreenSwitch& sw, uint8_t old_value, bool on) {
  // Equality covers both polarities. With bit 0x02, set_when_on false and an old value of 0x07, on
  // gives 0x05 and off gives 0x07; the other bits are kept.
  const bool bit_set = on == sw.set_when_on;
  return static_cast<uint8_t>(bit_set ? (old_value | sw.bit) : (old_value & ~sw.bit));
}

ColourRangeBit colour_range_for(int32_t chip_kind) {
  if (chip_kind == CHIP_N1) return {true, 0xF066, 0x10};
  if (chip_is_family_e(chip_kind)) return {true, 0xF036, 0x04};
  return {false, 0, 0};
}

bool leads_clone_group(uint8_t clone_code) {
  return clone_code == 0xB4 || clone_code == 0x78 || clone_code == 0x3C;
}

bool edid_sum_is_zero(const uint8_t* data, int length) {
  uint8_t sum = 0;
  // The sum wraps at 256, and a length of 0 counts as a zero sum.
  for (int i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum == 0;
}

EdidHeaderFault check_edid_header(const uint8_t header[8]) {
  for (int i = 0; i < 8; ++i) {
    const bool edge = i == 0 || i == 7;
    const uint8_t expected = edge ? 0x00 : 0xFF;
    // Stops at the first mismatch, so a header wrong in bytes 0 and 3 reports kEdge.
    if (header[i] != expected) return edge ? EdidHeaderFault::kEdge : EdidHeaderFault::kInside;
  }
  return EdidHeaderFault::kNone;
}

int parse_custom_record_header(const uint8_t header[8]) {
  if (std::memcmp(header, "modify", 6) != 0) return 0;
  // The count is an ASCII digit, not a binary number; the mode byte header[7] is not examined
  // here.
  if (header[6] == '1') return 1;
  if (header[6] == '2') return 2;
  return 0;
}

CustomTimingFit check_custom_timing(const _MISCTIMING_T& t) {
  if (t.hactive == 0 || t.vactive == 0) return CustomTimingFit::kNoSize;
  // The limits are inclusive and each side has its own, so 3840 x 2160 passes but 2160 x 3840 is
  // kTooLarge.
  if (t.hactive > kCustomTimingMaxWidth || t.vactive > kCustomTimingMaxHeight) return CustomTimingFit::kTooLarge;
  if (t.clk > kCustomTimingMaxClk) return CustomTimingFit::kClockTooHigh;
  return CustomTimingFit::kFits;
}

void build_replacement_edid(const uint8_t* edid_template, uint8_t mode, const uint8_t name[16],
                            uint8_t* out) {
  std::memcpy(out, edid_template, kEdidBlockSize);
  // The text of the template's monitor-name descriptor.
  if (name[0] != 0xFF) std::memcpy(out + kEdidReplaceNameOffset, name, kEdidReplaceNameLength);
  if (mode == 0x55) {
    out[10] = 0x02;  // low byte of the product code
    out[35] = 0x00;  // established timings I
  }
  // Must follow every change to out, since the checksum covers bytes 0 to 126. A sum of 0x30
  // stores 0xD0; a sum of 0 gives 0x100, which the cast cuts to 0.
  uint8_t sum = 0;
  for (int i = 0; i < kEdidBlockSize - 1; ++i) sum = static_cast<uint8_t>(sum + out[i]);
  out[127] = static_cast<uint8_t>(0x100 - sum);
}

}  // namespace devdrv
