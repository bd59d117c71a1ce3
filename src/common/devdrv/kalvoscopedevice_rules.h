// Pure decisions of the adapter driver: the report forms, the chip-kind table, the date
// test and version encodings, the busy bytes of the device functions, the screen switch
// and colour-range registers, the EDID header test and the replacement EDID.
//
// Everything here works on plain data, touches no device and no shared state, and may be
// called from any thread. `KalvoscopeDevice` calls these functions; tests exercise them
// directly with tables.
#pragma once

#include <cstdint>

#include "common/devdrv/timing_tables.h"

namespace devdrv {

// ---- Report forms ---------------------------------------------------------------------

// Every command's payload is 8 bytes, command byte first. In the 9-byte form a leading
// report ID 1 precedes it.
inline constexpr int kPayloadSize = 8;
inline constexpr int kMaxReportSize = 9;

inline constexpr int report_length(bool report_id_mode) { return report_id_mode ? 9 : 8; }
// Index of payload byte 0 in the report.
inline constexpr int payload_offset(bool report_id_mode) { return report_id_mode ? 1 : 0; }
// wValue of SET_REPORT and GET_REPORT: report type Feature (3), report ID 0 or 1.
inline constexpr uint16_t report_wvalue(bool report_id_mode) {
  return report_id_mode ? 0x0301 : 0x0300;
}
// Writes the report for `payload` into `report` (kMaxReportSize bytes); returns its length.
int build_report(bool report_id_mode, const uint8_t payload[kPayloadSize],
                 uint8_t report[kMaxReportSize]);

// ---- Chip kinds -----------------------------------------------------------------------

struct ChipIdentity {
  int32_t kind;       // a ChipKind, CHIP_UNKNOWN (0) when the bytes match no kind
  bool jpeg_support;  // meaningful only when kind is not 0
};
// Identification bytes b0, b1, b2 (XDATA 0xFF00 or 0xF000) to the chip kind.
ChipIdentity analyse_chip_id(const uint8_t id[3]);

// Flash address of the custom-timing record ("modify"); 0 for an unidentified chip.
uint32_t custom_record_address(int32_t chip_kind);
// XDATA address of the monitor's EDID base block.
uint16_t edid_base_address(int32_t chip_kind);
// Extension blocks to read after the base block: the flag at byte 126, at most 3, and at
// most 1 on CHIP_N2 (its EDID window has room for one).
int edid_extension_count(int32_t chip_kind, uint8_t extension_flag);

// ---- Firmware version -----------------------------------------------------------------

// The six XDATA addresses of the version record, in the order they are tried. The date
// lies at record + 8.
inline constexpr uint16_t kVersionRecordAddresses[6] = {0x5A9D, 0xC41C, 0xC411,
                                                        0xC648, 0xC307, 0xC804};

// 0 when the date is valid, else the reason: -1 year outside 13..50, -2 month outside
// 1..12, -3 day outside 1..31, -4 February 30 or 31, -5 the 31st of a 30-day month.
// February 29 passes in every year.
int check_date_valid(uint8_t year, uint8_t month, uint8_t day);
// The version record's four date bytes r0..r3 in their four encodings (r1..r3 plain, r1..r3
// BCD, r0..r2 plain, r0..r2 BCD, in that order). The first valid date gives
// *version = year << 16 | month << 8 | day and 0; none gives -1 and leaves *version alone.
int decode_firmware_date(const uint8_t r[4], int32_t* version);

// ---- Device functions -----------------------------------------------------------------

// Function numbers of command 0xA6.
enum DeviceFunction : uint8_t {
  kFnVideoIn = 0x01,
  kFnVideoOut = 0x02,
  kFnTransferMode = 0x03,
  kFnStartTrans = 0x04,
  kFnVideoOn = 0x05,
  kFnPowerOn = 0x07,
};
// XDATA busy byte that clears when the function is done; 0 for a function that is not
// awaited (start/stop transfer). Chosen by family N, CHIP_E4 and the other kinds (CHIP_E1
// to CHIP_E3, and an unidentified chip, which no caller drives).
uint16_t busy_register(int32_t chip_kind, DeviceFunction function);
// Reads of the busy byte before the wait gives up: 600 for the video output on CHIP_N4
// (it retrains the link), else 100. Reads are 10 ms apart.
int hid_done_tries(int32_t chip_kind, uint16_t address);

// The screen (output-enable) switch: one bit of one XDATA register.
struct ScreenSwitch {
  bool present;      // false: the chip has no such switch (CHIP_N2, CHIP_N4, unidentified)
  uint16_t address;  // XDATA register
  uint8_t bit;       // mask of the bit
  bool set_when_on;  // the bit's value while the screen is on (off is the opposite)
};
ScreenSwitch screen_switch_for(int32_t chip_kind, int32_t video_port);
// The register's new value; `on` is true only for the argument 1 of set_screen_on.
uint8_t screen_switch_value(const ScreenSwitch& sw, uint8_t old_value, bool on);

// The limited-range YUV bit, cleared by the colour-space fix.
struct ColourRangeBit {
  bool present;  // false for CHIP_N2, CHIP_N4 and an unidentified chip
  uint16_t address;
  uint8_t bit;
};
ColourRangeBit colour_range_for(int32_t chip_kind);

// True for the clone byte of the first member of a clone group of 2, 3 or 4 adapters
// (0xB4, 0x78, 0x3C), the only adapter that writes the clone register.
bool leads_clone_group(uint8_t clone_code);

// ---- Monitor descriptions -------------------------------------------------------------

// The 8-bit sum of `length` bytes is 0.
bool edid_sum_is_zero(const uint8_t* data, int length);
// The EDID header 00 FF FF FF FF FF FF 00, checked from byte 0 to 7.
enum class EdidHeaderFault {
  kNone,
  kEdge,    // the first mismatch is byte 0 or byte 7
  kInside,  // the first mismatch is one of bytes 1 to 6
};
EdidHeaderFault check_edid_header(const uint8_t header[8]);

// The first 8 bytes of the custom-timing record: tag "modify", count '1' or '2', mode byte.
// Returns the count (1 or 2), or 0 when the record is absent or its count is invalid.
int parse_custom_record_header(const uint8_t header[8]);
// A custom timing of the flash record is outside input that the EDID filter takes without
// its acceptance test: it must at least be an output this system can show. The largest
// output is the output mode's 3840 x 2160 (each side), the highest pixel clock the one the
// EDID limits give any adapter, 594 MHz.
inline constexpr int32_t kCustomTimingMaxWidth = 3840;
inline constexpr int32_t kCustomTimingMaxHeight = 2160;
inline constexpr int32_t kCustomTimingMaxClk = 59400;  // 10 kHz units
enum class CustomTimingFit {
  kFits,
  kNoSize,        // hactive or vactive is 0
  kTooLarge,      // wider or taller than the largest output
  kClockTooHigh,  // clk above the highest pixel clock
};
CustomTimingFit check_custom_timing(const _MISCTIMING_T& t);
// Mode bytes that ask for a replacement EDID.
inline constexpr bool mode_wants_replacement(uint8_t mode) { return mode == 0x55 || mode == 0xAA; }
// The replacement EDID: the template, with the 13 name bytes of the record (`name`, the
// 16 bytes at record + 80) in bytes 113 to 125 unless name[0] is 0xFF, for mode 0x55 the
// product code's low byte (10) set to 0x02 and the established timings I (35) cleared, and
// byte 127 made the checksum. `out` and `edid_template` are 128 bytes and may not overlap.
void build_replacement_edid(const uint8_t* edid_template, uint8_t mode, const uint8_t name[16],
                            uint8_t* out);

}  // namespace devdrv
