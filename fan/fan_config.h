// Fixed constants of the fan tools: proc and sysfs paths and GPIO lines.
#pragma once

namespace fan_config {

inline constexpr const char *kBoardModelPath = "/proc/sysboard/boardmodel";
inline constexpr const char *kSingleFanModel = "KRV-PX";
inline constexpr const char *kTwoFanModel = "KRV2-PX";
// The model entry's first line is read into a buffer of this size.
inline constexpr unsigned kModelLineSize = 64;

inline constexpr const char *kGpioExportPath = "/sys/class/gpio/export";
inline constexpr unsigned kFanIntGpio = 42;
inline constexpr unsigned kFanMaxGpio = 45;
inline constexpr unsigned kFanMinGpio = 46;
inline constexpr const char *kFanIntDirection = "/sys/class/gpio/gpio42/direction";
inline constexpr const char *kFanIntValue = "/sys/class/gpio/gpio42/value";
inline constexpr const char *kFanMaxDirection = "/sys/class/gpio/gpio45/direction";
inline constexpr const char *kFanMaxValue = "/sys/class/gpio/gpio45/value";
inline constexpr const char *kFanMinDirection = "/sys/class/gpio/gpio46/direction";
inline constexpr const char *kFanMinValue = "/sys/class/gpio/gpio46/value";

inline constexpr const char *kDirectionIn = "in";
inline constexpr const char *kDirectionOut = "out";
// Output directions with their level, taken by the kernel in one write.
inline constexpr const char *kDirectionHigh = "high";
inline constexpr const char *kDirectionLow = "low";
// A direction file is read into a buffer of this size ("out\n" and "in\n" fit).
inline constexpr unsigned kDirectionReadSize = 8;
// Each stream of a sysfs or proc file gets a buffer of this size of our own:
// the C library would otherwise size one with an fstat, for a few bytes.
// glibc does not buffer through a smaller one: it writes each fputs at once,
// and after a refused write may send stale bytes again at fclose.
inline constexpr unsigned kStreamBufferSize = 128;
inline constexpr const char *kLevelHigh = "1\n";
inline constexpr const char *kLevelLow = "0\n";

// Names as they appear on the command line and in the report lines.
inline constexpr const char *kFanIntName = "FAN_INT";
inline constexpr const char *kFanMaxName = "FAN_MAX";
inline constexpr const char *kFanMinName = "FAN_MIN";
inline constexpr unsigned kFanWordLength = 7;
inline constexpr const char *kStateOn = "ON";
inline constexpr unsigned kStateOnLength = 2;
inline constexpr const char *kStateOff = "OFF";
inline constexpr unsigned kStateOffLength = 3;

// Initial level of line 45 at set-up, by board.
inline constexpr unsigned kSingleFanMaxLevel = 1;
inline constexpr unsigned kTwoFanMaxLevel = 0;

// Runs of the fan tools take turns through this lock file, so that one run's
// set-up and switch are never interleaved with another's. It lives in /run,
// which only root can write: no other user can plant, replace or hold it.
// A run tries it at once and then every step until the wait is over
// (monotonic time); a run that does not hold it writes no GPIO file.
inline constexpr const char *kLockPath = "/run/fangpio.lock";
inline constexpr unsigned kLockFileMode = 0600;
inline constexpr long long kLockWaitNs = 5000000000LL;
inline constexpr long long kLockStepNs = 10000000LL;

// Exit statuses of both tools.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 255;

}  // namespace fan_config
