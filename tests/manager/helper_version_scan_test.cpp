// The version scan over hand-made executables (one table of the banner's edge cases) and
// over the real MacKalvoscope executable of this build.
#include "manager/helper_version_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "build_config.h"
#include "support/temp_dir.h"

namespace {

using manager::scan_version_bytes;
using manager::VersionScan;
using manager::VersionScanOutcome;
using namespace std::string_literals;  // "..."s keeps embedded NULs

// The size is passed along with the pointer, so a NUL inside the bytes does not end the input
// early.
VersionScan scan(const std::string& bytes) {
  return scan_version_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores. The bytes are a std::string, which keeps embedded NULs
// when built from an "..."s literal.
struct ScanCase {
  const char* name;
  std::string bytes;
  VersionScanOutcome outcome;
  std::string text;  // expected UTF-8 text; empty unless Found
};

// Text an executable's surroundings: bytes before and after the banner that must not matter.
const std::string kElfHead = "\x7f" "ELF\x02\x01\x01\0\0\0\0\0"s;
// The NULs in front end whatever text a row puts before this tail; the last two bytes are not
// valid UTF-8.
const std::string kTail = "\0\0GCC: (Debian) 12.2.0\0\xff\xfe"s;

// The version ends at the first NUL, line feed or comma, the build time only at a NUL or line
// feed. The search for the build marker starts after the first start marker and runs past the
// version's end: "3.3,beta\0, Build time 2026" gives "3.3 (2026)". Bytes are read as Latin-1, so
// E9 becomes a two-byte é. Some literals are split after \0 because digits that follow would join
// the escape: \02026 would read as \020 and "26". The two strings above must stay ahead of this
// table, since globals of one file are initialised in order.
const ScanCase kScanCases[] = {
    {"BannerInAnExecutable",
     kElfHead + "start kalvoscope 3.3.9.70, Build time 2026.08.26 15:40\0"s + kTail,
     VersionScanOutcome::Found, "3.3.9.70 (2026.08.26 15:40)"},
    {"BannerRunningToTheEndOfTheFile", "start kalvoscope 3.3.9.70, Build time 2026.08.26 15:40",
     VersionScanOutcome::Found, "3.3.9.70 (2026.08.26 15:40)"},
    {"MarkerFollowedByComma", "start kalvoscope , Build time 2026.08.26 15:40\0"s,
     VersionScanOutcome::EmptyVersion, ""},
    {"MarkerFollowedByNul", "start kalvoscope \0"s "3.3.9.70, Build time 2026\0"s,
     VersionScanOutcome::EmptyVersion, ""},
    {"MarkerFollowedByLineFeed", "start kalvoscope \n3.3.9.70, Build time 2026\0"s,
     VersionScanOutcome::EmptyVersion, ""},
    {"MarkerAtTheVeryEnd", kElfHead + "start kalvoscope ", VersionScanOutcome::EmptyVersion, ""},
    {"NoBuildMarker", kElfHead + "start kalvoscope 3.3.9.70\0"s + kTail,
     VersionScanOutcome::Found, "3.3.9.70"},
    {"BuildMarkerOnlyBeforeTheMarker", ", Build time 2026\0start kalvoscope 3.3\0"s,
     VersionScanOutcome::Found, "3.3"},
    {"BuildMarkerFollowedByNul", "start kalvoscope 3.3, Build time \0" "2026"s,
     VersionScanOutcome::Found, "3.3"},
    {"BuildMarkerFollowedByLineFeed", "start kalvoscope 3.3, Build time \n2026"s,
     VersionScanOutcome::Found, "3.3"},
    {"BuildMarkerAtTheVeryEnd", "start kalvoscope 3.3, Build time ", VersionScanOutcome::Found, "3.3"},
    {"BuildTimeKeepsItsCommas", "start kalvoscope 3.3, Build time Tue, 26 Aug 2026, 15:40\0,x"s,
     VersionScanOutcome::Found, "3.3 (Tue, 26 Aug 2026, 15:40)"},
    {"BuildTimeEndedByLineFeed", "start kalvoscope 3.3, Build time 2026\nmore\0"s,
     VersionScanOutcome::Found, "3.3 (2026)"},
    {"VersionEndedByNulTakesTheLaterBuildTime",
     "start kalvoscope 3.3\0other text\0, Build time 2026.08.26\0"s, VersionScanOutcome::Found,
     "3.3 (2026.08.26)"},
    {"VersionEndedByLineFeedTakesTheLaterBuildTime",
     "start kalvoscope 3.3\nlog, Build time 2026.08.26\n"s, VersionScanOutcome::Found,
     "3.3 (2026.08.26)"},
    {"VersionEndedByOtherCommaTakesTheLaterBuildTime",
     "start kalvoscope 3.3,beta\0, Build time 2026\0"s, VersionScanOutcome::Found, "3.3 (2026)"},
    {"TwoMarkersTheFirstCounts",
     "start kalvoscope 1.0, Build time A\0start kalvoscope 2.0, Build time B\0"s,
     VersionScanOutcome::Found, "1.0 (A)"},
    {"TwoMarkersTheFirstEmptyCounts", "start kalvoscope \0start kalvoscope 2.0\0"s,
     VersionScanOutcome::EmptyVersion, ""},
    {"FirstMarkerTakesTheBuildTimeAfterTheSecond",
     "start kalvoscope 1.0\0start kalvoscope 2.0, Build time B\0"s, VersionScanOutcome::Found,
     "1.0 (B)"},
    {"MarkerInsideAPartialMarker", "start start kalvoscope 4.1\0"s, VersionScanOutcome::Found,
     "4.1"},
    {"ByteE9InTheVersion", "start kalvoscope 3.\xe9\0"s, VersionScanOutcome::Found, "3.\u00e9"},
    {"HighBytesInBothParts", "start kalvoscope \x80\xff, Build time \xc3\xa9\0"s,
     VersionScanOutcome::Found, "\u0080\u00ff (\u00c3\u00a9)"},
    {"OtherControlBytesAreKept", "start kalvoscope 1\r\t2, Build time \x01\x7f\0"s,
     VersionScanOutcome::Found, "1\r\t2 (\x01\x7f)"},
    {"EmptyInput", "", VersionScanOutcome::NoMarker, ""},
    {"NoMarker", kElfHead + kTail, VersionScanOutcome::NoMarker, ""},
    {"MarkerWithoutItsBlank", "start kalvoscope", VersionScanOutcome::NoMarker, ""},
    {"MarkerInOtherCase", "Start Kalvoscope 3.3\0"s, VersionScanOutcome::NoMarker, ""},
    {"MarkerCutByNul", "start kalvo\0scope 3.3\0"s, VersionScanOutcome::NoMarker, ""},
};

class VersionScanTable : public testing::TestWithParam<ScanCase> {};

// Both checks are EXPECT, so a failing row shows its outcome and its text together. Rows without a
// version also prove that the text stays empty.
TEST_P(VersionScanTable, GivesTheOutcomeAndText) {
  const ScanCase& c = GetParam();
  const VersionScan result = scan(c.bytes);
  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.text, c.text);
}

// The lambda names each case after its row instead of its index, as in
// Banner/VersionScanTable.GivesTheOutcomeAndText/EmptyInput, so adding a row does not rename the
// others.
INSTANTIATE_TEST_SUITE_P(Banner, VersionScanTable, testing::ValuesIn(kScanCases),
                         [](const testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

// Calls the scan directly because a std::string never hands out a null pointer, not even when it
// is empty, so the helper above cannot make this input.
TEST(VersionScan, NullDataOfSizeZeroHasNoMarker) {
  const VersionScan result = scan_version_bytes(nullptr, 0);
  EXPECT_EQ(result.outcome, VersionScanOutcome::NoMarker);
  EXPECT_TRUE(result.text.empty());
}

// Neither part has a length limit; every high byte doubles in UTF-8.
TEST(VersionScan, LongPartsAreTakenWhole) {
  // The version is 1,048,576 digits; the time is 524,288 bytes of E9, which also become 1,048,576
  // bytes in UTF-8.
  const std::string version(1 << 20, '7');
  const std::string time(1 << 19, '\xe9');
  std::string expected_time;
  for (size_t i = 0; i < time.size(); ++i) expected_time += "\u00e9";
  const VersionScan result = scan("start kalvoscope " + version + ", Build time " + time + '\0');
  ASSERT_EQ(result.outcome, VersionScanOutcome::Found);
  // The 2 is for the blank and opening bracket, the 1 for the closing one: 1,048,576 + 2 +
  // 1,048,576 + 1 = 2,097,155 bytes.
  EXPECT_EQ(result.text.size(), version.size() + 2 + 2 * time.size() + 1);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of about two megabytes
  // each.
  EXPECT_TRUE(result.text == version + " (" + expected_time + ")");
}

// The executable this build made: its banner gives the version and build time of the build
// settings.
TEST(VersionScan, RealServiceExecutableGivesTheBuildSettings) {
  const std::string binary = testing_support::read_file(KALVO_SERVICE_BINARY);
  // Stops at an empty or tiny read and names the path, so that a bad file is not reported as a
  // missing banner.
  ASSERT_GT(binary.size(), 4096u) << KALVO_SERVICE_BINARY;
  const VersionScan result = scan(binary);
  ASSERT_EQ(result.outcome, VersionScanOutcome::Found);
  EXPECT_EQ(result.text, std::string(KALVO_VERSION) + " (" + KALVO_BUILD_TIME + ")");
  // The comparison above would take the settings as they are, so these two lines make sure that
  // neither is empty.
  EXPECT_FALSE(std::string(KALVO_VERSION).empty());
  EXPECT_FALSE(std::string(KALVO_BUILD_TIME).empty());
}

}  // namespace
