// The adapter driver's monitor description: the choice of the EDID base block, its
// filtering into the timing list of EDID_PARAM, and the choice of an output timing from that
// list. Everything here works on plain data; KalvoscopeDevice's members of the same names
// call these functions with its own members.
//
// Threads: EdidFilter and the choice helpers run on the adapter thread while the adapter is
// in WAIT_HPD; EdidGetTimingFromResoution runs on the main thread after the adapter reached
// WAIT_MONITOR. None of them keeps state between calls or takes a lock.
//
// The EDID is input from outside: every read stays inside the 512-byte buffer (base block
// plus at most three extension blocks) and every write inside the 64 timing slots.
#pragma once

#include <cstdint>
#include <span>

#include "common/devdrv/kalvoscope_records.h"
#include "common/devdrv/timing_tables.h"

constexpr int kEdidBufferSize = 512;      // base block and up to three extension blocks
constexpr int kEdidDescriptorSize = 18;

using EdidBuffer = std::span<const uint8_t, kEdidBufferSize>;
using EdidBlock = std::span<const uint8_t, kEdidBlockSize>;
using EdidDescriptor = std::span<const uint8_t, kEdidDescriptorSize>;

// The adapter members the filter reads.
struct EdidFilterInput {
  int32_t chip_kind = 0;          // ChipKind (chip_kind.h)
  bool jpeg_support = false;      // the chip decodes JPEG packages
  int32_t sdram_type = 0;         // SDRAM type code, 0..6
  int32_t speed = 0;              // libusb_speed of the link; LIBUSB_SPEED_SUPER = USB 3
  int32_t usb2_1080p = 0;         // USB 2 1080p flag (status bit 6), non-zero = set
  bool filter_mode = true;        // restrict timings to g_arrSupportTimingTable
  std::span<const _MISCTIMING_T> custom_timings;  // the adapter's custom timings from flash
  int32_t custom_count = 0;       // how many of them are valid (clamped to the span)
};

// State of one filtering pass. `param` is the record being built; `max_pixels` is the
// pixel limit (largest hactive x vactive accepted).
struct EdidFilterContext {
  EDID_PARAM& param;
  int32_t max_pixels = 0;
  bool filter_mode = true;
};

// Pixel limit of the 1080p class, above which detailed timings also get a 60 Hz variant.
constexpr int32_t kEdidPixels1080p = 1920 * 1080;

// Builds `param` from the EDID in `edid`: limits, custom timings, base-block descriptors,
// CEA-861 extension blocks, established and standard timings, clock fix-up, default timing;
// logs the list. `param.name` is left as it was unless a name descriptor is found. Sets
// `max_pixels` (the adapter's m_max_pixels). Returns 1.
int EdidFilter(const EdidFilterInput& in, EdidBuffer edid, EDID_PARAM& param, int32_t& max_pixels);

// Steps of EdidFilter, exposed for the adapter class and for tests.

// Sets max_clk, default_max_width/height and returns the pixel limit, from the SDRAM type,
// the chip and the link; logs "max default %d x %d".
int32_t EdidSetLimits(const EdidFilterInput& in, EDID_PARAM& param);

// Base block: range limits, detailed timings, monitor name, preferred size.
void EdidParseDetailedTiming(EdidFilterContext& ctx, EdidBlock block);
// One CEA-861 revision 3 extension block: HDMI / HDMI Forum vendor blocks (may raise
// max_clk), video data blocks, detailed timings. Other blocks contribute nothing.
void EdidParseExtBlock(EdidFilterContext& ctx, EdidBlock block);
// Established timings 800 x 600, 640 x 480, 1024 x 768 at 60 Hz, pushed without the test.
void EdidParseEstiblishedTiming(EdidFilterContext& ctx, EdidBlock block);
// Standard timings that match a supported row at 60 Hz, pushed without the test.
void EdidParseStandardTiming(EdidFilterContext& ctx, EdidBlock block);

// Converts an 18-byte detailed timing descriptor and stores its image size (mm) in `param`.
// Returns false, and changes nothing, for a damaged descriptor whose total or active width
// or height is 0 (it has no defined rate); the caller skips it.
bool EdidBytes2MiscTiming(EDID_PARAM& param, _MISCTIMING_T& out, EdidDescriptor dtd);
// Filters one detailed timing and, for timings above 1080p, offers its 60 Hz variant
// (which it writes into `t`).
void EdidHandleOneDetailTiming(EdidFilterContext& ctx, _MISCTIMING_T& t);
// The acceptance test: progressive, clk <= max_clk, refresh < 60.50 Hz, within the pixel
// limit and, in filter mode, a supported row.
bool EdidTimingVerify(const EdidFilterContext& ctx, const _MISCTIMING_T& t);
// Row of g_arrSupportTimingTable for (width, height, refresh in whole hertz), or -1.
int EdidTimingIsSupported(const resolution_t& res);
// De-duplicating insertion, sorted by pixel rate (largest first), at most 63 entries.
void EdidTimingTablePush(EdidFilterContext& ctx, const _MISCTIMING_T& t);
// Gives a lower-rate entry whose clock exceeds that of a higher-rate entry of the same size
// the higher-rate entry's timing, with the clock scaled to its own rate.
void EdidFixClocks(EDID_PARAM& param);
// When the list is empty: pushes the supported row of the default maximum size.
void EdidAddDefault(EdidFilterContext& ctx);
// Logs the list: "full count %d" and one line per entry.
void EdidLogTimings(const EDID_PARAM& param);

// Index of the output timing for a request (refresh in 0.01 Hz) in param.timing; 0 when
// nothing fits.
int EdidGetTimingFromResoution(const EDID_PARAM& param, const resolution_t& req);

// --- EDID choice, for KalvoscopeDevice::edid_query -----------------------------------------

// Where the adapter's EDID base block comes from, in the order the rules are tried.
enum class EdidSource {
  kReplacement,    // custom state 1: the replacement EDID from flash
  kYpbpr,          // video port 3
  kCvbsPort,       // video port 0, 1 or 4
  kCvbs2M,         // SDRAM type 0
  kVgaUsb3,        // SDRAM type 4 (no picture memory) on USB 3
  kVga,            // SDRAM type 4 on USB 2
  kMonitor,        // read the monitor's own EDID
};

bool EdidLinkIsUsb3(int32_t speed);

EdidSource EdidChooseSource(int32_t custom_state, int32_t video_port, int32_t sdram_type,
                            int32_t speed);

// For every source but kMonitor: logs the choice's warning ("edid replace mode!", "Use
// default YPBPR edid!", ...), copies the block (the replacement EDID for kReplacement) into
// the first 128 bytes of `edid` and zeroes the rest, so no stale extension block survives.
// Returns false, and does nothing, for kMonitor.
bool EdidLoadChosenBlock(EdidSource source, std::span<const uint8_t, kEdidBlockSize> replace_edid,
                         std::span<uint8_t, kEdidBufferSize> edid);

// After a failed monitor read: increments `failures`; below 3 returns false (the adapter stays
// in WAIT_HPD and tries again later). From the third failure on logs "device %d EDID not
// ready, Use default edidVGA_USB3 edid!" (USB 3) or "... edidVGA edid!", loads that block
// into `edid` as EdidLoadChosenBlock does and returns true.
bool EdidHandleReadFailure(int32_t& failures, int32_t slot, int32_t speed,
                           std::span<uint8_t, kEdidBufferSize> edid);
