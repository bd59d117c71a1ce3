// What the sanitizers must not report in the manager app's own executable when it is built
// with them (the runtimes ask for these functions at start; without a sanitizer they are
// unused). Both are about the text engine's libraries, which are not built with the
// sanitizers:
// - LeakSanitizer: fontconfig, which Pango's font map loads, keeps its patterns and font
//   sets as encoded offsets rather than pointers, so memory it still holds shows as leaks.
// - ThreadSanitizer: Pango loads fontconfig and matches fonts on threads of its own and hands
//   the results over with GLib's futex-based locks, which an uninstrumented GLib does not
//   show to the sanitizer.
// A suppression matches only a report whose stack passes through those libraries, so leaks
// and races in our own code still show.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so.1\n"; }

extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so.1\nrace:libpangoft2-1.0.so\nrace:libpango-1.0.so\nrace:libglib-2.0.so\n";
}
