// What tells the display controller chips apart, seen from the wire: their identification
// bytes, where they keep the EDID and the flash records, which busy byte each device
// function raises, and which register bits switch the screen and set the colour range.
// These tables are the emulator's own; they share nothing with the driver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace emu {

enum class Chip { N1, N2, N4, E1, E2, E3, E4, Unknown };
enum class Family { N, E };

struct ChipProfile {
  Chip chip;
  Family family;  // an unknown chip answers like family E
  const char* name;
  std::array<uint8_t, 3> id_bytes;  // b0, b1, b2 as the chip holds them
  bool jpeg;                        // decodes JPEG packages
  uint32_t custom_record;           // flash address of the custom-timing record
  uint16_t edid_base;               // XDATA address of the EDID base block
  std::optional<uint16_t> config_byte;  // configuration byte; its check byte follows it
  std::optional<uint16_t> heartbeat;    // heartbeat register
  std::optional<uint16_t> colour_range; // register of the limited-range YUV bit
  uint8_t colour_range_mask;
};

const ChipProfile& profile(Chip chip);

// One register bit that switches the screen output. `on_when_set`: the screen is on while
// the bit is 1 (otherwise while it is 0).
struct ScreenSwitch {
  uint16_t address;
  uint8_t mask;
  bool on_when_set;
};

// The screen switch of a chip with the given video port code; none for chips that have no
// switch (their screen is always on).
std::optional<ScreenSwitch> screen_switch(Chip chip, uint8_t video_port);

// The busy byte that device function `function` (command 0xA6) raises; none for functions
// without one (start of transfer, unknown functions).
std::optional<uint16_t> busy_byte(Chip chip, uint8_t function);

// Device function numbers of command 0xA6.
namespace fn {
constexpr uint8_t kVideoIn = 0x01;
constexpr uint8_t kVideoOut = 0x02;
constexpr uint8_t kTransferMode = 0x03;
constexpr uint8_t kStartTransfer = 0x04;
constexpr uint8_t kVideoOn = 0x05;
constexpr uint8_t kPower = 0x07;
}  // namespace fn

// Registers every chip has at the same place.
namespace reg {
constexpr uint16_t kSdramType = 0x30;
constexpr uint16_t kVideoPort = 0x31;
constexpr uint16_t kStatus = 0x32;          // bit 0 monitor, bits 1-2 rotation, bit 6 1080p
constexpr uint16_t kEdidFilter = 0x7F0A;    // and its check byte at 0x7F0B
constexpr uint16_t kTimingUpload = 0x7F0C;  // 22-byte timing record for output code 0
constexpr uint16_t kCloneCode = 0xDFFC;
constexpr uint16_t kCloneRegister = 0xDFFD;
}  // namespace reg

}  // namespace emu
