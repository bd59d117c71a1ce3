/*
 * Holds what the emulator knows of each chip as constant tables and switches; the lookups keep no
 * state. A chip's row gives its addresses and family, the screen switch depends on chip and video
 * port, and the busy byte on the function number and on the family found in the chip's row.
 */
#include "chip_profile.h"

namespace emu {

namespace {

// Family N keeps its configuration bytes at 0xC80D except CHIP_N2 (0x7F08); chips without
// JPEG have none.
const ChipProfile kProfiles[] = {
    {Chip::N1, Family::N, "N1", {0x10, 0x13, 0x0A}, false, 0xFC50, 0xC000, {}, {}, 0xF066, 0x10},
    {Chip::N2, Family::N, "N2", {0xD7, 0x13, 0x0A}, true, 0x18400, 0x1A00, 0x7F08, 0x7F07, {}, 0},
    {Chip::N4, Family::N, "N4", {0x00, 0x13, 0x3A}, true, 0x18400, 0xC000, 0xC80D, 0x7F07, {}, 0},
    {Chip::E1, Family::E, "E1", {0x97, 0x16, 0x0A}, false, 0x1C00, 0xC000, {}, {}, 0xF036, 0x04},
    {Chip::E2, Family::E, "E2", {0xA7, 0x16, 0x0A}, false, 0x1C00, 0xC000, {}, {}, 0xF036, 0x04},
    {Chip::E3, Family::E, "E3", {0xB7, 0x16, 0x0A}, false, 0x1C00, 0xC000, {}, {}, 0xF036, 0x04},
    {Chip::E4, Family::E, "E4", {0xC5, 0x12, 0x0A}, true, 0x1C00, 0xC000, 0xC80D, 0xC80C, 0xF036, 0x04},
    {Chip::Unknown, Family::E, "unknown", {0x12, 0x34, 0x56}, false, 0x1C00, 0xC000, {}, {}, {}, 0},
};

}  // namespace

const ChipProfile& profile(Chip chip) {
  for (const ChipProfile& p : kProfiles) {
    if (p.chip == chip) return p;
  }
  // The Unknown row must stay last: a chip without a row of its own is answered with it.
  return kProfiles[sizeof(kProfiles) / sizeof(kProfiles[0]) - 1];
}

std::optional<ScreenSwitch> screen_switch(Chip chip, uint8_t video_port) {
  switch (chip) {
    case Chip::N2:
    case Chip::N4:
      return std::nullopt;
    case Chip::N1:
      // With port 5 the bit works as an off switch: the screen is on while bit 0x02 of 0xFB07 is
      // clear.
      if (video_port == 5) return ScreenSwitch{0xFB07, 0x02, false};
      return ScreenSwitch{0xF037, 0x01, true};
    default:  // family E and unknown chips
      switch (video_port) {
        case 5: return ScreenSwitch{0xF507, 0x02, false};
        case 2: return ScreenSwitch{0xF004, 0x80, true};
        case 3: return ScreenSwitch{0xF030, 0x01, true};
        case 6: return ScreenSwitch{0xF005, 0x10, true};
        default: return ScreenSwitch{0xF004, 0x02, true};
      }
  }
}

std::optional<uint16_t> busy_byte(Chip chip, uint8_t function) {
  // Power raises the same busy byte on every chip, so it needs no table row.
  if (function == fn::kPower) return 0xC454;
  // Columns: family N, CHIP_E4, the other chips of family E.
  struct Row { uint8_t function; uint16_t n, e4, e; };
  static const Row kRows[] = {
      {fn::kVideoIn, 0x1123, 0xC516, 0xC556},
      {fn::kVideoOut, 0x1125, 0xC517, 0xC557},
      {fn::kTransferMode, 0x1026, 0xC518, 0xC558},
      {fn::kVideoOn, 0x118D, 0xC515, 0xC555},
  };
  for (const Row& r : kRows) {
    if (r.function != function) continue;
    if (profile(chip).family == Family::N) return r.n;
    // E4 belongs to family E, but its busy bytes lie 0x40 lower: 0xC516 against 0xC556 for video
    // in.
    return chip == Chip::E4 ? r.e4 : r.e;
  }
  return std::nullopt;
}

}  // namespace emu
