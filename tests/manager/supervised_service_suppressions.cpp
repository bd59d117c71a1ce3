// Built into the service that the end-to-end supervision test runs under the sanitizers,
// the one linked with umockdev's preload library: what ThreadSanitizer must not report in
// it. libusb, umockdev, GLib and libudev are not instrumented: libusb's own locking of a
// transfer between its event thread and the thread that submitted it (a transfer's lock
// destroyed by libusb_free_transfer after the event thread released it) and GLib's
// futex-based hand-overs are invisible to the sanitizer, as in the adapter emulator's
// executables. Races in the service's own code still show.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libusb-1.0.so\nrace:libumockdev-preload.so\nrace:libglib-2.0.so\nrace:libudev.so\n";
}
#endif
