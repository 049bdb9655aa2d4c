// How the command log's time stamp line reads, for the console's tests.
#pragma once

#include <ctime>
#include <string>

namespace console_test {

// The ctime line for t in UTC, line feed included.
inline std::string CtimeLine(time_t t) {
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &parts);
    return text;
}

}  // namespace console_test
