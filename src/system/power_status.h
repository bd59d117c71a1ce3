// The power thread: receives the system's sleep and wake notifications, always lets the
// system sleep, and keeps the sleep flag the main loop reads.
#pragma once

#include <cstdint>

// Body of the power thread: registers for power notifications and runs the thread's run
// loop for ever. Returns only when the registration failed.
void start_power_monitor();
// The notification handler (runs on the power thread's run loop).
void MySleepCallBack(void* refcon, uint32_t service, uint32_t messageType, void* messageArgument);
// 1 between will-sleep and has-powered-on, else 0. Any thread.
int32_t is_sys_sleep();
