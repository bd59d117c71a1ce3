// Byte records that an adapter holds and that tests seed: the 22-byte display timing, the
// firmware version record, the custom-timing record of the flash, and EDID blocks. Built
// here from their byte layouts, independently of the driver's own definitions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu {

// One display timing as the adapter stores and receives it: 22 bytes, packed, two-byte
// fields little-endian. Clock in 10 kHz, refresh in 0.01 Hz; hstart and vstart count from
// the start of sync (sync width plus back porch).
struct WireTiming {
  uint8_t vic = 0;
  uint8_t flags = 0;  // bit 0 progressive; bits 1, 2 the sync polarities
  uint16_t htotal = 0, vtotal = 0, hactive = 0, vactive = 0, clk = 0, refresh = 0;
  uint16_t hstart = 0, vstart = 0, hsync_width = 0, vsync_width = 0;

  static constexpr int kSize = 22;
  std::array<uint8_t, kSize> to_bytes() const;
  static WireTiming from_bytes(std::span<const uint8_t, kSize> bytes);
  bool operator==(const WireTiming&) const = default;
};

// The four encodings of the version record's date; "late" ones use bytes r1-r3, "early"
// ones r0-r2 of the four bytes at the record address + 8.
enum class VersionEncoding { PlainLate, BcdLate, PlainEarly, BcdEarly };

struct VersionRecord {
  // One of 0x5A9D, 0xC41C, 0xC411, 0xC648, 0xC307 and 0xC804; the date bytes are at +8.
  uint16_t address = 0x5A9D;
  int year = 24, month = 5, day = 17;  // two-digit year
  VersionEncoding encoding = VersionEncoding::PlainLate;
  // The four date bytes r0-r3; the byte that the encoding leaves unused is 0.
  std::array<uint8_t, 4> date_bytes() const;
};

// The custom-timing record of the flash: "modify", a count character, a mode byte, one or
// two timings and an optional monitor name. Unused bytes are 0xFF, as in erased flash.
struct CustomTimingRecord {
  char count = '1';             // '1' or '2' are valid
  uint8_t mode = 0x00;          // 0x55 or 0xAA ask for a replacement EDID
  std::vector<WireTiming> timings{};  // the first two are stored
  std::optional<std::string> name{};  // up to 13 bytes; none: byte 80 is 0xFF
  std::string tag = "modify";       // six characters
  static constexpr int kSize = 96;
  std::vector<uint8_t> to_bytes() const;
};

// An 18-byte detailed timing descriptor, with sizes in pixels and lines.
struct DetailedTiming {
  int clock_10khz = 14850;
  int hactive = 1920, hblank = 280, hfront = 88, hsync = 44;
  int vactive = 1080, vblank = 45, vfront = 4, vsync = 5;
  int width_mm = 531, height_mm = 299;
  bool interlaced = false, hsync_positive = true, vsync_positive = true;
  std::array<uint8_t, 18> to_bytes() const;
};

struct RangeLimits {
  int min_vfreq = 50, max_vfreq = 75, min_hfreq = 30, max_hfreq = 83, max_clock_mhz = 170;
};

// A CEA-861 revision 3 extension block: short video descriptors and, optionally, an HDMI
// vendor block whose Max_TMDS_Clock is given in 5 MHz units.
struct CeaExtension {
  std::vector<uint8_t> vics{};
  std::optional<uint8_t> hdmi_max_tmds_5mhz{};
  std::vector<DetailedTiming> timings{};
};

struct EdidContent {
  std::string manufacturer = "KVE";  // three capital letters
  uint16_t product = 0x0001;
  uint32_t serial = 0x01020304;
  std::vector<DetailedTiming> timings = {DetailedTiming{}};  // the first one is preferred
  std::optional<std::string> name = "EMU MONITOR";           // up to 13 characters
  std::optional<RangeLimits> range = RangeLimits{};
  std::array<uint8_t, 3> established{};                      // bytes 35-37
  std::vector<std::array<uint8_t, 2>> standard{};            // up to eight entries
  std::vector<CeaExtension> extensions{};                    // up to three
};

// The EDID base block followed by its extension blocks, each 128 bytes with its checksum.
// Descriptors that the description leaves unfilled become dummy descriptors (tag 0x10).
std::vector<uint8_t> build_edid(const EdidContent& content);

// The EDID of a monitor named `name` (up to 13 characters) with `serial` whose one detailed
// timing has these active sizes, pixel clock and blanking, the rest as DetailedTiming has it.
std::vector<uint8_t> monitor_edid(int hactive, int vactive, int clock_10khz, int hblank, int vblank, uint32_t serial,
                                  const std::string& name);

// Sets byte 127 of a 128-byte block so that the block sums to 0 modulo 256.
void seal_block(std::span<uint8_t, 128> block);

}  // namespace emu
