// Carries the UPS's CR-terminated text protocol over hiddev report values.
#pragma once

#include <cstdint>

struct DeviceRecord {
    int32_t index;     // node number N of /dev/usb/hiddevN
    int32_t number;    // index + 1, as the console lists it
    int32_t fd;        // open handle, or -1
    char path[20];     // room for "/dev/usb/hiddev15" and its terminator
    char reply[64];    // last reply, zero bytes after it
};

// Return: an open handle (>= 0) on a node of the UPS vendor, or -1 with nothing left open.
int OpenHIDUsb_Lib(const char *path);
// Return: 1 when the device behind fd has the UPS vendor ID, -1 otherwise.
int CheckHIDUsbVendor_Lib(int fd);
// Return: len when the command went out as output report 0, 0 when it did not.
int WriteCmdHIDUsb_Lib(int fd, const char *cmd, int32_t len);
// Return: the reply's length through its last CR (1..64), or 0 when none came.
int GetReportHIDUsb_Lib(DeviceRecord *dev);
// Return: bytes read (1..64), or the second failing read's result (0 or -1).
int ReadCmdHIDUsb_Lib(DeviceRecord *dev);
// Sleeps for the whole time: a signal that cuts the sleep short (a stop and
// continue, say) is followed by the rest of it, reckoned on the monotonic clock.
// Return: 0 once the time has passed, -1 when the sleep fails otherwise.
int WaitWholeSeconds(unsigned seconds);
