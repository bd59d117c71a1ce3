// The service's start-up and loop decisions as plain functions.
#include <gtest/gtest.h>

#include "kalvoscope_main.h"

namespace {

// One row of the CPU table: the inputs of cpu_report_line and the exact line it must return.
struct CpuCase {
  const char* name;
  const char* machine;
  const char* brand;  // null: the brand string cannot be read
  const char* line;   // "" : nothing is logged
};

// Rows that hold two keywords fix the order of the checks: "Apple M1 Pro Max" must give Max, so
// Max is matched before Pro, and "M2 M1 Pro" must give M1 Pro, so M1 is matched before M2. The
// Intel and unknown-machine rows pass a null brand because the machine alone decides their line.
TEST(CpuReport, MachineAndBrandDecideTheLine) {
  const CpuCase cases[] = {
      {"intel", "x86_64", nullptr, "x86_64 architecture"},
      {"m1 max", "arm64", "Apple M1 Max", "Architecture Apple M1 Max"},
      {"m1 pro", "arm64", "Apple M1 Pro", "Architecture Apple M1 Pro"},
      {"m1 ultra", "arm64", "Apple M1 Ultra", "Architecture Apple M1 Ultra"},
      {"m1 plain", "arm64", "Apple M1", "Architecture Apple M1"},
      {"max wins over pro", "arm64", "Apple M1 Pro Max", "Architecture Apple M1 Max"},
      {"m2 max", "arm64", "Apple M2 Max", "Architecture Apple M2 Max"},
      {"m2 pro", "arm64", "Apple M2 Pro", "Architecture Apple M2 Pro"},
      {"m2 ultra", "arm64", "Apple M2 Ultra", "Architecture Apple M2 Ultra"},
      {"m2 plain", "arm64", "Apple M2", "Architecture Apple M2"},
      {"m1 named before m2", "arm64", "M2 M1 Pro", "Architecture Apple M1 Pro"},
      {"m3 takes the brand", "arm64", "Apple M3 Pro", "Architecture Apple Apple M3 Pro"},
      {"m4 takes the brand", "arm64", "Apple M4", "Architecture Apple Apple M4"},
      {"other arm", "arm64", "Virtual CPU", "Architecture Virtual CPU"},
      {"brand unreadable", "arm64", nullptr, ""},
      {"unknown machine", "ppc", nullptr, "unknown structure: ppc"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(cpu_report_line(c.machine, c.brand), c.line) << c.name;
}

TEST(LogPath, FolderAndFileName) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 126 and 0 must come out as 2026 and 01.
  // The one-digit day and time fields check the zero padding.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;  // January
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(log_folder_path("/Users/ann"), "/Users/ann/Documents/dirideduzevi/");
  EXPECT_EQ(log_file_path("/Users/ann", t), "/Users/ann/Documents/dirideduzevi/kalvoscope_20260105_070309.log");
}

TEST(LogPath, AHomeTooLongForThePathBufferIsRefused) {
  std::tm t{};
  t.tm_year = 126;
  // A zeroed std::tm has day 0, which is no calendar day, so the day is set.
  t.tm_mday = 1;
  // The folder and file name add 54 characters to the home folder; 255 is the most that fits.
  const std::string fits(255 - 54, 'h');
  EXPECT_EQ(log_file_path(fits, t).size(), 255u);
  // With 202 characters of home the path would need 256, and the result is an empty string, not a
  // shortened path.
  EXPECT_EQ(log_file_path(fits + "h", t), "");
  EXPECT_EQ(log_folder_path(std::string(300, 'h')), "");
}

// Times are ms; the error flag and time are what the handler last stored.
struct Step {
  const char* name;
  bool error_flag;
  uint32_t error_time;
  uint32_t now;
  RecoveryDecision::Kind kind;
  bool start_recovery;
  bool clear_error;
  // As the scenarios use it: 0 is normal work, 1 is capture stopped and waiting, 2 is the
  // probation after work resumed.
  int32_t phase_after;
};

// Feeds the steps in order to one state, which screen_error_recovery updates, so a step depends on
// those before it and one failure can cause later ones. The state is a by-value copy, so scenarios
// that share a starting state don't affect each other.
void run(const char* scenario, const std::vector<Step>& steps, RecoveryState state = {}) {
  for (const auto& s : steps) {
    const RecoveryDecision d = screen_error_recovery(state, s.error_flag, s.error_time, s.now);
    EXPECT_EQ(d.kind, s.kind) << scenario << ": " << s.name;
    EXPECT_EQ(d.start_recovery, s.start_recovery) << scenario << ": " << s.name;
    EXPECT_EQ(d.clear_error, s.clear_error) << scenario << ": " << s.name;
    EXPECT_EQ(state.phase, s.phase_after) << scenario << ": " << s.name;
  }
}

constexpr auto kDetect = RecoveryDecision::kDetect;
constexpr auto kSkip = RecoveryDecision::kSkipDetect;
constexpr auto kFatal = RecoveryDecision::kFatal;

// The second report at 11000 moves the end of the wait from 11500 to 12500, and the comparison is
// strict, so work resumes at 12501. The report at 13001 falls 500 ms into the 1000 ms probation
// and is fatal.
TEST(ScreenErrorRecovery, TwoErrorsOneSecondApartThenAThirdSoonAfter) {
  run("third error 500 ms after work resumed ends the service",
      {
          {"first report stops capture", true, 10'000, 10'050, kSkip, true, false, 1},
          {"waiting", true, 10'000, 10'900, kSkip, false, false, 1},
          {"second report moves the wait", true, 11'000, 11'200, kSkip, false, false, 1},
          {"1500 ms after the first is not enough", true, 11'000, 12'000, kSkip, false, false, 1},
          {"exactly 1500 ms after the latest still waits", true, 11'000, 12'500, kSkip, false, false, 1},
          {"work resumes", true, 11'000, 12'501, kDetect, false, true, 2},
          {"a new report 500 ms later", true, 13'001, 13'001, kFatal, false, false, 2},
      });
}

// Work resumes at 11600, so 12600 is still probation and 12601 returns the phase to 0. That return
// is why the report at 13100 starts a recovery instead of being fatal.
TEST(ScreenErrorRecovery, AThirdErrorAfterTheProbationStartsANewRecovery) {
  run("third error 1500 ms after work resumed",
      {
          {"report", true, 10'000, 10'100, kSkip, true, false, 1},
          {"work resumes", true, 10'000, 11'600, kDetect, false, true, 2},
          {"probation, exactly 1000 ms", false, 10'000, 12'600, kDetect, false, false, 2},
          {"probation over", false, 10'000, 12'601, kDetect, false, false, 0},
          {"new report 1500 ms after resuming", true, 13'100, 13'100, kSkip, true, false, 1},
      });
}

TEST(ScreenErrorRecovery, ComparisonsAreUnsignedAcrossTheClockWrap) {
  run("wrap",
      {
          {"report just before the wrap", true, 0xFFFFFF00u, 0xFFFFFF10u, kSkip, true, false, 1},
          // error_time + 1500 wraps to 0x4DC: a time after the wrap but before that waits.
          {"still waiting after the wrap", true, 0xFFFFFF00u, 0x00000100u, kSkip, false, false, 1},
          {"resumes", true, 0xFFFFFF00u, 0x000004DDu, kDetect, false, true, 2},
      });
}

// The 32-bit millisecond clock wraps every 49.7 days; every wait is measured from the
// stored time, so it lasts as long across the wrap as anywhere else.
TEST(ScreenErrorRecovery, WaitsAndProbationLastTheSameAcrossTheWrap) {
  const RecoveryState in_recovery{1, 0};
  // The wait ends at 0xFFFFFFDC, before the wrap, but the next check reads 0x50. Testing whether
  // now is greater than that end would fail here; the elapsed time, now minus error_time in
  // unsigned arithmetic, gives 1616.
  run("error 1536 ms before the wrap, no check in its last 34 ms before the wrap",
      {
          {"1280 ms after the report", true, 0xFFFFFA00u, 0xFFFFFF00u, kSkip, false, false, 1},
          // 1616 ms after the report, past the wrap: not 49 days more.
          {"resumes after the wrap", true, 0xFFFFFA00u, 0x00000050u, kDetect, false, true, 2},
      },
      in_recovery);
  // Here the end of the wait itself wraps, to 0x4DC. The first check, 0xFFFFFF10, is numerically
  // above that, so a direct comparison would resume after only 16 ms.
  run("error 256 ms before the wrap",
      {
          {"16 ms after the report", true, 0xFFFFFF00u, 0xFFFFFF10u, kSkip, false, false, 1},
          {"512 ms after", true, 0xFFFFFF00u, 0x00000100u, kSkip, false, false, 1},
          {"exactly 1500 ms after", true, 0xFFFFFF00u, 0x000004DCu, kSkip, false, false, 1},
          {"1501 ms after", true, 0xFFFFFF00u, 0x000004DDu, kDetect, false, true, 2},
      },
      in_recovery);
  // At 0x5DD the first report is 2013 ms old but the second only 733 ms, so the wait goes on until
  // 0x8DD, 1501 ms after the second.
  run("a second report after the wrap moves the wait",
      {
          {"first report before the wrap", true, 0xFFFFFE00u, 0xFFFFFF00u, kSkip, false, false, 1},
          {"second report after it", true, 0x00000300u, 0x00000400u, kSkip, false, false, 1},
          {"1500 ms after the first only", true, 0x00000300u, 0x000005DDu, kSkip, false, false, 1},
          {"1501 ms after the second", true, 0x00000300u, 0x000008DDu, kDetect, false, true, 2},
      },
      in_recovery);
  // The second value of the state is the time the probation began. Its 1000 ms end at 0xFFFFFFE8,
  // just before the wrap, so the check at 0x100 must still see it as over.
  run("probation that starts 1024 ms before the wrap",
      {
          {"768 ms into it", false, 0, 0xFFFFFF00u, kDetect, false, false, 2},
          {"1280 ms into it, past the wrap: normal again", false, 0, 0x00000100u, kDetect, false, false, 0},
          {"a later report starts a new recovery", true, 0x00000200u, 0x00000200u, kSkip, true, false, 1},
      },
      RecoveryState{2, 0xFFFFFC00u});
  // This probation ends after the wrap, at 0x2E8, so it must hold at 0xFFFFFF80 although that
  // number is larger, and a report at 0x8 still falls inside it.
  run("probation that starts 256 ms before the wrap",
      {
          {"128 ms into it", false, 0, 0xFFFFFF80u, kDetect, false, false, 2},
          {"a report 200 ms into it is fatal", true, 0x00000008u, 0x00000008u, kFatal, false, false, 2},
      },
      RecoveryState{2, 0xFFFFFF00u});
}

// At 5000 the zero error time is more than 1500 ms old, yet without the flag nothing is cleared
// and the phase stays 0.
TEST(ScreenErrorRecovery, NoErrorNoEffect) {
  run("quiet", {{"no report", false, 0, 5'000, kDetect, false, false, 0}});
}

}  // namespace
