// A separate process that talks to the adapters its parent emulates: it inherits the
// preload library and UMOCKDEV_DIR.
//
//   child_probe MARKER  For each adapter of the vendor id: writes MARKER (a byte, as a number)
//                       to XDATA 0x1000 and prints the identification bytes it reads. Exit
//                       status 0 when it found and spoke to at least one adapter.
//   child_probe hold    Opens the first adapter, claims interface 3, sends one report (which
//                       claims interface 0), prints "claimed" and waits to be killed.
//   child_probe loop    The same, then sends reports without a pause until it is killed.
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_config.h"

namespace {

int hold(bool loop) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 2;
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, KALVO_USB_VID, KALVO_USB_PID2);
  if (!h) return 1;
  unsigned char w[8] = {0xB6, 0x10, 0x00, 0x01};
  if (libusb_claim_interface(h, 3) != 0 || libusb_control_transfer(h, 0x21, 0x09, 0x0300, 0, w, 8, 1000) != 8)
    return 1;
  std::printf("claimed\n");
  std::fflush(stdout);
  for (;;) {
    if (!loop) {
      pause();
      continue;
    }
    ++w[3];
    libusb_control_transfer(h, 0x21, 0x09, 0x0300, 0, w, 8, 1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "hold") == 0) return hold(false);
  if (argc > 1 && std::strcmp(argv[1], "loop") == 0) return hold(true);
  const int marker = argc > 1 ? std::atoi(argv[1]) : 0;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 2;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  int spoken = 0;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != KALVO_USB_VID) continue;
    libusb_device_handle* h = nullptr;
    if (libusb_open(list[i], &h) != 0) continue;
    libusb_set_auto_detach_kernel_driver(h, 1);
    unsigned char w[8] = {0xB6, 0x10, 0x00, static_cast<unsigned char>(marker)};
    unsigned char r[8] = {0xB5, 0xFF, 0x00};
    if (libusb_claim_interface(h, 3) == 0 &&
        libusb_control_transfer(h, 0x21, 0x09, 0x0300, 0, w, 8, 1000) == 8 &&
        libusb_control_transfer(h, 0x21, 0x09, 0x0300, 0, r, 8, 1000) == 8 &&
        libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, r, 8, 1000) == 8) {
      std::printf("%d:%d %02x %02x %02x\n", libusb_get_bus_number(list[i]),
                  libusb_get_device_address(list[i]), r[3], r[4], r[5]);
      ++spoken;
    }
    libusb_release_interface(h, 3);
    libusb_close(h);
  }
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return spoken > 0 ? 0 : 1;
}
