// Fixed constants of the fan tools: proc and sysfs paths and GPIO lines.
#pragma once

namespace fan_config {

inline constexpr const char *kBoardModelPath = "/proc/sysboard/boardmodel";
inline constexpr const char *kSingleFanModel = "KRV-PX";
inline constexpr const char *kTwoFanModel = "KRV2-PX";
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

}  // namespace fan_config
