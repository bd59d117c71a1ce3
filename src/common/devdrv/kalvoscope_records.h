// Records that carry display timings and monitor descriptions between the adapter driver
// and the virtual displays.
//
// _MISCTIMING_T is also a byte format of the adapter: the same 22 bytes are stored in its
// flash records and sent in the timing upload. It is packed without padding and its two-byte
// fields are little-endian; this code base only builds for little-endian hosts (x86_64,
// arm64), which the static_assert on the byte order below makes explicit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct _MISCTIMING_T {
  uint8_t vic;            // adapter's timing code; 0 = the timing is given by the fields below
  uint8_t flags;          // bit 0: 1 = progressive; bits 1, 2: sync polarity bits of the
                          // detailed timing descriptor (1 = positive); other bits 0
  uint16_t htotal;        // pixels per line, active plus blanking
  uint16_t vtotal;        // lines per frame, active plus blanking
  uint16_t hactive;       // active pixels per line
  uint16_t vactive;       // active lines
  uint16_t clk;           // pixel clock, 10 kHz units
  uint16_t refresh;       // vertical rate, 0.01 Hz units
  uint16_t hstart;        // horizontal sync width plus back porch, pixels
  uint16_t vstart;        // vertical sync width plus back porch, lines
  uint16_t hsync_width;   // pixels
  uint16_t vsync_width;   // lines
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little,
              "_MISCTIMING_T is used as the adapter's little-endian byte format");
static_assert(sizeof(_MISCTIMING_T) == 22);
static_assert(offsetof(_MISCTIMING_T, vic) == 0);
static_assert(offsetof(_MISCTIMING_T, flags) == 1);
static_assert(offsetof(_MISCTIMING_T, htotal) == 2);
static_assert(offsetof(_MISCTIMING_T, vtotal) == 4);
static_assert(offsetof(_MISCTIMING_T, hactive) == 6);
static_assert(offsetof(_MISCTIMING_T, vactive) == 8);
static_assert(offsetof(_MISCTIMING_T, clk) == 10);
static_assert(offsetof(_MISCTIMING_T, refresh) == 12);
static_assert(offsetof(_MISCTIMING_T, hstart) == 14);
static_assert(offsetof(_MISCTIMING_T, vstart) == 16);
static_assert(offsetof(_MISCTIMING_T, hsync_width) == 18);
static_assert(offsetof(_MISCTIMING_T, vsync_width) == 20);

typedef _MISCTIMING_T MISCTIMING_T;

// A size-and-rate request. Inside the EDID filter `refresh` is in whole hertz; in a request
// to the timing lookup it is in 0.01 Hz.
struct resolution_t {
  int32_t width;
  int32_t height;
  int32_t refresh;
};

// Most timings the list holds; the slot after them only receives the entry that an insertion
// into a full list pushes out.
constexpr int kEdidMaxTimings = 63;

// The parsed monitor description each adapter object holds.
struct EDID_PARAM {
  int32_t count;                 // valid timings, 0..63
  _MISCTIMING_T timing[64];      // [0, count) sorted by pixel rate, largest first
  int32_t default_max_width;     // size of the default timing taken when nothing is accepted
  int32_t default_max_height;
  int32_t max_clk;               // highest pixel clock accepted, 10 kHz units
  uint8_t min_vfreq;             // range limits of the base block, Hz; 0 without a descriptor
  uint8_t max_vfreq;
  uint8_t min_hfreq;             // kHz; 0 without a descriptor
  uint8_t max_hfreq;
  char name[20];                 // monitor name, at most 13 characters, NUL-terminated;
                                 // kept when a later block has no name descriptor
  int32_t image_width;           // millimetres, from the detailed timing converted last
  int32_t image_height;
  int32_t preferred_width;       // first detailed timing of the base block; 1920 x 1080
  int32_t preferred_height;      // when there is none
};

// Whole hertz of a timing: 5994 -> 60, 2397 -> 24, 5049 -> 50.
constexpr int32_t timing_whole_hz(const _MISCTIMING_T& t) { return (t.refresh + 50) / 100; }

// Pixel rate, the sort key of the timing list: hactive x vactive x whole hertz. Exact for
// every record: the fields come from outside (the adapter's flash, the monitor's EDID), and
// 16384 x 16384 at 60 Hz (or 3840 x 2160 at 655 Hz) already exceeds 32 bits, which would
// sort such a timing below 1024 x 768.
constexpr int64_t timing_pix_rate(const _MISCTIMING_T& t) {
  return int64_t{t.hactive} * int64_t{t.vactive} * int64_t{timing_whole_hz(t)};
}
