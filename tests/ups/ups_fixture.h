// Sandbox set-up shared by the gridwatch black-box tests: node descriptions
// for the simulated UPS and a fixture that runs the released gridwatch.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tests/harness/sim_harness.h"

namespace upstest {

inline const std::string kQ1 = "Q1\r";
inline const std::string kBl = "Bl ?\r";
inline const std::string kNode = "/dev/usb/hiddev0";
inline const std::string kNodeFile = "fs/dev/usb/hiddev0";
inline const std::string kLockFile = "fs/var/lock/pwrd.lock";

// Escapes bytes for a node description (commands and answers).
inline std::string esc(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f || c == '=') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One "on" line: the UPS answers `cmd` with `reply`, or stays silent.
inline std::string on(const std::string &cmd, const std::string &reply) {
    return "on " + esc(cmd) + "=" + esc(reply) + "\n";
}
inline std::string silent(const std::string &cmd) { return "on " + esc(cmd) + "=silent\n"; }

struct NodeShape {
    std::string in = "64";  // input reports and fields, as the sim describes them
    int out = 10;           // values in output report 0, field 0
    unsigned vendor = 0x0590;
};

// The layout goes in whole, however long (a fixed buffer would cut it short).
inline std::string node(const std::string &on_lines, const NodeShape &shape = {}) {
    char head[48];
    std::snprintf(head, sizeof head, "vendor=0x%04x\nout=%d\n", shape.vendor, shape.out);
    return head + ("in=" + shape.in + "\n") + on_lines;
}

// A UPS that answers both queries at once.
inline std::string answering_ups(char status_char = '0', const std::string &charge = "100\r",
                                 const NodeShape &shape = {}) {
    return node(on(kQ1, sim::q1_reply(status_char)) + on(kBl, charge), shape);
}

inline std::string repeat_lines(const char *fmt, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        char buf[128];
        std::snprintf(buf, sizeof buf, fmt, i);
        out += buf;
    }
    return out;
}

class GridwatchTest : public sim::SimTest {
protected:
    sim::RunResult gw(const std::vector<std::string> &args = {kNode}) {
        return run_tool(sim::gridwatch_bin(), args);
    }
    void put_ups(const std::string &description) { put(kNodeFile, description); }
};

// The report of a clean run against answering_ups('0').
inline const std::string kOnlineReport = "STATUS : ONLINE\nBCHARGE : 100\r\n";

}  // namespace upstest
