// Stand-in for the IOKit power messages the system handles.
#pragma once

#include <cstdint>

typedef int32_t IOReturn;
#define kIOReturnSuccess 0
#define iokit_common_msg(message) (0xE0000000u | (message))
#define kIOMessageCanSystemSleep iokit_common_msg(0x270)
#define kIOMessageSystemWillSleep iokit_common_msg(0x280)
#define kIOMessageSystemWillNotSleep iokit_common_msg(0x290)
#define kIOMessageSystemHasPoweredOn iokit_common_msg(0x300)
#define kIOMessageSystemWillPowerOn iokit_common_msg(0x320)
