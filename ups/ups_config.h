// Fixed constants of the UPS tool: device paths, vendor, waits and retries.
#pragma once

#include <cstdint>

namespace ups_config {

inline constexpr int16_t kVendorId = 0x0590;          // the UPS maker's USB vendor ID
inline constexpr const char *kLockPath = "/var/lock/pwrd.lock";
inline constexpr unsigned kLockFileMode = 0644;
inline constexpr int kLockTries = 10000;
inline constexpr unsigned kLockPollUs = 100000;       // 0.1 s between lock tries
inline constexpr int kQueryTries = 20;
inline constexpr unsigned kReplyWaitS = 1;            // the UPS answers within this wait
inline constexpr int kOpenTries = 2;
inline constexpr int kDrainBytes = 520;               // room for 65 queued event records
inline constexpr int kUsagesPerField = 64;
inline constexpr int kReplySize = 64;
inline constexpr int kOutputValues = 10;              // a short command is zero-filled to this
inline constexpr int kRawReadSize = 64;
inline constexpr const char *kNodePrefix = "/dev/usb/hiddev";
inline constexpr int kNodeCount = 16;
inline constexpr const char *kCmdLogPath = "./CmdLogFile";
inline constexpr unsigned kCmdLogMode = 0666;         // the default for new files, less the umask
inline constexpr long long kNsPerS = 1000000000LL;
inline constexpr long long kCmdLogLockWaitNs = 3 * kNsPerS;   // a holder keeps the log's lock for one entry
inline constexpr long long kCmdLogLockStepNs = 10000000LL;    // 10 ms between tries
inline constexpr const char *kConsoleName = "gridwatch-console";  // argv[0] that starts the console
inline constexpr char kCR = 13;

// Output report 0, field 0 carries a command, one byte per usage value.
inline constexpr unsigned kCmdReportId = 0;
inline constexpr unsigned kCmdFieldIndex = 0;

// The query table's rows and what the status check reads of their replies.
inline constexpr int kStatusRow = 0;                  // "Q1"
inline constexpr int kChargeRow = 1;                  // "Bl ?"
inline constexpr int kStatusReplyLength = 47;
inline constexpr int kChargeReplyLength = 4;
inline constexpr int kUtilityFailPos = 38;            // status bit 7 in the Q1 reply

}  // namespace ups_config
