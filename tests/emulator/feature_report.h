// The adapter's side of its register protocol: HID feature reports on the control pipe.
// A request is a SET_REPORT whose 8-byte payload begins with a command byte; a read is
// answered by the GET_REPORT that follows it. In the 9-byte form the report begins with
// report ID 1 and the payload follows it. Pure functions, tested on plain bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace emu {

struct ControlSetup {
  uint8_t request_type = 0;  // bmRequestType
  uint8_t request = 0;       // bRequest
  uint16_t value = 0;        // wValue
  uint16_t index = 0;        // wIndex
  uint16_t length = 0;       // wLength
};

enum class ReportDirection { Set, Get };

struct ReportRequest {
  ReportDirection direction;
  int form;  // 8 or 9: the report's length
  // Where the 8-byte payload starts inside the report.
  int payload_offset() const { return form == 9 ? 1 : 0; }
};

// The feature-report transfer that a control request is, or none when it is anything else
// (another class request, a wrong report ID or type, a length that does not fit the form).
std::optional<ReportRequest> classify_report_request(const ControlSetup& setup);

enum class CommandKind {
  XdataRead,       // 0xB5: four bytes at a 16-bit address
  XdataWrite,      // 0xB6 (one byte) or 0x11-0x15 (one to five bytes)
  SfrRead,         // 0xC5
  SfrWrite,        // 0xC6
  FlashRead,       // 0xF5: eight bytes at a 24-bit address
  FlashAccess,     // 0xF4: makes the flash readable on chips that need it
  DeviceFunction,  // 0xA6
  Unknown,
};

struct Command {
  CommandKind kind = CommandKind::Unknown;
  uint8_t code = 0;      // payload byte 0
  uint32_t address = 0;  // XDATA 16-bit, SFR register number, flash 24-bit
  int length = 0;        // bytes that a write carries (XDATA, SFR) or that a read returns
  std::array<uint8_t, 6> bytes{};  // the written bytes, or a device function's arguments
  uint8_t function = 0;            // device function number
  bool is_read() const {
    return kind == CommandKind::XdataRead || kind == CommandKind::SfrRead ||
           kind == CommandKind::FlashRead;
  }
};

Command parse_command(std::span<const uint8_t, 8> payload);

}  // namespace emu
