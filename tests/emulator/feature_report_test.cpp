// The adapter's reading of control requests and report payloads, on plain bytes.
#include "feature_report.h"

#include <gtest/gtest.h>
#include "table_rows.h"

namespace emu {
namespace {

using emu_test::PrintTo;

// One control request and the expected verdict. When is_report is false, direction and form are
// only filler, since the test returns before comparing them.
struct SetupRow {
  const char* name;
  ControlSetup setup;
  bool is_report;
  ReportDirection direction;
  int form;
};

class ClassifyReportRequest : public ::testing::TestWithParam<SetupRow> {};

TEST_P(ClassifyReportRequest, TellsReportsFromOtherRequests) {
  const SetupRow& row = GetParam();
  auto r = classify_report_request(row.setup);
  // ASSERT rather than EXPECT: if a request is wrongly accepted, the test stops here instead of
  // comparing the result with the row's filler values.
  ASSERT_EQ(r.has_value(), row.is_report);
  if (!r) return;
  EXPECT_EQ(r->direction, row.direction);
  EXPECT_EQ(r->form, row.form);
  EXPECT_EQ(r->payload_offset(), row.form == 9 ? 1 : 0);
}

// The accepted rows cover both directions in both forms. The rejected ones, apart from the final
// descriptor request, each change a single field of an accepted row, so a failure points at one
// check: OtherInterface, for example, is Set8 with index 3.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClassifyReportRequest,
    ::testing::Values(
        SetupRow{"Set8", {0x21, 0x09, 0x0300, 0, 8}, true, ReportDirection::Set, 8},
        SetupRow{"Get8", {0xA1, 0x01, 0x0300, 0, 8}, true, ReportDirection::Get, 8},
        SetupRow{"Set9", {0x21, 0x09, 0x0301, 0, 9}, true, ReportDirection::Set, 9},
        SetupRow{"Get9", {0xA1, 0x01, 0x0301, 0, 9}, true, ReportDirection::Get, 9},
        SetupRow{"ReportIdOneWithEightBytes", {0x21, 0x09, 0x0301, 0, 8}, false, {}, 0},
        SetupRow{"ReportIdZeroWithNineBytes", {0xA1, 0x01, 0x0300, 0, 9}, false, {}, 0},
        SetupRow{"InputReportType", {0x21, 0x09, 0x0100, 0, 8}, false, {}, 0},
        SetupRow{"OtherInterface", {0x21, 0x09, 0x0300, 3, 8}, false, {}, 0},
        SetupRow{"SetReportAsDeviceRequest", {0x20, 0x09, 0x0300, 0, 8}, false, {}, 0},
        SetupRow{"GetReportWithSetRequestCode", {0xA1, 0x09, 0x0300, 0, 8}, false, {}, 0},
        SetupRow{"StandardGetDescriptor", {0x80, 0x06, 0x0100, 0, 18}, false, {}, 0}),
    emu_test::RowName());

// One payload and the fields expected from it. Payload and bytes may be listed short, as aggregate
// initialisation fills the rest with zeros. The expected code has no field of its own because it
// is payload[0].
struct CommandRow {
  const char* name;
  std::array<uint8_t, 8> payload;
  CommandKind kind;
  uint32_t address;
  int length;
  std::array<uint8_t, 6> bytes;
  uint8_t function;
};

class ParseCommand : public ::testing::TestWithParam<CommandRow> {};

// All fields are compared for each row, including those that the command does not use, so a case
// that fills in too much fails as well. A device function, for instance, must leave address and
// length at 0.
TEST_P(ParseCommand, ReadsTheCommandFields) {
  const CommandRow& row = GetParam();
  Command c = parse_command(std::span<const uint8_t, 8>(row.payload));
  EXPECT_EQ(c.kind, row.kind);
  EXPECT_EQ(c.code, row.payload[0]);
  EXPECT_EQ(c.address, row.address);
  EXPECT_EQ(c.length, row.length);
  EXPECT_EQ(c.bytes, row.bytes);
  EXPECT_EQ(c.function, row.function);
}

// FlashRead24Bit checks the three-byte address: 0x01 << 16 | 0x84 << 8 | 0x00 is 0x18400. 0x16
// lies just past the last multi-byte write code; its row expects address 0, so the 0x12, 0x34 that
// follow must not end up in the result of an unknown command.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseCommand,
    ::testing::Values(
        CommandRow{"XdataRead", {0xB5, 0xFF, 0x00}, CommandKind::XdataRead, 0xFF00, 4, {}, 0},
        CommandRow{"XdataWriteOne", {0xB6, 0xDF, 0xFD, 0x02}, CommandKind::XdataWrite, 0xDFFD, 1, {0x02}, 0},
        // The last step of a 22-byte timing upload: two bytes, three zero.
        CommandRow{"XdataWriteTwoOfFive", {0x12, 0x7F, 0x20, 0xAA, 0xBB, 0, 0, 0}, CommandKind::XdataWrite,
                   0x7F20, 2, {0xAA, 0xBB}, 0},
        CommandRow{"XdataWriteFive", {0x15, 0x7F, 0x0C, 1, 2, 3, 4, 5}, CommandKind::XdataWrite, 0x7F0C, 5,
                   {1, 2, 3, 4, 5}, 0},
        CommandRow{"SfrRead", {0xC5, 0xA0}, CommandKind::SfrRead, 0xA0, 1, {}, 0},
        CommandRow{"SfrWrite", {0xC6, 0xC7, 0xD1}, CommandKind::SfrWrite, 0xC7, 1, {0xD1}, 0},
        CommandRow{"FlashRead24Bit", {0xF5, 0x01, 0x84, 0x00}, CommandKind::FlashRead, 0x18400, 8, {}, 0},
        CommandRow{"FlashAccess", {0xF4}, CommandKind::FlashAccess, 0, 0, {}, 0},
        CommandRow{"VideoIn", {0xA6, 0x01, 0x07, 0x80, 0x04, 0x38, 0x22, 0x00}, CommandKind::DeviceFunction, 0,
                   0, {0x07, 0x80, 0x04, 0x38, 0x22, 0x00}, 0x01},
        CommandRow{"PowerOn", {0xA6, 0x07, 0x01, 0x02}, CommandKind::DeviceFunction, 0, 0, {0x01, 0x02}, 0x07},
        CommandRow{"WriteOfSixBytesIsUnknown", {0x16, 0x12, 0x34}, CommandKind::Unknown, 0, 0, {}, 0},
        CommandRow{"Zero", {}, CommandKind::Unknown, 0, 0, {}, 0}),
    emu_test::RowName());

}  // namespace
}  // namespace emu
