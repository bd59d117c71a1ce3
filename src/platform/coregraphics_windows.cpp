// The window list and the window image of the simulated window server.
#include <CoreGraphics/CoreGraphics.h>

#include "cgimage.h"
#include "machine.h"
#include "simmac/simmac.h"

const CFStringRef kCGWindowName = new __CFString("kCGWindowName");
const CFStringRef kCGWindowOwnerName = new __CFString("kCGWindowOwnerName");
const CFStringRef kCGWindowNumber = new __CFString("kCGWindowNumber");

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption, CGWindowID) {
  simmac::Machine& m = simmac::machine();
  const int64_t now = simmac::monotonic_ms();
  std::lock_guard lock(m.mutex);
  // Recorded before the availability check, so queries that fail are logged too.
  m.query_times.push_back(now);
  if (m.window_list_unavailable) return nullptr;
  const bool names_visible = m.permission_now(now);
  auto* list = new __CFArray();
  // Numbers start at 1 on every call and follow the order of the owners, so a window's number
  // shifts when an earlier owner goes. They are stored as strings.
  int number = 1;
  for (const std::string& owner : m.window_owners) {
    auto* info = new __CFDictionary();
    // The new string's only reference passes to the dictionary, and the dictionary's to the list,
    // so releasing the list frees everything.
    info->entries.emplace_back(kCGWindowOwnerName->value, CFStringCreateWithCString(owner.c_str()));
    info->entries.emplace_back(kCGWindowNumber->value,
                               CFStringCreateWithCString(std::to_string(number++).c_str()));
    if (names_visible)
      info->entries.emplace_back(kCGWindowName->value, CFStringCreateWithCString((owner + " window").c_str()));
    list->items.push_back(info);
  }
  return list;
}

CGImageRef CGWindowListCreateImage(CGRect bounds, CGWindowListOption, CGWindowID, CGWindowImageOption) {
  simmac::Machine& m = simmac::machine();
  const int64_t now = simmac::monotonic_ms();
  std::lock_guard lock(m.mutex);
  // Asking without permission counts as a prompt. A negative first_prompt_ms means none so far, so
  // later prompts leave the first time alone.
  if (!m.permission_now(now)) {
    ++m.prompts;
    if (m.first_prompt_ms < 0) m.first_prompt_ms = now;
  }
  // The image has a size but no pixel bytes, with or without permission.
  auto* image = new CGImage();
  image->width = static_cast<size_t>(bounds.size.width);
  image->height = static_cast<size_t>(bounds.size.height);
  return image;
}
