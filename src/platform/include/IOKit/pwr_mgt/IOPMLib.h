// Stand-in for the system power registration of IOKit, backed by the simulated machine.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOMessage.h>

#include <cstdint>

typedef uint32_t io_object_t;
typedef uint32_t io_service_t;
typedef uint32_t io_connect_t;
typedef uint32_t natural_t;
struct IONotificationPort;
typedef IONotificationPort* IONotificationPortRef;
typedef void (*IOServiceInterestCallback)(void* refcon, io_service_t service, natural_t messageType,
                                          void* messageArgument);

// Registers for sleep and wake notifications; 0 on failure. The notifications arrive on
// the run loop that the port's source is added to.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier);
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);
