// Stopping a capture or clearing its handler while frames arrive at full rate: once the
// call returns, no call of the old handler is running or starts, so the capture thread
// it points to may be deleted at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/condition_wait.h"
#include "platform/sck_fixtures.h"
#include "screencapture/fake_capture_thread.h"
#include "screencapture/sck_multi_single.h"
#include "simmac/simmac.h"

using testing_support::FakeCaptureThread;
using testing_support::wait_until;

namespace {

enum class Ending { kStop, kStopAll, kClear, kReplace, kErrorThenClear };

struct EndingRow {
  const char* name;
  Ending ending;
};

void PrintTo(const EndingRow& row, std::ostream* out) { *out << row.name; }

class SckStopRace : public ::testing::TestWithParam<EndingRow> {
 protected:
  void SetUp() override { simmac::reset_to_default(); }
};

void end_capture(Ending ending, uint32_t id) {
  switch (ending) {
    case Ending::kStop: stopMultiDisplayCapture(id); break;
    case Ending::kStopAll: stopAllMultiDisplayCaptures(); break;
    case Ending::kClear: clearDisplayFrameHandler(id); break;
    case Ending::kReplace:
      startMultiDisplayCapture(id, 0, 0);
      isDisplayCapturing(id);  // returns once the replacement has run
      break;
    case Ending::kErrorThenClear:
      simmac::stop_capture_streams_with_error(id, -3821);
      clearDisplayFrameHandler(id);
      break;
  }
}

TEST_P(SckStopRace, NoCallOfTheOldHandlerAfterTheCallReturns) {
  simmac::set_cursor_position(-5000, -5000);
  const uint32_t id = testing_support::add_animated_display(160, 100);
  // Every iteration's capture thread is deleted right after the call returns: a late call
  // would touch freed memory (caught by the sanitizers) and is counted by the survivor
  // check below as well.
  std::vector<std::unique_ptr<FakeCaptureThread>> retired;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto thread = std::make_unique<FakeCaptureThread>();
    startMultiDisplayCapture(id, 0, 0);
    setDisplayFrameHandler(id, thread.get());
    ASSERT_TRUE(thread->wait_for_frames(3));
    end_capture(GetParam().ending, id);
    thread->retire();
    EXPECT_EQ(thread->late_calls(), 0);
    if (round % 2 == 0) {
      thread.reset();  // deleted at once, as the capture thread's owner does
    } else {
      retired.push_back(std::move(thread));
    }
  }
  // Let frames keep coming for a while on another display, then look for late calls on the
  // threads kept alive.
  const uint32_t clock = testing_support::add_animated_display(32, 32);
  FakeCaptureThread clock_thread;
  startMultiDisplayCapture(clock, 0, 0);
  setDisplayFrameHandler(clock, &clock_thread);
  ASSERT_TRUE(clock_thread.wait_for_frames(10));
  for (const auto& thread : retired) EXPECT_EQ(thread->late_calls(), 0);
  stopAllMultiDisplayCaptures();
}

INSTANTIATE_TEST_SUITE_P(Endings, SckStopRace,
                         ::testing::Values(EndingRow{"StopMultiDisplayCapture", Ending::kStop},
                                           EndingRow{"StopAllMultiDisplayCaptures", Ending::kStopAll},
                                           EndingRow{"ClearDisplayFrameHandler", Ending::kClear},
                                           EndingRow{"StartAgain", Ending::kReplace},
                                           EndingRow{"ErrorThenClear", Ending::kErrorThenClear}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
