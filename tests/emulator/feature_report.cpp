/*
 * Recognises which control requests carry an adapter report and turns the 8-byte payload into a
 * Command. classify_report_request accepts a transfer only when direction, request code,
 * interface, report ID and length all agree; payload_offset() on its result then tells where the
 * bytes for parse_command begin. Both work only on their arguments.
 */
#include "feature_report.h"

namespace emu {

namespace {
constexpr uint8_t kHostToInterface = 0x21;  // host to device, class, interface
constexpr uint8_t kInterfaceToHost = 0xA1;  // device to host, class, interface
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kGetReport = 0x01;
constexpr uint16_t kFeatureReport = 0x0300;  // report type 3 in the high byte, ID below
}  // namespace

std::optional<ReportRequest> classify_report_request(const ControlSetup& s) {
  ReportDirection dir;
  if (s.request_type == kHostToInterface && s.request == kSetReport) {
    dir = ReportDirection::Set;
  } else if (s.request_type == kInterfaceToHost && s.request == kGetReport) {
    dir = ReportDirection::Get;
  } else {
    return std::nullopt;
  }
  if (s.index != 0) return std::nullopt;  // the reports belong to interface 0
  if (s.value == kFeatureReport && s.length == 8) return ReportRequest{dir, 8};
  // ID 1 sits in the low byte of the value (0x0301) and takes up one byte of the report, hence 9
  // instead of 8.
  if (s.value == (kFeatureReport | 1) && s.length == 9) return ReportRequest{dir, 9};
  return std::nullopt;
}

Command parse_command(std::span<const uint8_t, 8> p) {
  Command c;
  c.code = p[0];
  // High byte first: 0xDF, 0xFD gives 0xDFFD.
  const uint32_t addr16 = uint32_t(p[1]) << 8 | p[2];
  switch (p[0]) {
    case 0xB5:
      c.kind = CommandKind::XdataRead;
      c.address = addr16;
      c.length = 4;
      break;
    case 0xB6:
      c.kind = CommandKind::XdataWrite;
      c.address = addr16;
      c.length = 1;
      c.bytes[0] = p[3];
      break;
    case 0x11: case 0x12: case 0x13: case 0x14: case 0x15:
      c.kind = CommandKind::XdataWrite;
      c.address = addr16;
      // The code itself carries the count: 0x13 writes p[3] to p[5], and 0x15 ends at p[7], the
      // last payload byte.
      c.length = p[0] - 0x10;
      for (int i = 0; i < c.length; ++i) c.bytes[i] = p[3 + i];
      break;
    case 0xC5:
      c.kind = CommandKind::SfrRead;
      c.address = p[1];
      c.length = 1;
      break;
    case 0xC6:
      c.kind = CommandKind::SfrWrite;
      c.address = p[1];
      c.length = 1;
      c.bytes[0] = p[2];
      break;
    case 0xF5:
      c.kind = CommandKind::FlashRead;
      c.address = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      c.length = 8;
      break;
    case 0xF4:
      c.kind = CommandKind::FlashAccess;
      break;
    case 0xA6:
      c.kind = CommandKind::DeviceFunction;
      c.function = p[1];
      for (int i = 0; i < 6; ++i) c.bytes[i] = p[2 + i];
      break;
    // The kind stays Unknown with address and length zero, but the code is kept.
    default:
      break;
  }
  return c;
}

}  // namespace emu
