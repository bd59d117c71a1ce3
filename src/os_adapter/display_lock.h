// The display lock: serialises the creation and removal of virtual displays and the
// serial-number table. Not recursive.
#pragma once

#include <mutex>

extern std::mutex g_display_lock;
// Called once by start-up before any virtual display exists.
void osfree_init_display_lock();
