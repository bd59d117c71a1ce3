// Constant timing tables and built-in EDID base blocks of the adapter driver, shared by all
// adapters. Rows are _MISCTIMING_T records (22 bytes, the adapter's own byte format).
#pragma once

#include <cstdint>

#include "common/devdrv/kalvoscope_records.h"

constexpr int kSupportTimingCount = 19;
constexpr int kEstablishedTimingCount = 3;
constexpr int kHdmiTimingCount = 128;
constexpr int kValidRefreshCount = 16;
constexpr int kEdidBlockSize = 128;

// The timings the adapters drive, by width then height, largest first; `vic` is the
// adapter's timing code. EDID filter mode restricts the timing list to these rows. Rows 0,
// 3 and 13 (3840 x 2160, 1920 x 1080, 1280 x 720 at 60 Hz) are the default timings.
extern const _MISCTIMING_T g_arrSupportTimingTable[kSupportTimingCount];

// Timings behind the three established-timing bits the filter honours: 1024 x 768, 800 x 600
// and 640 x 480 at 60 Hz (identical to supported rows 16, 17 and 18).
extern const _MISCTIMING_T g_arrEstablishedTimingTable[kEstablishedTimingCount];

// CEA-861 video formats indexed by VIC (0..127), `vic` 0 in every row so a row always
// carries its full timing. Interlaced, 4096-wide and unassigned formats are all-zero rows
// (`clk` 0), which the filter skips.
extern const _MISCTIMING_T g_arrHdmiTimingTable[kHdmiTimingCount];

// Rates in whole hertz offered as variants of detailed timings larger than 1920 x 1080;
// a 0 ends the list (only 60 is used).
extern const uint8_t valid_refresh_table[kValidRefreshCount];

// Built-in EDID 1.3 base blocks without extension blocks (byte 126 is 0).
extern const uint8_t edidYPBPR[kEdidBlockSize];     // the YPbPr video port
extern const uint8_t edidCVBS[kEdidBlockSize];      // CVBS video ports and SDRAM type 0
extern const uint8_t edidVGA_USB3[kEdidBlockSize];  // no picture memory, or unreadable EDID, on USB 3
extern const uint8_t edidVGA[kEdidBlockSize];       // the same on USB 2
// Template of the replacement EDID an adapter's flash can ask for; the monitor name
// characters sit at bytes 113..125 (kEdidReplaceNameOffset, kEdidReplaceNameLength) and the
// checksum at byte 127 must be recomputed after they are overwritten.
extern const uint8_t edidREPLACE[kEdidBlockSize];
constexpr int kEdidReplaceNameOffset = 113;
constexpr int kEdidReplaceNameLength = 13;
