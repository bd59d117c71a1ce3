// The emulator under load: the time one adapter's 512-byte EDID read (128 four-byte XDATA
// reads, each a SET and a GET report) takes while three other adapters stream whole-frame
// 1920 x 1080 JPEG packages as fast as their bulk pipes take them, beside the same read on
// an idle bus. Plain libusb on emulated adapters; no rate limit (the decoding is the load).
//
// Usage: emulator_load_bench [ROUNDS]   (run with LD_PRELOAD=libumockdev-preload.so.0)
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "adapter_bus.h"
#include "test_packages.h"
#include "usb_host.h"

namespace {

using Clock = std::chrono::steady_clock;

emu_test::Host open_host(libusb_context* ctx, const emu::EmulatedAdapter& a) {
  emu_test::Host h;
  libusb_device* dev = nullptr;
  for (int i = 0; i < 500 && !dev; ++i) {
    dev = emu::find_device(ctx, a);
    if (!dev) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!dev || libusb_open(dev, &h.handle) != 0) {
    std::fprintf(stderr, "cannot open an emulated adapter\n");
    std::exit(1);
  }
  libusb_unref_device(dev);
  libusb_claim_interface(h.handle, 3);
  return h;
}

// Milliseconds of one EDID read: 128 reads of 4 bytes from XDATA 0xC000.
double edid_read_ms(emu_test::Host& h) {
  const auto t0 = Clock::now();
  for (int i = 0; i < 128; ++i) {
    std::array<uint8_t, 4> v{};
    if (h.xdata_read(uint16_t(0xC000 + 4 * i), v) != 0) {
      std::fprintf(stderr, "EDID read failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-40s median %8.1f ms  max %8.1f ms  (%zu reads)\n", what, ms[ms.size() / 2], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  emu::AdapterBus bus;  // before libusb and before other threads
  auto reader = bus.plug({.chip = emu::Chip::E1});
  std::vector<std::shared_ptr<emu::EmulatedAdapter>> streamers;
  for (int i = 0; i < 3; ++i) streamers.push_back(bus.plug({.chip = emu::Chip::N2}));
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 1;

  emu_test::Host r = open_host(ctx, *reader);
  std::vector<double> idle;
  for (int i = 0; i < rounds; ++i) idle.push_back(edid_read_ms(r));

  const auto jpeg = emu_test::encode_jpeg(emu_test::test_picture(1920, 1080), {.quality = 80});
  std::atomic<bool> stop{false};
  std::atomic<long> packages{0};
  std::vector<std::thread> threads;
  for (auto& a : streamers) {
    emu_test::Host h = open_host(ctx, *a);
    // Powered, a 1920 x 1080 output and the transfer started, as a driver leaves it: every
    // package is decoded and drawn.
    h.function(emu::fn::kPower, {1, 2});
    h.function(emu::fn::kVideoIn, {0x07, 0x80, 0x04, 0x38, 0x22, 0});
    h.function(emu::fn::kVideoOut, {16, 0, 0x07, 0x80, 0x04, 0x38});
    h.function(emu::fn::kStartTransfer, {1});
    threads.emplace_back([&, h]() mutable {
      while (!stop.load()) {
        if (h.bulk(jpeg, 10000) == 0) packages.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the streams are running
  std::vector<double> loaded;
  const auto t0 = Clock::now();
  const long p0 = packages.load();
  for (int i = 0; i < rounds; ++i) loaded.push_back(edid_read_ms(r));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long streamed = packages.load() - p0;
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& a : streamers) {
    const auto c = a->state().counters;
    if (c.accepted == 0 || c.package_errors > 0) {
      std::fprintf(stderr, "the streams were not drawn (%d drawn, %d refused: %s)\n", c.accepted, c.package_errors,
                   a->bulks().back().error.c_str());
      return 1;
    }
  }

  report("EDID read, bus idle", idle);
  report("EDID read, three adapters streaming", loaded);
  std::printf("streamed meanwhile: %ld JPEG packages of %zu bytes (%.1f per second over 3 adapters)\n", streamed,
              jpeg.size(), streamed / seconds);
  libusb_exit(ctx);
  return 0;
}
