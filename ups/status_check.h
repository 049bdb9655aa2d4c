// The query table and the status check that gridwatch runs.
#pragma once

#include <cstdint>

#include "ups/hid_transport.h"

struct QueryEntry {
    int32_t index;
    char command[8];         // command bytes, CR last, zeros after
    int32_t command_length;  // bytes to send, CR included
    int32_t reply_length;    // reply expected, through its CR
};

extern QueryEntry QZSeriesCmd[2];

// Return: 1 always.
int InitQZSeriesCmd(QueryEntry *table);
// Return: 0 once a reply of exactly `expected` bytes is in dev->reply, 1 after every try failed.
int QueryUps(DeviceRecord *dev, const QueryEntry *entry, int expected);
// Return: the exit status of gridwatch for this node path.
int CheckUpsStatus(const char *path);
