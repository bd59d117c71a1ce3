// The JPEG partial update end to end: a JPEG adapter's frames go through OnFrameUpdate and
// ConstructPackage, the real adapter thread sends the packages through the real libusb, and
// the emulated adapter decodes them into its monitor's picture.
//
// Oracle: a JPEG with a restart marker after every MCU codes each MCU on its own, so a
// package spliced from the slot's previous JPEG and a rectangle JPEG must be byte for byte
// the JPEG that a plain libjpeg encode of the whole updated picture with the adapter's
// settings gives (zero-padded to a multiple of 4), and the monitor must show exactly that
// JPEG's decoding. Both slots hold their last package after it was sent, so each slot's bytes
// are compared after every change. The adapter's own counters of spliced and whole JPEG
// packages show which way each package was built.
//
// The test's thread plays the main thread (StartDisplay, pool_clear) and the capture thread
// (OnFrameUpdate), one at a time as the frame path requires.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_test_support.h"
#include "queue_fixture.h"

namespace partial_jpeg_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Pixels = std::vector<uint8_t>;  // B, G, R, A, rows packed

constexpr int kW = 1920, kH = 1080, kRefresh = 6000;
constexpr int kQuality = 80;  // the adapter's quality for a 1920 x 1080 output

// The package a whole-output encode of `picture` gives: plain libjpeg with the adapter's
// settings, 4:2:2, zero-padded to a multiple of 4 (kH is a multiple of 8: no extra rows).
std::vector<uint8_t> WholeFramePackage(const Pixels& picture, int quality) {
  auto jpeg = jpeg_test::reference_encode(picture.data(), kW, 0, kH, quality, true);
  while (!jpeg.empty() && jpeg.size() % 4 != 0) jpeg.push_back(0);
  return jpeg;
}

// "" when the monitor shows the decoding of `package` exactly (B, G and R), else where not.
std::string MonitorMismatch(const emu::Picture& shown, const std::vector<uint8_t>& package) {
  const auto decoded = jpeg_test::decode(package.data(), package.size());
  if (!decoded.ok) return "reference does not decode: " + decoded.error;
  if (shown.width != kW || shown.height != kH) return "monitor picture has another size";
  int bad = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t* a = shown.pixel(x, y);
      const uint8_t* b = &decoded.bgra[(static_cast<size_t>(y) * kW + x) * 4];
      bad += a[0] != b[0] || a[1] != b[1] || a[2] != b[2];
    }
  return bad == 0 ? "" : std::to_string(bad) + " pixels differ";
}

// Paints `rect` (x, y, w, h) with noise from `seed`.
void Paint(Pixels& p, int x0, int y0, int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      uint8_t* q = &p[(static_cast<size_t>(y) * kW + x) * 4];
      q[0] = static_cast<uint8_t>(rng()), q[1] = static_cast<uint8_t>(rng()), q[2] = static_cast<uint8_t>(rng());
      q[3] = 0xFF;
    }
}

emu::AdapterConfig JpegAdapter() {
  emu::AdapterConfig config;
  config.chip = emu::Chip::N2;
  config.config_byte = uint8_t{4};  // JPEG packages only
  config.edid = queue_test::MonitorEdid({queue_test::Timing(kW, kH)});
  return config;
}

class PartialJpegPipeline : public queue_test::QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(RunThread(JpegAdapter()));
    ASSERT_NO_FATAL_FAILURE(StartStreaming(kW, kH, kRefresh));
    ASSERT_EQ(device_->m_encoding_mode.load(), 3);
    ASSERT_EQ(device_->m_jpeg_quality, kQuality);
  }

  // Hands a frame (null: an idle tick) to the pipeline; offers it again while the next slot
  // is still being sent.
  int Offer(const Pixels* frame) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      const int rc = device_->OnFrameUpdate(frame ? frame->data() : nullptr, kW, kH, kRefresh);
      if (rc != -2 || Clock::now() >= deadline) return rc;
      std::this_thread::sleep_for(1ms);
    }
  }

  // One change: the frame, then an idle tick, so that each slot gets a package of it; waits
  // until both are drawn and then checks that each slot holds exactly the whole-frame JPEG
  // of `frame` at `quality` and that the monitor shows its decoding.
  void Change(const Pixels& frame, int quality, const std::string& what) {
    SCOPED_TRACE(what);
    Mark();
    ASSERT_EQ(Offer(&frame), 0);
    ASSERT_EQ(Offer(nullptr), 0);
    ASSERT_TRUE(WaitTwoPackagesSinceMark());
    const auto packages = queue_test::Packages(BulksSinceMark());
    ASSERT_EQ(packages.size(), 2u);
    for (const auto& p : packages) {
      EXPECT_TRUE(p.accepted()) << p.error;
      EXPECT_EQ(p.kind, emu::PackageKind::Jpeg);
    }
    const std::vector<uint8_t> expected = WholeFramePackage(frame, quality);
    ASSERT_FALSE(expected.empty());
    for (int slot = 0; slot < 2; ++slot) {
      const display_worker_t& worker = device_->m_queue.workers[slot];
      ASSERT_EQ(static_cast<size_t>(worker.length), expected.size()) << "slot " << slot;
      EXPECT_EQ(std::memcmp(worker.data, expected.data(), expected.size()), 0)
          << "slot " << slot << " is not the whole-frame JPEG of the picture";
      EXPECT_EQ(packages[slot].length, expected.size());
    }
    EXPECT_EQ(MonitorMismatch(adapter_->picture(), expected), "");
  }

  // Both packages of one change (the frame's and the idle tick's) have reached the adapter.
  bool WaitTwoPackagesSinceMark() {
    return adapter_->wait_until(
        [&](const emu::EmulatedAdapter::View& v) {
          int seen = 0;
          for (size_t i = bulk_mark_; i < v.bulks.size(); ++i) seen += v.bulks[i].length > 0;
          return seen >= 2;
        },
        10s);
  }

  // Each slot holds exactly `expected` (a whole-frame JPEG package) and the monitor shows
  // its decoding.
  void ExpectBothSlotsHold(const std::vector<uint8_t>& expected) {
    for (int slot = 0; slot < 2; ++slot) {
      const display_worker_t& worker = device_->m_queue.workers[slot];
      ASSERT_EQ(static_cast<size_t>(worker.length), expected.size()) << "slot " << slot;
      EXPECT_EQ(std::memcmp(worker.data, expected.data(), expected.size()), 0) << "slot " << slot;
    }
    EXPECT_EQ(MonitorMismatch(adapter_->picture(), expected), "");
  }

  uint32_t Partial() const { return device_->m_jpeg_partial_packages.load(); }
  uint32_t Whole() const { return device_->m_jpeg_whole_packages.load(); }
};

// A change rectangle in input (= output) pixels.
struct ChangeRow {
  const char* name;
  int x, y, w, h;
};

// Small changes after the full frame go out spliced, in both slots, and each slot then holds
// exactly the whole-frame JPEG of the updated picture: a typed character, the first MCU, the
// last MCU, one full-width MCU row, several rows narrower than the frame, changes off the MCU
// grid, and rectangles from a fixed seed.
TEST_F(PartialJpegPipeline, SmallChangesAreSplicedAndEqualWholeFrameEncodes) {
  Pixels frame = jpeg_test::desktop_picture(kW, kH);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "first frame"));
  EXPECT_EQ(Whole(), 2u);
  EXPECT_EQ(Partial(), 0u);

  std::vector<ChangeRow> rows = {
      {"typed character and cursor", 704, 400, 64, 32},
      {"first MCU", 0, 0, 3, 3},
      {"last MCU", kW - 5, kH - 3, 5, 3},
      {"full-width MCU row", 0, 512, kW, 8},
      {"several rows narrower than the frame", 100, 200, 300, 50},
      {"off the grid", 333, 777, 91, 13},
      {"right edge rows", kW - 40, 300, 40, 100},
  };
  std::mt19937 rng(20261219);
  for (int i = 0; i < 6; ++i) {
    const int w = 1 + static_cast<int>(rng() % 600), h = 1 + static_cast<int>(rng() % 300);
    const int x = static_cast<int>(rng() % (kW - w + 1)), y = static_cast<int>(rng() % (kH - h + 1));
    rows.push_back({"seeded rectangle", x, y, w, h});
  }
  uint32_t seed = 1;
  for (const ChangeRow& row : rows) {
    const uint32_t partial_before = Partial(), whole_before = Whole();
    Paint(frame, row.x, row.y, row.w, row.h, seed++);
    std::ostringstream what;
    what << row.name << " (" << row.x << ", " << row.y << ", " << row.w << " x " << row.h << ")";
    ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, what.str()));
    EXPECT_EQ(Partial(), partial_before + 2) << what.str();
    EXPECT_EQ(Whole(), whole_before) << what.str();
  }
  EXPECT_EQ(log_.count_containing("failed"), 0);
  EXPECT_EQ(adapter_->state().counters.package_errors, 0);
}

// A change of half the output or more is encoded whole; the next small change is spliced.
TEST_F(PartialJpegPipeline, HalfTheOutputIsEncodedWhole) {
  Pixels frame = jpeg_test::desktop_picture(kW, kH);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "first frame"));
  Paint(frame, 0, 0, kW, kH / 2, 3);  // exactly half: the test is strict
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "top half"));
  EXPECT_EQ(Whole(), 4u);
  EXPECT_EQ(Partial(), 0u);
  Paint(frame, 0, kH / 2, kW, kH / 2 - 8, 4);  // one MCU row less than half
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "just under half"));
  EXPECT_EQ(Partial(), 2u);
}

// pool_clear empties both slots (length 0): the first package of each slot is encoded whole
// (the index refuses the empty slot), the next change is spliced again.
TEST_F(PartialJpegPipeline, AfterPoolClearEachSlotIsEncodedWholeOnce) {
  Pixels frame = jpeg_test::desktop_picture(kW, kH);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "first frame"));
  Paint(frame, 40, 40, 64, 32, 5);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "before the clear"));
  ASSERT_EQ(Partial(), 2u);

  device_->pool_clear();
  Paint(frame, 800, 600, 64, 32, 6);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "after the clear"));
  EXPECT_EQ(Partial(), 2u);
  EXPECT_EQ(Whole(), 4u);
  EXPECT_EQ(log_.count("jpeg_table.Init failed -2 @pi 0"), 1);
  EXPECT_EQ(log_.count("jpeg_table.Init failed -2 @pi 1"), 1);

  Paint(frame, 1200, 100, 64, 32, 7);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "the change after that"));
  EXPECT_EQ(Partial(), 4u);
  EXPECT_EQ(Whole(), 4u);
}

// Block packages first (the encoding switched as the automatic choice does it), then JPEG:
// each slot holds a block package, which the index refuses (no SOI), so each slot's first
// JPEG is encoded whole; then small changes are spliced.
TEST_F(PartialJpegPipeline, AfterBlockPackagesEachSlotIsEncodedWholeOnce) {
  Pixels frame = jpeg_test::desktop_picture(kW, kH);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "first frame"));

  device_->m_encoding_mode = 2;
  Mark();
  Paint(frame, 300, 300, 64, 32, 8);
  ASSERT_EQ(Offer(&frame), 0);
  ASSERT_EQ(Offer(nullptr), 0);
  ASSERT_TRUE(WaitPackages(4));
  for (const auto& p : queue_test::Packages(BulksSinceMark())) EXPECT_EQ(p.kind, emu::PackageKind::Block);

  device_->m_encoding_mode = 3;
  Paint(frame, 900, 500, 64, 32, 9);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "first JPEG after the blocks"));
  EXPECT_EQ(log_.count("jpeg_table.Init failed -1 @pi 0"), 1);
  EXPECT_EQ(log_.count("jpeg_table.Init failed -1 @pi 1"), 1);
  EXPECT_EQ(Partial(), 0u);
  EXPECT_EQ(Whole(), 4u);

  Paint(frame, 100, 900, 64, 32, 10);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "the change after that"));
  EXPECT_EQ(Partial(), 2u);
}

// A frame too large for a slot at quality 80 lowers the quality (quality_div 1: 40); a small
// frame then raises it again after its encode, so one slot holds a JPEG at 40 while the
// encoder is back at 80. That slot's next package must be encoded whole at 80: rectangle
// MCUs quantised at 80 spliced into a JPEG quantised at 40 would show wrong colours.
// A 1080p picture never passes 4 MiB at 80, so the encoder's byte limits are shrunk: a JPEG
// fits in 1,500,000 bytes, and one below 500,000 bytes raises the quality.
TEST_F(PartialJpegPipeline, ASlotEncodedAtAnotherQualityIsEncodedWhole) {
  devdrv::FrameJpegEncoder::Limits limits;
  limits.capacity = 1500000;
  limits.small_size = 500000;
  device_->m_jpeg = devdrv::FrameJpegEncoder(limits);
  Pixels frame = jpeg_test::noise_picture(kW, kH, 77);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality / 2, "noise, too large at 80"));
  ASSERT_EQ(device_->m_jpeg.quality_div(), 1u);

  frame = jpeg_test::desktop_picture(kW, kH);
  Mark();
  ASSERT_EQ(Offer(&frame), 0);  // slot 0 at 40; small, so the encoder goes back to 80
  ASSERT_EQ(device_->m_jpeg.quality_div(), 0u);
  ASSERT_EQ(Offer(nullptr), 0);  // slot 1 at 80
  ASSERT_TRUE(WaitPackages(4));
  ASSERT_EQ(device_->m_slot_jpeg[0].quality, kQuality / 2);
  ASSERT_EQ(device_->m_slot_jpeg[1].quality, kQuality);

  const uint32_t whole_before = Whole(), partial_before = Partial();
  Paint(frame, 640, 320, 64, 32, 11);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "small change after the quality step"));
  EXPECT_EQ(Whole(), whole_before + 1);      // slot 0: held a JPEG at 40
  EXPECT_EQ(Partial(), partial_before + 1);  // slot 1: held a JPEG at 80

  Paint(frame, 64, 64, 64, 32, 12);
  ASSERT_NO_FATAL_FAILURE(Change(frame, kQuality, "the change after that"));
  EXPECT_EQ(Partial(), partial_before + 3);
  EXPECT_EQ(adapter_->state().counters.package_errors, 0);
}

// The adapter shows the picture turned by 180 degrees: the picture is composed turned in the
// work buffer and each change rectangle is turned with it; the spliced packages equal
// whole-frame encodes of the turned picture.
TEST_F(PartialJpegPipeline, TurnedPictureSplicesTheTurnedRectangles) {
  adapter_->set_rotation(2);
  ASSERT_TRUE(queue_test::PollUntil([&] { return device_->get_rotation() == 2; }, 5s));
  auto turned = [](const Pixels& p) {
    Pixels out(p.size());
    const size_t n = p.size() / 4;
    for (size_t i = 0; i < n; ++i) std::memcpy(&out[(n - 1 - i) * 4], &p[i * 4], 4);
    return out;
  };
  Pixels frame = jpeg_test::desktop_picture(kW, kH);
  Mark();
  ASSERT_EQ(Offer(&frame), 0);
  ASSERT_EQ(Offer(nullptr), 0);
  ASSERT_TRUE(WaitPackages(2));
  const ChangeRow rows[] = {{"typed character", 704, 400, 64, 32}, {"first MCU", 0, 0, 3, 3},
                            {"last MCU", kW - 5, kH - 3, 5, 3}, {"off the grid", 333, 777, 91, 13}};
  uint32_t seed = 60;
  for (const ChangeRow& row : rows) {
    const uint32_t partial_before = Partial();
    Paint(frame, row.x, row.y, row.w, row.h, seed++);
    // Change() compares with the whole-frame JPEG of the picture it is given: the turned one
    // is what the adapter must carry, while the frame offered is the upright one.
    SCOPED_TRACE(row.name);
    Mark();
    ASSERT_EQ(Offer(&frame), 0);
    ASSERT_EQ(Offer(nullptr), 0);
    ASSERT_TRUE(WaitTwoPackagesSinceMark());
    const auto expected = WholeFramePackage(turned(frame), kQuality);
    ASSERT_NO_FATAL_FAILURE(ExpectBothSlotsHold(expected));
    EXPECT_EQ(Partial(), partial_before + 2);
  }
}

// Frames of another size than the output's picture are scaled into it (libyuv's box
// filter, which interpolates when it enlarges): a changed input pixel also moves output
// pixels next to its mapped place, across an MCU edge when the mapped rectangle starts or
// ends on one. The spliced packages must still equal whole-frame encodes of the scaled
// picture. Input 1280 x 720 (x 1.5) and 2560 x 1440 (x 0.75) into the 1920 x 1080 picture.
struct ScaleRow {
  const char* name;
  int in_w, in_h;
};
void PrintTo(const ScaleRow& row, std::ostream* os) { *os << row.name << " from " << row.in_w << " x " << row.in_h; }
class ScaledPartialJpeg : public PartialJpegPipeline, public testing::WithParamInterface<ScaleRow> {};

TEST_P(ScaledPartialJpeg, SplicedPackagesEqualWholeFrameEncodesOfTheScaledPicture) {
  const int in_w = GetParam().in_w, in_h = GetParam().in_h;
  auto scaled = [&](const Pixels& frame) {
    Pixels out(static_cast<size_t>(kW) * kH * 4);
    EXPECT_EQ(libyuv::ARGBScale(frame.data(), in_w * 4, in_w, in_h, out.data(), kW * 4, kW, kH, libyuv::kFilterBox), 0);
    return out;
  };
  Pixels frame = jpeg_test::desktop_picture(in_w, in_h);
  auto offer = [&](const std::string& what) {
    SCOPED_TRACE(what);
    Mark();
    ASSERT_EQ(device_->OnFrameUpdate(frame.data(), in_w, in_h, kRefresh), 0);
    ASSERT_EQ(Offer(nullptr), 0);
    ASSERT_TRUE(WaitPackages(2));
    ASSERT_TRUE(WaitTwoPackagesSinceMark());
    const auto expected = WholeFramePackage(scaled(frame), kQuality);
    ASSERT_NO_FATAL_FAILURE(ExpectBothSlotsHold(expected));
  };
  ASSERT_NO_FATAL_FAILURE(offer("first frame"));
  ASSERT_EQ(device_->m_input_width, in_w);
  // Input columns and rows whose mapped places start or end on an MCU edge, and others.
  const int spots[][2] = {{32, 16}, {31, 15}, {96, 48}, {64, 40}, {21, 13}, {in_w - 1, in_h - 1}, {0, 0}, {500, 333}};
  uint32_t seed = 40;
  for (const auto& spot : spots) {
    const uint32_t partial_before = Partial();
    Paint(frame, 0, 0, 0, 0, 0);
    std::mt19937 rng(seed++);
    uint8_t* q = &frame[(static_cast<size_t>(spot[1]) * in_w + spot[0]) * 4];
    q[0] = static_cast<uint8_t>(rng()), q[1] = static_cast<uint8_t>(rng()), q[2] = static_cast<uint8_t>(rng());
    ASSERT_NO_FATAL_FAILURE(offer("pixel (" + std::to_string(spot[0]) + ", " + std::to_string(spot[1]) + ")"));
    EXPECT_EQ(Partial(), partial_before + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledPartialJpeg,
                         testing::Values(ScaleRow{"Enlarged", 1280, 720}, ScaleRow{"Reduced", 2560, 1440}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace partial_jpeg_test
