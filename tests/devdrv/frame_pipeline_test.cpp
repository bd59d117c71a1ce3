// The adapter's frame pipeline end to end: frames handed to a running adapter's
// OnFrameUpdate, packages built into its queue, sent by its real adapter thread through the
// real libusb, and decoded by the emulated adapter into its monitor's picture.
//
// Oracles from outside the pipeline: for block packages, the full-range UYVY formula per
// pixel pair followed by the emulator's inverse of it (exact: the format loses nothing but
// the 4:2:2 chroma); for JPEG packages, the PSNR against the frame and the decoding of a
// plain libjpeg encode of the expected output picture with the same settings (exact: the
// same encoder and decoder on the same pixels give the same pixels). Expected rectangles
// come from the mapping rules of the packages (x on 4, y on 2, output pixels).
//
// The test's thread plays the main thread (StartDisplay) and the capture thread
// (OnFrameUpdate), one at a time as the frame path requires.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/devdrv/change_tracking.h"
#include "jpeg_test_support.h"
#include "os_adapter/os_adapter.h"
#include "os_adapter/zt_log.h"
#include "queue_fixture.h"
#include "uyvy_test_model.h"

namespace pipeline_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Pixels = std::vector<uint8_t>;  // B, G, R, A, rows packed
using Steps = std::vector<std::string>;

constexpr int kRefresh = 6000;

// ---- pictures --------------------------------------------------------------------------

Pixels Rotated180(const Pixels& p) {
  Pixels out(p.size());
  const size_t n = p.size() / 4;
  for (size_t i = 0; i < n; ++i) std::memcpy(&out[(n - 1 - i) * 4], &p[i * 4], 4);
  return out;
}

// The picture a monitor shows for `picture` sent as block packages: UYVY per pixel pair by
// the full-range formula, decoded by the emulator's inverse of it.
Pixels ShownAsBlocks(const Pixels& picture, int width, int height) {
  Pixels out(picture.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x + 1 < width; x += 2) {
      const uint8_t* left = &picture[(static_cast<size_t>(y) * width + x) * 4];
      const uint8_t* right = left + 4;
      uint8_t u = 0, v = 0;
      uyvy_test::model_uv(uyvy_test::Formula::kVector, left, right, &u, &v);
      for (int k = 0; k < 2; ++k) {
        const uint8_t luma = uyvy_test::model_y(uyvy_test::Formula::kVector, k == 0 ? left : right);
        const auto bgr = emu::yuv_to_bgr(luma, u, v);
        uint8_t* o = &out[(static_cast<size_t>(y) * width + x + k) * 4];
        o[0] = bgr[0], o[1] = bgr[1], o[2] = bgr[2], o[3] = 0xFF;
      }
    }
  }
  return out;
}

// The picture a monitor shows for `picture` (height rows) sent as a whole-output JPEG:
// the picture with zero rows up to a multiple of 8, encoded by plain libjpeg with the
// adapter's settings, decoded, cut back to `height` rows.
Pixels ShownAsJpeg(const Pixels& picture, int width, int height, int quality) {
  const int rows8 = (height + 7) / 8 * 8;
  Pixels padded(picture);
  padded.resize(static_cast<size_t>(width) * rows8 * 4, 0);
  const auto jpeg = jpeg_test::reference_encode(padded.data(), width, 0, rows8, quality, width % 16 == 0);
  const auto decoded = jpeg_test::decode(jpeg.data(), jpeg.size());
  if (!decoded.ok) return {};
  Pixels out(decoded.bgra.begin(), decoded.bgra.begin() + static_cast<long>(width) * height * 4);
  return out;
}

// "" when the monitor shows `expected` in B, G and R (alpha is not shown), else where not.
std::string Mismatch(const emu::Picture& shown, const Pixels& expected, int width, int height) {
  if (shown.width != width || shown.height != height)
    return "monitor picture is " + std::to_string(shown.width) + " x " + std::to_string(shown.height);
  if (expected.size() != static_cast<size_t>(width) * height * 4) return "no expected picture";
  int bad = 0, first_x = -1, first_y = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* a = shown.pixel(x, y);
      const uint8_t* b = &expected[(static_cast<size_t>(y) * width + x) * 4];
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
        if (bad++ == 0) first_x = x, first_y = y;
      }
    }
  }
  if (bad == 0) return "";
  const uint8_t* a = shown.pixel(first_x, first_y);
  const uint8_t* b = &expected[(static_cast<size_t>(first_y) * width + first_x) * 4];
  std::ostringstream s;
  s << bad << " pixels differ, first at (" << first_x << ", " << first_y << "): shown " << int(a[0]) << ","
    << int(a[1]) << "," << int(a[2]) << " expected " << int(b[0]) << "," << int(b[1]) << "," << int(b[2]);
  return s.str();
}

double Psnr(const emu::Picture& shown, const Pixels& picture) {
  return jpeg_test::psnr_bgr(shown.bgra.data(), picture.data(), shown.width, shown.height);
}

void SetPixel(Pixels& p, int width, int x, int y, uint8_t b, uint8_t g, uint8_t r) {
  uint8_t* q = &p[(static_cast<size_t>(y) * width + x) * 4];
  q[0] = b, q[1] = g, q[2] = r, q[3] = 0xFF;
}

emu::Rect Whole(int w, int h) { return emu::Rect{0, 0, w, h}; }

std::string Describe(const std::vector<emu::BulkRecord>& packages) {
  std::ostringstream s;
  for (const auto& p : packages)
    s << emu::to_string(p.kind) << " (" << p.rect.x << "," << p.rect.y << " " << p.rect.w << "x" << p.rect.h << ")"
      << (p.error.empty() ? "" : " " + p.error) << "; ";
  return s.str();
}

// A 16:9 monitor (preferred 1920 x 1080) that also offers 1280 x 720.
const std::vector<emu::DetailedTiming> kWideMonitor = {queue_test::Timing(1920, 1080),
                                                       queue_test::Timing(1280, 720)};
// A 16:10 monitor (preferred 1680 x 1050) that also offers 1920 x 1080.
const std::vector<emu::DetailedTiming> kTallMonitor = {queue_test::Timing(1680, 1050),
                                                       queue_test::Timing(1920, 1080)};

emu::AdapterConfig Adapter(emu::Chip chip, std::optional<uint8_t> encoder_config, int rotation = 0,
                           const std::vector<emu::DetailedTiming>& monitor = kWideMonitor) {
  emu::AdapterConfig config;
  config.chip = chip;
  config.config_byte = encoder_config;
  config.rotation = rotation;
  config.edid = queue_test::MonitorEdid(monitor);
  return config;
}

// ---- fixture ---------------------------------------------------------------------------

class FramePipeline : public queue_test::QueueFixture {
 protected:
  void Run(const emu::AdapterConfig& config, int width, int height) {
    ASSERT_NO_FATAL_FAILURE(RunThread(config));
    ASSERT_NO_FATAL_FAILURE(StartStreaming(width, height, kRefresh));
  }

  // Hands a frame (or, null, an idle tick) to the pipeline; while the next slot is still
  // being sent (-2, nothing changed) it offers it again, as the capture side does, until
  // `until` (by default 10 s from now), and then gives the last answer.
  int Offer(const Pixels* frame, int width, int height, std::optional<Clock::time_point> until = std::nullopt) {
    const auto deadline = until.value_or(Clock::now() + 10s);
    for (;;) {
      const int rc = device_->OnFrameUpdate(frame ? frame->data() : nullptr, width, height, kRefresh);
      if (rc != -2 || Clock::now() >= deadline) return rc;
      std::this_thread::sleep_for(1ms);
    }
  }
  int Offer(const Pixels& frame, int width, int height) { return Offer(&frame, width, height); }
  int Idle() { return Offer(nullptr, device_->m_input_width, device_->m_input_height); }
  // An idle screen gets a 32 x 32 tile once 2 s have passed without a package, and a loaded
  // machine can take that long between two steps of a test. Before a check that nothing is
  // sent, the 2 s start again as if the last package had just been built (this thread plays
  // the capture thread, which owns that time).
  void KeepIdleTileNotDue() { device_->m_last_send_ms = static_cast<uint32_t>(osfree_gettime()); }

  // A frame and then an idle tick: both packages of one change (one from each rectangle).
  void OfferChange(const Pixels& frame, int width, int height) {
    ASSERT_EQ(Offer(frame, width, height), 0);
    ASSERT_EQ(Idle(), 0);
  }

  // Waits until `n` packages since the mark were drawn; they, or a failure.
  std::vector<emu::BulkRecord> WaitDrawn(size_t n) {
    const size_t from = bulk_mark_;
    const bool drawn = adapter_->wait_until(
        [&](const emu::EmulatedAdapter::View& v) {
          size_t seen = 0;
          for (size_t i = from; i < v.bulks.size(); ++i) seen += v.bulks[i].length > 0;
          return seen >= n;
        },
        10s);
    auto packages = queue_test::Packages(BulksSinceMark());
    EXPECT_TRUE(drawn) << "packages: " << Describe(packages);
    for (const auto& p : packages) EXPECT_TRUE(p.accepted()) << Describe({p});
    return packages;
  }

  int PackagesSinceMark() { return static_cast<int>(queue_test::Packages(BulksSinceMark()).size()); }

  // When the first line since the mark that contains `part` was written, if one was.
  std::optional<std::chrono::system_clock::time_point> WrittenAt(const std::string& part) const {
    for (const auto& line : log_.lines())
      if (line.text.find(part) != std::string::npos) return line.written;
    return std::nullopt;
  }
};

// ---- block packages ----------------------------------------------------------------------

struct BlockRow {
  const char* name;
  emu::Chip chip;
  std::optional<uint8_t> encoder_config;
};
void PrintTo(const BlockRow& row, std::ostream* os) { *os << row.name; }

class BlockPackages : public FramePipeline, public testing::WithParamInterface<BlockRow> {};

// A chip without JPEG, and a JPEG chip configured for YUV only: the first frame goes out as
// two whole-output block packages; one changed pixel goes out twice, once from each change
// rectangle, as the 4 x 2 block that holds it; a still screen sends nothing.
TEST_P(BlockPackages, ShowTheFrameExactlyAndEachChangeTwice) {
  const int w = 1920, h = 1080;
  ASSERT_NO_FATAL_FAILURE(Run(Adapter(GetParam().chip, GetParam().encoder_config), w, h));
  ASSERT_EQ(device_->m_encoding_mode.load(), 2);
  Mark();

  // Nothing was built since the full refresh began: an idle tick has nothing to send.
  EXPECT_EQ(Idle(), -9);
  Pixels frame = jpeg_test::noise_picture(w, h, 7);
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, w, h));
  auto packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u);
  for (const auto& p : packages) {
    EXPECT_EQ(p.kind, emu::PackageKind::Block);
    EXPECT_EQ(p.rect, Whole(w, h));
    EXPECT_EQ(p.length, size_t(w) * h * 2 + 16);
  }
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsBlocks(frame, w, h), w, h), "");

  Mark();
  SetPixel(frame, w, 101, 51, 10, 200, 30);
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, w, h));
  packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u);
  for (const auto& p : packages) {
    EXPECT_EQ(p.kind, emu::PackageKind::Block);
    EXPECT_EQ(p.rect, (emu::Rect{100, 50, 4, 2}));
    EXPECT_EQ(p.length, size_t(4 * 2 * 2 + 16));
  }
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsBlocks(frame, w, h), w, h), "");

  // Both rectangles used: the same frame again, and an idle tick, find nothing to send.
  Mark();
  KeepIdleTileNotDue();
  EXPECT_EQ(Offer(frame, w, h), -10);
  EXPECT_EQ(Idle(), -10);
  EXPECT_EQ(PackagesSinceMark(), 0);
  EXPECT_EQ(adapter_->state().counters.package_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Chips, BlockPackages,
                         testing::Values(BlockRow{"ChipWithoutJpeg", emu::Chip::N1, std::nullopt},
                                         BlockRow{"JpegChipConfig0", emu::Chip::N2, uint8_t{0}},
                                         BlockRow{"JpegChipConfig3", emu::Chip::N2, uint8_t{3}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Changes that come between a rectangle's packages gather in it: a change X goes out, a
// change Y arrives before the other slot's package, which then carries X and Y in one box;
// the next package carries Y alone.
TEST_F(FramePipeline, ChangeRectanglesGatherEveryChangeSinceTheirSlotsPreviousPackage) {
  const int w = 1920, h = 1080;
  ASSERT_NO_FATAL_FAILURE(Run(Adapter(emu::Chip::N1, std::nullopt), w, h));
  Pixels frame = jpeg_test::desktop_picture(w, h);
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, w, h));
  WaitDrawn(2);

  Mark();
  SetPixel(frame, w, 10, 10, 0, 0, 250);
  ASSERT_EQ(Offer(frame, w, h), 0);
  SetPixel(frame, w, 500, 300, 250, 0, 0);
  ASSERT_EQ(Offer(frame, w, h), 0);
  ASSERT_EQ(Idle(), 0);
  const auto packages = WaitDrawn(3);
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[0].rect, (emu::Rect{8, 10, 4, 2}));
  EXPECT_EQ(packages[1].rect, (emu::Rect{8, 10, 496, 292}));
  EXPECT_EQ(packages[2].rect, (emu::Rect{500, 300, 4, 2}));
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsBlocks(frame, w, h), w, h), "");
  KeepIdleTileNotDue();
  EXPECT_EQ(Idle(), -10);
}

// ---- JPEG packages -----------------------------------------------------------------------

// Configuration 4 (JPEG only) on a 1920 x 1080 output, the quality of that output's size
// (80): every package, also for a small change, is a whole-output JPEG that shows the frame
// within 30 dB, exactly as a plain libjpeg encode of it with the same settings does.
TEST_F(FramePipeline, JpegPackagesShowTheWholeFrameWithinThirtyDecibels) {
  const int w = 1920, h = 1080, quality = 80;
  ASSERT_NO_FATAL_FAILURE(Run(Adapter(emu::Chip::N2, uint8_t{4}), w, h));
  ASSERT_EQ(device_->m_encoding_mode.load(), 3);
  Mark();
  Pixels frame = jpeg_test::desktop_picture(w, h);
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, w, h));
  auto packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u);
  for (const auto& p : packages) {
    EXPECT_EQ(p.kind, emu::PackageKind::Jpeg);
    EXPECT_EQ(p.length % 4, 0u);
  }
  EXPECT_GE(Psnr(adapter_->picture(), frame), 30.0);
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsJpeg(frame, w, h, quality), w, h), "");

  // A small dark square in the window: whole JPEGs again, one per rectangle.
  Mark();
  for (int y = 400; y < 420; ++y)
    for (int x = 700; x < 720; ++x) SetPixel(frame, w, x, y, 20, 20, 20);
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, w, h));
  packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u);
  for (const auto& p : packages) {
    EXPECT_EQ(p.kind, emu::PackageKind::Jpeg);
    EXPECT_EQ(p.rect, Whole(w, h));
  }
  EXPECT_GE(Psnr(adapter_->picture(), frame), 30.0);
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsJpeg(frame, w, h, quality), w, h), "");
  EXPECT_EQ(adapter_->state().counters.package_errors, 0);
}

// Configuration 1 (automatic): block packages first; a burst of frames whose changes span
// the whole output switches to JPEG for the package of that same call; quiet time (idle
// ticks) brings YUV 4:2:2 back, no sooner than 1.6 s later, with a full refresh: two whole
// block packages that show the frame exactly.
TEST_F(FramePipeline, AutomaticSwitchToJpegOnABurstAndBackAfterQuietTime) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The switch needs whole-frame changes faster than the bucket drains (ten frames a
  // second); sanitized builds deliver 1080p packages more slowly than that. The bucket
  // itself is tested with explicit times in the change-tracking tests.
  GTEST_SKIP() << "frame rate too low under the sanitizers";
#endif
  const int w = 1920, h = 1080;
  ASSERT_NO_FATAL_FAILURE(Run(Adapter(emu::Chip::N2, uint8_t{1}), w, h));
  ASSERT_TRUE(device_->m_encode_auto.load());
  ASSERT_EQ(device_->m_encoding_mode.load(), 2);
  Pixels frame = jpeg_test::desktop_picture(w, h);
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, w, h));
  WaitDrawn(2);
  Mark();

  // Two opposite corners change in every frame: each box is the whole frame.
  const std::string to_jpeg = "Encode mode change to JPEG mode";
  const std::string to_yuv = "Encode mode change to YUV422 mode";
  Clock::time_point before_switch{};
  for (int i = 0; i < 40 && log_.count_containing(to_jpeg) == 0; ++i) {
    const uint8_t v = static_cast<uint8_t>(i * 37);
    SetPixel(frame, w, 0, 0, v, v, v);
    SetPixel(frame, w, w - 1, h - 1, v, 0, v);
    // The bucket drains with the time since its last update; on a loaded machine the frames
    // of this burst come further apart than on a quiet one. Once the next slot is free, the
    // time since the last frame is taken away, so the burst fills the bucket at any frame
    // rate, as frames that come faster than it drains do.
    ASSERT_TRUE(queue_test::PollUntil(
        [&] { return device_->m_queue.workers[device_->m_queue.write_count.load() & 1].status.load() == WORKER_FREE; },
        10s));
    device_->m_level_time = static_cast<uint32_t>(osfree_gettime());
    before_switch = Clock::now();
    ASSERT_EQ(Offer(frame, w, h), 0);
  }
  ASSERT_EQ(log_.count_containing(to_jpeg), 1);
  // Every package before the switch's call was a whole block; that call built a JPEG.
  ASSERT_TRUE(adapter_->wait_until(
      [](const emu::EmulatedAdapter::View& v) { return v.state.counters.jpeg_packages >= 1; }, 10s));
  {
    const auto packages = queue_test::Packages(BulksSinceMark());
    size_t first_jpeg = packages.size();
    for (size_t i = 0; i < packages.size(); ++i)
      if (packages[i].kind == emu::PackageKind::Jpeg && first_jpeg == packages.size()) first_jpeg = i;
    ASSERT_LT(first_jpeg, packages.size());
    for (size_t i = 0; i < first_jpeg; ++i) {
      EXPECT_EQ(packages[i].kind, emu::PackageKind::Block) << Describe(packages);
      EXPECT_EQ(packages[i].rect, Whole(w, h)) << Describe(packages);
    }
    EXPECT_GE(first_jpeg, 2u) << "the level needs more than two frames' worth of changes";
  }

  // Quiet: idle ticks until the level drains below two frames' worth.
  Clock::time_point back_done{};
  const auto deadline = Clock::now() + 10s;
  while (log_.count_containing(to_yuv) == 0 && Clock::now() < deadline) {
    Mark();
    const int rc = Idle();
    back_done = Clock::now();
    ASSERT_TRUE(rc == 0 || rc == -10) << rc;
    if (log_.count_containing(to_yuv) == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(log_.count_containing(to_yuv), 1);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(back_done - before_switch).count(), 1600);
  EXPECT_EQ(device_->m_encoding_mode.load(), 2);

  // The call that switched back built the first package of the full refresh; the next
  // builds the second.
  ASSERT_EQ(Idle(), 0);
  const auto packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u);
  for (const auto& p : packages) {
    EXPECT_EQ(p.kind, emu::PackageKind::Block);
    EXPECT_EQ(p.rect, Whole(w, h));
  }
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsBlocks(frame, w, h), w, h), "");
  EXPECT_EQ(adapter_->state().counters.package_errors, 0);
}

// ---- idle ticks, the idle tile, rotation -------------------------------------------------

// Before RUNNING nothing is built; once running, an idle tick before the first package has
// nothing to send (-9).
TEST_F(FramePipeline, NothingIsBuiltBeforeRunningOrBeforeTheFirstFrame) {
  ASSERT_NO_FATAL_FAILURE(Plug(Adapter(emu::Chip::N1, std::nullopt)));
  device_->OpenGate();
  ASSERT_EQ(device_->start(usb_device_), 0);
  ASSERT_TRUE(queue_test::PollUntil([&] { return device_->state() == DEVICE_WAIT_MONITOR; }, 10s));
  const Pixels frame = jpeg_test::desktop_picture(1920, 1080);
  EXPECT_EQ(device_->OnFrameUpdate(frame.data(), 1920, 1080, kRefresh), -1);
  ASSERT_NO_FATAL_FAILURE(CreateDisplay());
  ASSERT_NO_FATAL_FAILURE(StartStreaming(1920, 1080, kRefresh));
  EXPECT_EQ(device_->OnFrameUpdate(nullptr, 1920, 1080, kRefresh), -9);
  EXPECT_EQ(device_->m_frame_count.load(), 0u);
  EXPECT_EQ(adapter_->state().counters.packages, 0);
}

// A still screen: -10 until 2000 ms have passed since the last package, then one 32 x 32
// idle tile, the next in the walk over the frame (tile 2 after the two packages of the
// full refresh: (64, 0)); right after it the other rectangle is empty too: -10 again.
TEST_F(FramePipeline, StillScreenSendsOneIdleTileTwoSecondsAfterTheLastPackage) {
  const int w = 1920, h = 1080;
  ASSERT_NO_FATAL_FAILURE(Run(Adapter(emu::Chip::N1, std::nullopt), w, h));
  const Pixels frame = jpeg_test::noise_picture(w, h, 11);
  ASSERT_EQ(Offer(frame, w, h), 0);
  const auto before_last = Clock::now();
  ASSERT_EQ(Idle(), 0);
  WaitDrawn(2);
  Mark();

  int rc = -10;
  Clock::time_point sent{};
  const auto deadline = Clock::now() + 5s;
  while (rc == -10 && Clock::now() < deadline) {
    rc = Offer(frame, w, h);
    sent = Clock::now();
    if (rc == -10) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(rc, 0);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(sent - before_last).count(), 2000);
  EXPECT_EQ(Idle(), -10);
  const auto packages = WaitDrawn(1);
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].rect, (emu::Rect{64, 0, 32, 32}));
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsBlocks(frame, w, h), w, h), "");
}

// The adapter reports a 180-degree rotation (status code 2): the next call logs it once and
// sends the whole output turned; a changed pixel then goes out at its turned place; back
// upright, the whole output again.
TEST_F(FramePipeline, RotationChangeSendsTheWholeOutputTurned) {
  const int w = 1920, h = 1080;
  ASSERT_NO_FATAL_FAILURE(Run(Adapter(emu::Chip::N1, std::nullopt), w, h));
  Pixels frame = jpeg_test::noise_picture(w, h, 5);
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, w, h));
  WaitDrawn(2);

  adapter_->set_rotation(2);
  ASSERT_TRUE(queue_test::PollUntil([&] { return device_->get_rotation() == 2; }, 5s));
  Mark();
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, w, h));
  EXPECT_EQ(log_.count("Rotation changed to 1"), 1);
  auto packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u);
  for (const auto& p : packages) EXPECT_EQ(p.rect, Whole(w, h));
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsBlocks(Rotated180(frame), w, h), w, h), "");

  Mark();
  SetPixel(frame, w, 101, 51, 250, 250, 0);
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, w, h));
  packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u);
  // (100, 50, 104, 52) turned in the 1920 x 1080 output.
  for (const auto& p : packages) EXPECT_EQ(p.rect, (emu::Rect{1816, 1028, 4, 2}));
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsBlocks(Rotated180(frame), w, h), w, h), "");

  adapter_->set_rotation(1);  // code 1 is upright
  ASSERT_TRUE(queue_test::PollUntil([&] { return device_->get_rotation() == 1; }, 5s));
  Mark();
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, w, h));
  EXPECT_EQ(log_.count("Rotation changed to 0"), 1);  // the log restarts at the mark
  EXPECT_EQ(log_.count("Rotation changed to 1"), 0);
  packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u);
  for (const auto& p : packages) EXPECT_EQ(p.rect, Whole(w, h));
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsBlocks(frame, w, h), w, h), "");
}

// ---- the display rebuild -------------------------------------------------------------------

// A rebuild takes the adapter back to "RUNNING" with its output mode forgotten, and the
// capture thread of the screen it showed before can still hand it frames and idle ticks
// until capture starts again. There is nothing to compose them into: they are refused as
// "not ready" (counted, nothing built, no error logged) and leave the frame path as it was.
// When StartDisplay has set the mode, the first frame of the still screen, the same
// picture as the refused one, is shown whole.
TEST_F(FramePipeline, FramesBeforeTheOutputModeIsSetAgainAreRefusedAndTheStillScreenFollowsIt) {
  const int w = 1920, h = 1080;
  ASSERT_NO_FATAL_FAILURE(Run(Adapter(emu::Chip::N1, std::nullopt), w, h));
  ASSERT_NO_FATAL_FAILURE(OfferChange(jpeg_test::noise_picture(w, h, 5), w, h));
  WaitDrawn(2);

  // The rebuild, as the main thread makes it: the display is removed and created again.
  ASSERT_TRUE(device_->RemoveDisplay(true));
  ASSERT_EQ(device_->state(), DEVICE_WAIT_MONITOR);
  ASSERT_NO_FATAL_FAILURE(CreateDisplay());
  ASSERT_EQ(device_->m_output_width.load(), 0) << "entering RUNNING forgets the output mode";
  ASSERT_FALSE(device_->m_reconfigure.load());
  Mark();
  const uint32_t unready = stat_->value(DISPLAY_UNREADY);
  const Pixels still = jpeg_test::noise_picture(w, h, 6);
  EXPECT_EQ(device_->OnFrameUpdate(still.data(), w, h, kRefresh), -1);
  EXPECT_EQ(device_->OnFrameUpdate(nullptr, 0, 0, 0), -1);
  EXPECT_EQ(stat_->value(DISPLAY_UNREADY), unready + 2);
  EXPECT_EQ(device_->m_queue.write_count.load(), 0u) << "a package was built";
  EXPECT_EQ(device_->m_input_width, 0);
  EXPECT_EQ(device_->m_input_height, 0);
  for (const testing_support::LogLine& line : log_.lines()) EXPECT_LT(line.level, spdlog::level::err) << line.text;

  // Capture starts again: the mode is set, and the screen has not changed since.
  ASSERT_NO_FATAL_FAILURE(StartStreaming(w, h, kRefresh));
  Mark();
  ASSERT_NO_FATAL_FAILURE(OfferChange(still, w, h));
  const auto packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u) << Describe(packages);
  for (const auto& p : packages) EXPECT_EQ(p.rect, Whole(w, h));
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsBlocks(still, w, h), w, h), "");
}

// ---- the slot hand-over -------------------------------------------------------------------

// The queue is cleared (here from inside the build, when it logs, so the clearing's wait for
// the slot runs out) while a package is being built: the slot stays as the clearing left
// it, free with length 0, and keeps the size of its earlier package; nothing is published.
TEST_F(FramePipeline, SlotClearedWhileItsPackageIsBuiltIsNotWrittenAgain) {
  const int w = 1920, h = 1080;
  ASSERT_NO_FATAL_FAILURE(Run(Adapter(emu::Chip::N1, std::nullopt), w, h));
  const Pixels frame = jpeg_test::noise_picture(w, h, 9);
  display_worker_t& worker = device_->m_queue.workers[0];
  worker.width = 7;
  worker.height = 5;
  // A picture that needs the composition buffer, which is too small: the build logs.
  device_->m_image_width = 1280;
  const int32_t work_size = device_->m_work_size;
  device_->m_work_size = 0;
  bool cleared = false;
  ztlog::set_observer([&](spdlog::level::level_enum, const std::string& text) {
    if (text != "device 0 cannot compose the output picture" || cleared) return;
    cleared = true;
    device_->pool_clear();
  });
  const Screen_Capture::ImageRect whole(0, 0, w, h);
  ASSERT_EQ(device_->pool_get_free_worker(), 0);
  EXPECT_EQ(device_->ConstructPackage(frame.data(), 0, whole), 0);
  ztlog::set_observer({});
  device_->m_work_size = work_size;
  ASSERT_TRUE(cleared);

  EXPECT_EQ(worker.status.load(), WORKER_FREE);
  EXPECT_EQ(worker.length, 0);
  EXPECT_EQ(worker.width, 7);
  EXPECT_EQ(worker.height, 5);
  EXPECT_EQ(device_->m_queue.write_count.load(), 0u);
  EXPECT_EQ(device_->m_queue.read_count.load(), 0u);
}

// ---- block packages larger than a slot -----------------------------------------------------

// The queue is cleared after the producer has taken the next slot and before it hands the
// package over (here from inside the frame path, where it logs a rotation change; the
// adapter thread's bulk time-out recovery lands there too), with slot 1 next: the package
// built across the clearing is not handed over, the queue keeps moving (the next package
// goes to slot 0), every later change is sent, and the monitor shows the whole current
// picture.
TEST_F(FramePipeline, QueueClearedWhileAPackageIsBuiltKeepsTheQueueMoving) {
  const int w = 1920, h = 1080;
  ASSERT_NO_FATAL_FAILURE(Run(Adapter(emu::Chip::N1, std::nullopt), w, h));
  Pixels frame = jpeg_test::noise_picture(w, h, 21);
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, w, h));
  SetPixel(frame, w, 10, 10, 250, 0, 0);
  ASSERT_EQ(Offer(frame, w, h), 0);  // a third package: slot 1 is next
  WaitDrawn(3);
  display_queue_t& queue = device_->m_queue;
  ASSERT_TRUE(queue_test::PollUntil([&] { return queue.read_count.load() == 3 && queue.write_count.load() == 3; }, 10s));

  adapter_->set_rotation(2);
  ASSERT_TRUE(queue_test::PollUntil([&] { return device_->get_rotation() == 2; }, 5s));
  bool cleared = false;
  ztlog::set_observer([&](spdlog::level::level_enum, const std::string& text) {
    if (text != "Rotation changed to 1" || cleared) return;
    cleared = true;
    device_->pool_clear();
  });
  SetPixel(frame, w, 20, 20, 0, 250, 0);
  EXPECT_EQ(device_->OnFrameUpdate(frame.data(), w, h, kRefresh), 0);
  ztlog::set_observer({});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(queue.workers[1].status.load(), WORKER_FREE) << "the package built across the clearing was handed over";

  // Forty changes after it, each offered as the capture side would until taken.
  const auto deadline = Clock::now() + 30s;
  int taken = 0;
  for (int round = 0; round < 40; ++round) {
    SetPixel(frame, w, 100 + round, 600, 0, 0, 250);
    const int rc = Offer(&frame, w, h, deadline);
    if (rc != 0) break;
    ++taken;
  }
  EXPECT_EQ(taken, 40) << "write_count " << queue.write_count.load() << ", read_count " << queue.read_count.load();
  const Pixels expected = ShownAsBlocks(Rotated180(frame), w, h);
  std::string mismatch = "nothing compared";
  while (Clock::now() < deadline) {
    const int rc = Offer(nullptr, w, h);
    ASSERT_TRUE(rc == 0 || rc == -2 || rc == -10) << rc;
    if (queue.read_count.load() == queue.write_count.load()) {
      mismatch = Mismatch(adapter_->picture(), expected, w, h);
      if (mismatch.empty()) break;
    }
    std::this_thread::sleep_for(16ms);
  }
  EXPECT_EQ(mismatch, "");
  EXPECT_EQ(device_->state(), DEVICE_RUNNING);
}

// A still screen whose last package is held by the adapter until the bulk time-out; during
// the recovery that follows (power cycle, output settings again, queue emptied) one change
// is offered, round after round at moments spread around the emptying, while the next slot
// is slot 1: however the change and the emptying meet, the queue keeps moving and the
// monitor gets the whole current picture without a further change. Nothing is hooked: the
// adapter thread runs as it does. The screen is larger than the output (3840 x 2160 points
// on 1920 x 1080), so that the change's pass before its package takes a few milliseconds.
TEST_F(FramePipeline, ChangeDuringABulkTimeoutRecoveryNeverStopsTheQueue) {
  const int fw = 3840, fh = 2160, w = 1920, h = 1080;
  ASSERT_NO_FATAL_FAILURE(Run(Adapter(emu::Chip::N1, std::nullopt), fw, fh));
  ASSERT_EQ(device_->m_output_width, w);
  ASSERT_EQ(device_->m_output_height, h);
  Pixels frame = jpeg_test::noise_picture(fw, fh, 31);
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, fw, fh));
  WaitDrawn(2);
  display_queue_t& queue = device_->m_queue;
  auto shown = [&] {
    Pixels scaled(static_cast<size_t>(w) * h * 4);
    libyuv::ARGBScale(frame.data(), fw * 4, fw, fh, scaled.data(), w * 4, w, h, libyuv::kFilterBox);
    return ShownAsBlocks(scaled, w, h);
  };

  std::mt19937 random(20270102);
  auto video_outs = [](const emu::AdapterState& state) {
    return std::count_if(state.functions.begin(), state.functions.end(),
                         [](const emu::FunctionCall& f) { return f.function == emu::fn::kVideoOut; });
  };
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Mark();
    ASSERT_TRUE(queue_test::PollUntil(
        [&] { return queue.read_count.load() == queue.write_count.load() && adapter_->state().held_transfers == 0; },
        20s));
    // The held package goes in slot 0, so that slot 1 is the free one during the recovery (a
    // package handed over into slot 1 of the emptied queue is one the sender never takes).
    if (queue.write_count.load() % 2 == 1) {
      SetPixel(frame, fw, 40 + round, 50, 250, 0, 250);
      ASSERT_EQ(Offer(frame, fw, fh), 0);
      ASSERT_TRUE(queue_test::PollUntil([&] { return queue.read_count.load() == queue.write_count.load(); }, 20s));
    }
    emu::BulkFaultPlan fault;
    fault.kind = emu::BulkFault::Timeout;
    adapter_->add_bulk_fault(fault);
    SetPixel(frame, fw, 40 + round, 40, 250, 250, 0);
    ASSERT_EQ(Offer(frame, fw, fh), 0);
    ASSERT_TRUE(adapter_->wait_for_held_transfer(10s));

    // The change whose box scan runs the longest: in the bottom row.
    SetPixel(frame, fw, 1000 + round, fh - 1, 0, 250, 250);
    const auto outs_before = video_outs(adapter_->state());
    ASSERT_TRUE(adapter_->wait_until(
        [&](const emu::EmulatedAdapter::View& v) { return video_outs(v.state) > outs_before; }, 20s))
        << "no recovery";
    // The recovery sets the video output again and empties the queue after that setting's
    // busy wait and the colour range, a few milliseconds later (how many varies from round to
    // round): the change starts at a moment drawn from the first 5 ms, so that in some rounds
    // the emptying comes while its pass runs.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(random)));
    const int rc = Offer(&frame, fw, fh, Clock::now() + 20s);
    ASSERT_TRUE(rc == 0 || rc == -10) << rc;

    // The capture side goes on with idle ticks: the monitor shows the whole picture.
    const Pixels expected = shown();
    std::string mismatch = "nothing compared";
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      const int r = Offer(nullptr, fw, fh, deadline);
      ASSERT_TRUE(r == 0 || r == -2 || r == -10) << r;
      if (queue.read_count.load() == queue.write_count.load() && adapter_->state().held_transfers == 0) {
        mismatch = Mismatch(adapter_->picture(), expected, w, h);
        if (mismatch.empty()) break;
      }
      std::this_thread::sleep_for(16ms);
    }
    ASSERT_EQ(mismatch, "") << "write_count " << queue.write_count.load() << ", read_count "
                            << queue.read_count.load();
    KeepIdleTileNotDue();
  }
  EXPECT_EQ(device_->state(), DEVICE_RUNNING);
  EXPECT_EQ(adapter_->state().counters.package_errors, 0);
}

// ---- buffers that cannot be had ------------------------------------------------------------

// Where in the adapter's life the failing allocations are asked for.
enum class AllocationStage {
  kConstruction,  // the package slots and scratch buffers of the adapter object
  kStartDisplay,  // a larger output and screen (1280 x 720, then 1920 x 1080)
  kLargerFrame,   // a frame larger than the screen's (1920 x 1200 while streaming 1920 x 1080)
};

struct AllocationRow {
  const char* name;
  AllocationStage stage;
  int32_t size;   // bytes of the allocations that fail
  int first;      // the first of them that fails (1: the stage's first of that size)
  int times;      // how many fail from there on; later ones succeed
  const char* log;
  int log_count;  // each failure is logged, the frame path's only once per run of failures
  int refused;    // frames answered -11 before one is taken
};
void PrintTo(const AllocationRow& row, std::ostream* os) { *os << row.name; }

constexpr int32_t kSlotBytes = 4194304;
constexpr int32_t k1080Bytes = 1920 * 4 * 1080;  // 1080 rows are whole MCU rows
constexpr char kPoolLog[] = "device 0 pool_init cannot allocate the package buffers";

const AllocationRow kAllocationRows[] = {
    {"package_slot_0", AllocationStage::kConstruction, kSlotBytes, 1, 1, kPoolLog, 1, 0},
    {"package_slot_1", AllocationStage::kConstruction, kSlotBytes, 2, 1, kPoolLog, 1, 0},
    {"rectangle_jpeg_buffer", AllocationStage::kConstruction, kSlotBytes, 3, 1, kPoolLog, 1, 0},
    {"merge_buffer", AllocationStage::kConstruction, kSlotBytes, 4, 1, kPoolLog, 1, 0},
    // set_param takes the composition buffer first, StartDisplay the stored frame after it.
    {"work_buffer_in_set_param", AllocationStage::kStartDisplay, k1080Bytes, 1, 1,
     "device 0 cannot allocate the work buffer of 8294400 bytes", 1, 0},
    {"stored_frame_in_StartDisplay", AllocationStage::kStartDisplay, k1080Bytes, 2, 1,
     "device 0 cannot allocate the frame buffer of 8294400 bytes", 1, 0},
    // Both fail in StartDisplay, and the frame path's next three tries of the composition
    // buffer too: logged by set_param and once by the frame path.
    {"both_buffers_and_their_retries", AllocationStage::kStartDisplay, k1080Bytes, 1, 5,
     "device 0 cannot allocate the work buffer of 8294400 bytes", 2, 3},
    {"stored_frame_for_a_larger_frame", AllocationStage::kLargerFrame, 1920 * 4 * 1200, 1, 3,
     "device 0 cannot allocate the frame buffer of 9216000 bytes", 1, 3},
};

class BufferAllocation : public FramePipeline, public testing::WithParamInterface<AllocationRow> {
 protected:
  void TearDown() override {
    osfree_set_malloc_failure({});
    FramePipeline::TearDown();
  }
  // From now on the row's allocations fail; counted from this call.
  void Arm() {
    const AllocationRow& row = GetParam();
    auto seen = std::make_shared<int>(0);
    osfree_set_malloc_failure([row, seen](int32_t size) {
      if (size != row.size) return false;
      const int n = ++*seen;
      return n >= row.first && n < row.first + row.times;
    });
  }
};

// Every buffer of the output and frame paths that cannot be had leaves the adapter where
// nothing reads or writes past a buffer (the sanitized suite checks that), with an error in
// the log. Without its package buffers the adapter stays in "ERROR"; a stored frame or
// composition buffer that could not be grown is taken again by the next frame (answered
// -11, nothing changed, while that fails), and the monitor then shows the whole frame.
TEST_P(BufferAllocation, LeavesNothingPastABufferAndLogsIt) {
  const AllocationRow& row = GetParam();
  const emu::AdapterConfig config = Adapter(emu::Chip::N1, std::nullopt);
  const int fw = 1920;
  const int fh = row.stage == AllocationStage::kLargerFrame ? 1200 : 1080;
  const Pixels frame = jpeg_test::noise_picture(fw, fh, 4);
  if (row.stage == AllocationStage::kConstruction) {
    Arm();
    ASSERT_NO_FATAL_FAILURE(Plug(config));
    device_->OpenGate();
    ASSERT_EQ(device_->start(usb_device_), 0);
    EXPECT_EQ(log_.count(row.log), row.log_count);
    EXPECT_EQ(log_.count("device 0 has no package buffers, it cannot stream"), 1);
    EXPECT_EQ(device_->state(), DEVICE_ERROR);
    // Nothing is built, also when asked directly.
    EXPECT_EQ(Offer(frame, fw, fh), -1);
    EXPECT_EQ(device_->ConstructPackage(frame.data(), 0, Screen_Capture::ImageRect(0, 0, fw, fh)), -2);
    EXPECT_EQ(adapter_->state().counters.packages, 0);
    return;
  }
  if (row.stage == AllocationStage::kStartDisplay) {
    ASSERT_NO_FATAL_FAILURE(Run(config, 1280, 720));
    ASSERT_NO_FATAL_FAILURE(OfferChange(jpeg_test::noise_picture(1280, 720, 2), 1280, 720));
    WaitDrawn(2);
    Mark();
    Arm();
    ASSERT_NO_FATAL_FAILURE(StartStreaming(1920, 1080, kRefresh));
  } else {
    ASSERT_NO_FATAL_FAILURE(Run(config, 1920, 1080));
    ASSERT_NO_FATAL_FAILURE(OfferChange(jpeg_test::noise_picture(1920, 1080, 2), 1920, 1080));
    WaitDrawn(2);
    Mark();
    Arm();
  }

  int refused = 0, rc = -11;
  for (int i = 0; i < 10 && rc == -11; ++i) {
    rc = Offer(frame, fw, fh);
    refused += rc == -11;
  }
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(Idle(), 0);
  WaitDrawn(2);
  osfree_set_malloc_failure({});
  EXPECT_EQ(log_.count(row.log), row.log_count);
  EXPECT_EQ(refused, row.refused);

  const int w = 1920, h = 1080;
  Pixels expected(static_cast<size_t>(w) * h * 4, 0);
  if (fh == h) {
    expected = frame;
  } else {
    // A frame of another size is scaled into the picture of the screen's mode.
    ASSERT_EQ(libyuv::ARGBScale(frame.data(), fw * 4, fw, fh, expected.data(), w * 4, w, h, libyuv::kFilterBox),
              0);
  }
  EXPECT_EQ(Mismatch(adapter_->picture(), ShownAsBlocks(expected, w, h), w, h), "");
  EXPECT_EQ(adapter_->state().counters.package_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, BufferAllocation, testing::ValuesIn(kAllocationRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- other sizes -------------------------------------------------------------------------

struct EncodingRow {
  const char* name;
  std::optional<uint8_t> encoder_config;  // on a JPEG chip
  bool jpeg;
  int rotation;  // the adapter's rotation code from the start: 2 turns the picture
};
void PrintTo(const EncodingRow& row, std::ostream* os) { *os << row.name; }

class SizeChanges : public FramePipeline, public testing::WithParamInterface<EncodingRow> {
 protected:
  // What the monitor must show for the output picture `upright` (turned when the adapter
  // reports the rotation), and how close.
  void ExpectShown(const Pixels& upright, int w, int h, int quality) {
    const Pixels picture = GetParam().rotation != 0 ? Rotated180(upright) : upright;
    const emu::Picture shown = adapter_->picture();
    if (GetParam().jpeg) {
      EXPECT_GE(Psnr(shown, picture), 30.0);
      EXPECT_EQ(Mismatch(shown, ShownAsJpeg(picture, w, h, quality), w, h), "");
    } else {
      EXPECT_EQ(Mismatch(shown, ShownAsBlocks(picture, w, h), w, h), "");
    }
  }
  emu::PackageKind Kind() const { return GetParam().jpeg ? emu::PackageKind::Jpeg : emu::PackageKind::Block; }
};

// The JPEG encoder keeps the quality it was created with (80, for the first output of
// 1920 x 1080) until an oversized or small frame steps its divisor; a later output's own
// quality does not reach it before that.
constexpr int kFirstQuality = 80;

// A second StartDisplay for a smaller screen (1280 x 720 output), then a frame
// of another input size (1920 x 1080 into the 1280 x 720 picture, box filter): each time
// the input size follows and the next two packages cover the whole new output.
TEST_P(SizeChanges, SecondOutputAndAFrameOfAnotherSize) {
  ASSERT_NO_FATAL_FAILURE(Run(Adapter(emu::Chip::N2, GetParam().encoder_config, GetParam().rotation), 1920, 1080));
  const Pixels big = jpeg_test::desktop_picture(1920, 1080);
  ASSERT_NO_FATAL_FAILURE(OfferChange(big, 1920, 1080));
  WaitDrawn(2);

  ASSERT_NO_FATAL_FAILURE(StartStreaming(1280, 720, kRefresh));
  ASSERT_EQ(device_->m_output_width, 1280);
  ASSERT_EQ(device_->m_output_height, 720);
  Mark();
  Pixels small = jpeg_test::noise_picture(1280, 720, 3);
  if (GetParam().jpeg) small = jpeg_test::desktop_picture(1280, 720);
  ASSERT_NO_FATAL_FAILURE(OfferChange(small, 1280, 720));
  auto packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u);
  for (const auto& p : packages) {
    EXPECT_EQ(p.kind, Kind());
    EXPECT_EQ(p.rect, Whole(1280, 720));
  }
  ExpectShown(small, 1280, 720, kFirstQuality);

  // The capture side still delivers 1920 x 1080 frames for a moment.
  Mark();
  ASSERT_NO_FATAL_FAILURE(OfferChange(big, 1920, 1080));
  EXPECT_EQ(device_->m_input_width, 1920);
  EXPECT_EQ(device_->m_input_height, 1080);
  packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u);
  for (const auto& p : packages) EXPECT_EQ(p.rect, Whole(1280, 720));
  Pixels scaled(static_cast<size_t>(1280) * 720 * 4);
  ASSERT_EQ(libyuv::ARGBScale(big.data(), 1920 * 4, 1920, 1080, scaled.data(), 1280 * 4, 1280, 720,
                              libyuv::kFilterBox),
            0);
  ExpectShown(scaled, 1280, 720, kFirstQuality);
  EXPECT_EQ(adapter_->state().counters.package_errors, 0);
}

// An output 1050 rows high after a 1920 x 1080 one, on a 16:10 monitor: a whole
// block package of 1680 x 1050, or a JPEG of 1056 rows whose last 6 rows are black (what
// the JPEG shows of rows 1048 and 1049 depends on them). Also with the picture turned, which
// is composed in the work buffer rather than sent from the stored frame.
TEST_P(SizeChanges, OutputOf1050RowsAfterALargerOne) {
  const int rotation = GetParam().rotation;
  ASSERT_NO_FATAL_FAILURE(
      Run(Adapter(emu::Chip::N2, GetParam().encoder_config, rotation, kTallMonitor), 1920, 1080));
  // Bright everywhere, so that whatever of it stays behind in a buffer shows.
  Pixels big(static_cast<size_t>(1920) * 1080 * 4, 0xF0);
  ASSERT_NO_FATAL_FAILURE(OfferChange(big, 1920, 1080));
  WaitDrawn(2);

  ASSERT_NO_FATAL_FAILURE(StartStreaming(1680, 1050, kRefresh));
  ASSERT_EQ(device_->m_output_width, 1680);
  ASSERT_EQ(device_->m_output_height, 1050);
  Mark();
  // Black at the bottom, where the JPEG's last MCU row is.
  Pixels frame = jpeg_test::desktop_picture(1680, 1050);
  for (int y = 1040; y < 1050; ++y)
    for (int x = 0; x < 1680; ++x) SetPixel(frame, 1680, x, y, 0, 0, 0);
  if (rotation != 0) frame = Rotated180(frame);  // so the black rows end up at the bottom
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, 1680, 1050));
  const auto packages = WaitDrawn(2);
  ASSERT_EQ(packages.size(), 2u);
  for (const auto& p : packages) {
    EXPECT_EQ(p.kind, Kind());
    EXPECT_EQ(p.rect, Whole(1680, 1050));
    if (!GetParam().jpeg) {
      EXPECT_EQ(p.length, size_t(1680) * 1050 * 2 + 16);
    }
  }
  ASSERT_EQ(device_->m_image_width, 1680);
  ASSERT_EQ(device_->m_image_height, 1050);
  ExpectShown(frame, 1680, 1050, kFirstQuality);

  // A late 1920 x 1080 frame, then the screen's own size again: the stored frame, grown for
  // the larger frame, holds the smaller one with black rows below it once more.
  Mark();
  ASSERT_NO_FATAL_FAILURE(OfferChange(big, 1920, 1080));
  ASSERT_NO_FATAL_FAILURE(OfferChange(frame, 1680, 1050));
  WaitDrawn(4);
  ExpectShown(frame, 1680, 1050, kFirstQuality);
  EXPECT_EQ(adapter_->state().counters.package_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Encodings, SizeChanges,
                         testing::Values(EncodingRow{"Yuv", uint8_t{0}, false, 0},
                                         EncodingRow{"YuvRotated", uint8_t{0}, false, 2},
                                         EncodingRow{"Jpeg", uint8_t{4}, true, 0},
                                         EncodingRow{"JpegRotated", uint8_t{4}, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pipeline_test
