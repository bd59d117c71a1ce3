// The supervisor's version scan: the bundled service executable read once per app start
// on a global queue, its version text published on the main queue (see HelperMonitor.h).
#include <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "manager/HelperMonitor.h"
#include "manager/helper_version_scan.h"
#include "manager/system_log.h"

// Looks the executable up in the bundle on the caller's thread and leaves the slow read to a
// global queue. The queued block holds the monitor only weakly, so a pending scan doesn't prolong
// its life.
void HelperMonitor::extractHelperVersion() {
  std::shared_ptr<NSURL> url = bundle_->URLForResource(helperName, std::nullopt);
  if (!url) {
    // Set directly on the calling thread; the scan's results go through the main queue instead.
    setHelperVersion("Not found");
    manager::log_line("[ZTDisplayManager] Helper binary not found in bundle");
    return;
  }
  manager::log_line("[ZTDisplayManager] Extracting helper version from: " + url->path());
  std::weak_ptr<HelperMonitor> weak = weak_from_this();
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                 [url, weak] { scanHelperVersion(url, weak); });
}

// Uses only its arguments, since the monitor may be gone by the time it runs; every outcome
// reaches the monitor through one of the two publishing methods below.
void HelperMonitor::scanHelperVersion(std::shared_ptr<NSURL> url, std::weak_ptr<HelperMonitor> weak) {
  // The whole file, as Data(contentsOf:) reads it; a folder or an unreadable file fails.
  std::vector<uint8_t> bytes;
  // Stays false when the open, the fstat or the regular-file test fails. An empty regular file
  // still counts as read and then ends as NoMarker.
  bool read = false;
  const int fd = open(url->path().c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    read = true;
    uint8_t buffer[1 << 16];
    for (;;) {
      // The leading :: is needed because the local flag `read` hides the system call's name.
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // An error part-way discards the whole read, so a truncated file is never scanned; n == 0 is
      // the normal end and keeps the flag true.
      if (n < 0) read = false;
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
  }
  if (fd >= 0) close(fd);
  if (!read) {
    setVersionUnknown(weak);
    manager::log_line("[ZTDisplayManager] Failed to read helper binary data");
    return;
  }
  manager::VersionScan scan = manager::scan_version_bytes(bytes.data(), bytes.size());
  bytes = {};  // the bytes go once the scan is done
  switch (scan.outcome) {
    case manager::VersionScanOutcome::NoMarker:
      setVersionUnknown(weak);
      manager::log_line("[ZTDisplayManager] Version marker not found in binary");
      return;
    case manager::VersionScanOutcome::EmptyVersion:
      setVersionUnknown(weak);
      manager::log_line("[ZTDisplayManager] Failed to parse version number");
      return;
    case manager::VersionScanOutcome::Found:
      publishHelperVersion(weak, std::move(scan.text));
      return;
  }
}

// The weak reference is locked only inside the main-queue block, so a monitor that has gone by
// then is skipped.
void HelperMonitor::setVersionUnknown(std::weak_ptr<HelperMonitor> weak) {
  dispatch_async(dispatch_get_main_queue(), [weak] {
    if (std::shared_ptr<HelperMonitor> self = weak.lock()) self->setHelperVersion("Unknown");
  });
}

// The log line is written even when the monitor no longer exists; only the property update depends
// on it.
void HelperMonitor::publishHelperVersion(std::weak_ptr<HelperMonitor> weak, std::string text) {
  dispatch_async(dispatch_get_main_queue(), [weak, text = std::move(text)] {
    if (std::shared_ptr<HelperMonitor> self = weak.lock()) self->setHelperVersion(text);
    manager::log_line("[ZTDisplayManager] Helper version: " + text);
  });
}
