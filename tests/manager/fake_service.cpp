// A stand-in for the display service in supervision tests, named MacKalvoscope like it:
// it records its start as a file named by its pid in the folder $FAKE_SERVICE_STARTS
// (when set), then waits for the terminate signal (default action: it ends), or ends by
// itself after $FAKE_SERVICE_LIFETIME_MS milliseconds when that is set and positive.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
  if (const char* folder = std::getenv("FAKE_SERVICE_STARTS")) {
    const std::string path = std::string(folder) + "/" + std::to_string(getpid());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd >= 0) close(fd);
  }
  const char* lifetime = std::getenv("FAKE_SERVICE_LIFETIME_MS");
  const long ms = lifetime ? std::atol(lifetime) : 0;
  if (ms > 0) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    return 0;
  }
  for (;;) pause();
}
