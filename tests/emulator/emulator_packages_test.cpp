// Picture packages on bulk endpoint 0x04 of emulated adapters, through plain libusb calls:
// decoded into the monitor's picture (checked against the source pixels), refused when they
// violate their format, and the injected bulk faults.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/temp_dir.h"
#include "test_packages.h"
#include "usb_host.h"
#include "table_rows.h"

namespace emu {
namespace {

using emu_test::PrintTo;

using emu_test::EmulatorTest;
using emu_test::Host;
using namespace std::chrono_literals;

class Packages : public EmulatorTest {
 protected:
  // Powers the adapter, sets a w x h output and starts the transfer, as a driver would.
  Host start(const EmulatedAdapter& a, int w, int h) {
    Host host = open(a);
    EXPECT_EQ(host.function(fn::kPower, {1, 2}), 0);
    EXPECT_EQ(host.function(fn::kVideoIn, {uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h), 0x22, 0}), 0);
    EXPECT_EQ(host.function(fn::kVideoOut, {16, 0, uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h)}), 0);
    EXPECT_EQ(host.function(fn::kStartTransfer, {1}), 0);
    return host;
  }
};

TEST_F(Packages, JpegIsDrawnIntoTheMonitorPicture) {
  auto a = bus.plug({.chip = Chip::N2});
  Host h = start(*a, 96, 60);
  const Picture src = emu_test::test_picture(96, 60);
  auto jpeg = emu_test::encode_jpeg(src, {.extra_rows = 4});  // 64 rows: whole MCU rows
  ASSERT_EQ(h.bulk(jpeg), 0);

  const BulkRecord rec = a->bulks().back();
  EXPECT_TRUE(rec.accepted()) << rec.error;
  EXPECT_EQ(rec.kind, PackageKind::Jpeg);
  EXPECT_EQ(rec.length, jpeg.size());
  EXPECT_EQ(rec.rect, (Rect{0, 0, 96, 60}));
  const Picture got = a->picture();
  ASSERT_EQ(got.width, 96);
  ASSERT_EQ(got.height, 60);
  auto diff = emu_test::compare(got, src, {0, 0, 96, 60});
  EXPECT_LT(diff.mean, 3.0);
  EXPECT_LE(diff.max, 40);

  // The PNG file holds the same pixels.
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/monitor.png";
  ASSERT_TRUE(a->write_png(path));
  const Picture png = emu_test::read_png(path);
  ASSERT_EQ(png.width, 96);
  EXPECT_EQ(emu_test::compare(png, got, {0, 0, 96, 60}).max, 0);
  const auto st = a->state();
  EXPECT_EQ(st.counters.jpeg_packages, 1);
  EXPECT_EQ(st.counters.bulk_bytes, jpeg.size());
}

// A block package changes its rectangle only; a zero-length packet after a package whose
// length is a multiple of 512 is no package.
TEST_F(Packages, BlockPackageDrawsItsRectangle) {
  auto a = bus.plug({.chip = Chip::E1});
  Host h = start(*a, 64, 40);
  Picture src(64, 40);  // pairs of equal pixels, which share their chroma exactly
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 64; x += 2) {
      const uint8_t c[4] = {uint8_t(20 + 3 * x), uint8_t(40 + 4 * y), uint8_t(200 - 2 * x), 0xFF};
      std::copy_n(c, 4, src.pixel(x, y));
      std::copy_n(c, 4, src.pixel(x + 1, y));
    }
  }
  const Rect r{16, 8, 16, 16};  // 16 * 16 * 2 + 16 = 528 bytes
  auto pkg = emu_test::block_package(src, r, false);
  ASSERT_EQ(h.bulk(pkg), 0);
  const Rect r2{0, 0, 8, 31};  // 8 * 31 * 2 + 16 = 512 bytes
  auto pkg2 = emu_test::block_package(src, r2, false);
  ASSERT_EQ(pkg2.size(), 512u);
  ASSERT_EQ(h.bulk(pkg2), 0);
  ASSERT_EQ(h.bulk({}), 0);

  const Picture got = a->picture();
  EXPECT_LE(emu_test::compare(got, src, r).max, 4);
  EXPECT_LE(emu_test::compare(got, src, r2).max, 4);
  const Picture black(64, 40);
  EXPECT_EQ(emu_test::compare(got, black, {40, 0, 24, 40}).max, 0);  // untouched
  const auto b = a->bulks();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].rect, r);
  EXPECT_TRUE(b[1].accepted());
  EXPECT_TRUE(b[2].zero_length());
  EXPECT_TRUE(b[2].error.empty());
  const auto st = a->state();
  EXPECT_EQ(st.counters.packages, 2);
  EXPECT_EQ(st.counters.block_packages, 2);
  EXPECT_EQ(st.counters.zero_length_packets, 1);
  EXPECT_EQ(st.counters.package_errors, 0);
}

// Refused packages are counted and recorded, the transfer itself succeeds, nothing is drawn.
TEST_F(Packages, RefusedPackagesAreCountedNotDrawn) {
  auto a = bus.plug({.chip = Chip::N4});
  Host h = start(*a, 32, 16);
  const Picture src = emu_test::test_picture(32, 16);
  auto pkg = emu_test::block_package(src, {0, 0, 32, 16}, true);
  pkg[1] = 0x00;  // the marker of a chip without JPEG
  ASSERT_EQ(h.bulk(pkg), 0);
  ASSERT_EQ(h.function(fn::kStartTransfer, {0}), 0);
  ASSERT_EQ(h.bulk(emu_test::encode_jpeg(src)), 0);  // well formed, but the transfer is stopped

  const auto b = a->bulks();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NE(b[0].error.find("marker"), std::string::npos) << b[0].error;
  EXPECT_EQ(b[1].kind, PackageKind::Jpeg);
  EXPECT_EQ(b[1].error, "package while the transfer is stopped");
  EXPECT_EQ(a->state().counters.package_errors, 2);
  EXPECT_EQ(emu_test::compare(a->picture(), Picture(32, 16), {0, 0, 32, 16}).max, 0);
}

TEST_F(Packages, PowerOffBlanksThePicture) {
  auto a = bus.plug({.chip = Chip::E4});
  Host h = start(*a, 32, 16);
  ASSERT_EQ(h.bulk(emu_test::encode_jpeg(emu_test::test_picture(32, 16))), 0);
  EXPECT_GT(emu_test::compare(a->picture(), Picture(32, 16), {0, 0, 32, 16}).max, 0);
  ASSERT_EQ(h.function(fn::kPower, {0, 2}), 0);
  EXPECT_EQ(emu_test::compare(a->picture(), Picture(32, 16), {0, 0, 32, 16}).max, 0);
}

// A large package arrives as one transfer.
TEST_F(Packages, WholeFrameBlockPackageIsOneTransfer) {
  auto a = bus.plug({.chip = Chip::E2});
  Host h = start(*a, 1920, 1080);
  auto pkg = emu_test::block_package(Picture(1920, 1080), {0, 0, 1920, 1080}, false);
  ASSERT_EQ(pkg.size(), 4147216u);
  int sent = 0;
  ASSERT_EQ(h.bulk(pkg, 3000, &sent), 0);
  EXPECT_EQ(sent, int(pkg.size()));
  const auto b = a->bulks();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0].accepted()) << b[0].error;
  EXPECT_EQ(b[0].length, pkg.size());
}

struct BulkFaultRow {
  const char* name;
  BulkFault kind;
  int libusb_error;
  Outcome outcome;
};

class BulkFaults : public Packages, public ::testing::WithParamInterface<BulkFaultRow> {};

// The second package faults and is not drawn; the first and the third are.
TEST_P(BulkFaults, HitTheNthPackage) {
  const BulkFaultRow& row = GetParam();
  auto a = bus.plug({.chip = Chip::N2});
  a->add_bulk_fault({.kind = row.kind, .after = 1});
  Host h = start(*a, 32, 16);
  const auto first = emu_test::encode_jpeg(emu_test::test_picture(32, 16, 0));
  const auto second = emu_test::encode_jpeg(emu_test::test_picture(32, 16, 40));
  ASSERT_EQ(h.bulk(first), 0);
  const Picture before = a->picture();
  EXPECT_EQ(h.bulk(second, 300), row.libusb_error);
  EXPECT_EQ(emu_test::compare(a->picture(), before, {0, 0, 32, 16}).max, 0);
  if (row.kind == BulkFault::Stall) {
    EXPECT_EQ(h.bulk(second), LIBUSB_ERROR_PIPE) << "a halted endpoint stays halted";
    EXPECT_EQ(libusb_clear_halt(h.handle, 0x04), 0);
  }
  ASSERT_EQ(h.bulk(second), 0);
  EXPECT_GT(emu_test::compare(a->picture(), before, {0, 0, 32, 16}).max, 0);

  const auto b = a->bulks();
  EXPECT_EQ(b[1].outcome, row.outcome);
  EXPECT_TRUE(b.back().accepted());
  const auto st = a->state();
  EXPECT_EQ(st.held_transfers, 0);
  EXPECT_EQ(st.counters.accepted, 2);
  EXPECT_EQ(st.counters.timed_out, row.kind == BulkFault::Timeout ? 1 : 0);
  EXPECT_EQ(st.counters.clear_halts, row.kind == BulkFault::Stall ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BulkFaults,
    ::testing::Values(BulkFaultRow{"Timeout", BulkFault::Timeout, LIBUSB_ERROR_TIMEOUT, Outcome::TimedOut},
                      BulkFaultRow{"Fail", BulkFault::Fail, LIBUSB_ERROR_IO, Outcome::Failed},
                      BulkFaultRow{"Stall", BulkFault::Stall, LIBUSB_ERROR_PIPE, Outcome::Stalled}),
    emu_test::RowName());

// A bus rate holds every bulk transfer until its bytes have had their time on the bus:
// each package arrives at least its length divided by the rate after the one before it
// (which ended before it was submitted), and the whole run takes at least the sum. Only
// lower bounds: a busy machine makes transfers later, never earlier.
struct RateRow {
  const char* name;
  BusProfile profile;
  double bytes_per_second;
};
void PrintTo(const RateRow& row, std::ostream* os) { *os << row.name; }

class BusRate : public Packages, public testing::WithParamInterface<RateRow> {};

TEST_P(BusRate, PackagesTakeTheirTimeOnTheBus) {
  auto a = bus.plug({.chip = Chip::N2, .bus = GetParam().profile});
  Host h = start(*a, 1024, 768);
  const Picture src = emu_test::test_picture(1024, 768);
  const auto package = emu_test::block_package(src, {0, 0, 1024, 768}, true);  // 1.5 MiB
  constexpr int kPackages = 4;
  const auto bus_time = std::chrono::duration<double>(double(package.size()) / GetParam().bytes_per_second);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackages; ++i) ASSERT_EQ(h.bulk(package, 10000), 0);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, kPackages * bus_time);

  const auto packages = a->bulks();
  ASSERT_EQ(packages.size(), size_t(kPackages));
  for (size_t i = 0; i < packages.size(); ++i) {
    EXPECT_TRUE(packages[i].accepted()) << packages[i].error;
    EXPECT_GE(packages[i].arrived - started, double(i + 1) * bus_time) << "package " << i;
    if (i > 0) EXPECT_GE(packages[i].arrived - packages[i - 1].arrived, bus_time) << "package " << i;
  }
  // Drawn as the decoder decodes the package.
  const DecodedPackage d = decode_package(package, {1024, 768, true});
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(a->picture().bgra, d.bgra);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BusRate,
                         testing::Values(RateRow{"Usb2HighSpeed", BusProfile::Usb2High, 40e6},
                                         RateRow{"Usb3", BusProfile::Usb3, 350e6}),
                         emu_test::RowName());

}  // namespace
}  // namespace emu
