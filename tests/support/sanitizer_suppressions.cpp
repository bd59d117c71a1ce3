// What the sanitizers must not report in the test executables, compiled into each of them
// (the runtimes ask for these functions at start; without a sanitizer they are unused).
//
// Both entries are about fontconfig, which Pango uses to find fonts, and is not built with
// the sanitizers:
// - LeakSanitizer: fontconfig keeps its patterns and font sets as encoded offsets rather
//   than pointers, so the scan finds no pointer to memory that fontconfig still holds for
//   the font map the view layer keeps for the process; every such block shows as a leak.
// - ThreadSanitizer: Pango loads fontconfig's configuration on a thread of its own and
//   waits for it with GLib's futex-based locks, which ThreadSanitizer cannot see, so reads
//   of the cache files that thread mapped show as races with its mmap.
// Leaks and races in our own code still show: a suppression matches only a report whose
// stack passes through fontconfig.

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so.1\n"; }

// Weak: the adapter emulator's executables take the emulator's list, which covers GLib.
// Pango also matches fonts on threads of its own and hands the results over with GLib's
// locks, which an uninstrumented GLib does not show to the sanitizer.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so.1\nrace:libpangoft2-1.0.so\nrace:libpango-1.0.so\nrace:libglib-2.0.so\n";
}
