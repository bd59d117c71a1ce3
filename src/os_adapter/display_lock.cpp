#include "os_adapter/display_lock.h"

std::mutex g_display_lock;

// A std::mutex is ready once constructed; start-up still calls this before any display
// exists, which is where a platform mutex would be set up.
void osfree_init_display_lock() {}
