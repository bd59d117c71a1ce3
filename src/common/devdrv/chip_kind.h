// The adapter's display controller chip. Registers, flash records, EDID addresses and
// JPEG support are chosen by kind or by family. The codes only need to be distinct and
// non-zero; the family is the high nibble so that a family test is one mask.
#pragma once

#include <cstdint>

enum ChipKind : int32_t {
  CHIP_UNKNOWN = 0,
  CHIP_E1 = 0x01,
  CHIP_E2 = 0x02,
  CHIP_E3 = 0x03,
  CHIP_E4 = 0x04,
  CHIP_N1 = 0x11,
  CHIP_N2 = 0x12,
  CHIP_N3 = 0x13,  // names a USB product id only; never the result of identification
  CHIP_N4 = 0x14,
};

inline bool chip_is_family_e(int32_t kind) { return kind >= CHIP_E1 && kind <= CHIP_E4; }
inline bool chip_is_family_n(int32_t kind) { return kind >= CHIP_N1 && kind <= CHIP_N4; }
