// The receive's collection (GetReportHIDUsb_Lib) over arbitrary input report
// layouts and values, in-process on the simulated appliance.
//
// The input gives the unit's layout (reports x fields x values), the low
// byte of every value (the unit's state, or the answer to a command sent
// first) and, for wide fields, the 24 bits above it. The simulated unit
// holds byte-wide values; the ioctl wrapper below widens what it answers
// for a usage to the field's width, as a unit with 16- or 32-bit fields
// would report it. Optionally one call of the exchange is made to fail.
//
// Without a failure the reply must be exactly the collection rule's result;
// with one, the reply must still be a well-formed reply.
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/hiddev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_sandbox.h"
#include "tests/ups/ups_fixture.h"
#include "ups/hid_transport.h"
#include "ups/ups_config.h"

namespace {

// The simulation's limits: reports, fields a report, values a field, and
// state bytes it keeps from a description.
constexpr int kReports = 8;
constexpr int kFields = 8;
constexpr int kValues = 256;
constexpr int kStateBytes = 1024;
constexpr int kAnswerBytes = 512;

struct Layout {
    int reports = 0;
    int fields[kReports] = {};
    int values[kReports][kFields] = {};
    bool wide[kReports][kFields] = {};
    uint32_t high[kReports][kFields][kValues] = {};  // bits 8..31 of each value
};

Layout g_layout;

// Report IDs as the simulation numbers them: 0 for a lone report, else 1..n.
int report_index(unsigned id) { return g_layout.reports == 1 ? 0 : static_cast<int>(id) - 1; }

}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

// Every ioctl of the transport comes here (linked with --wrap=ioctl).
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const int result = __real_ioctl(fd, request, arg);
    if (result == 0 && request == HIDIOCGUSAGE) {
        auto *ref = static_cast<hiddev_usage_ref *>(arg);
        const int r = report_index(ref->report_id);
        if (ref->report_type == HID_REPORT_TYPE_INPUT && r >= 0 && r < kReports &&
            ref->field_index < kFields && ref->usage_index < kValues) {
            const uint32_t low = static_cast<uint32_t>(ref->value) & 0xffU;
            const uint32_t high = g_layout.high[r][ref->field_index][ref->usage_index];
            ref->value = static_cast<int32_t>((high << 8) | low);
        }
    }
    return result;
}

namespace {

std::string layout_text() {
    std::string text;
    for (int r = 0; r < g_layout.reports; ++r) {
        if (r > 0) text += ';';
        for (int f = 0; f < g_layout.fields[r]; ++f) {
            if (f > 0) text += ',';
            text += std::to_string(g_layout.values[r][f]);
        }
    }
    return text;
}

// The collection rule: values in walk order, at most 64 usages a field;
// a value counts when its low byte is nonzero, and that byte is taken;
// at most 64 bytes are kept; the reply runs through the last CR kept.
std::string expected_reply(const std::string &low_bytes) {
    std::string kept;
    size_t reply_end = 0;
    size_t k = 0;
    for (int r = 0; r < g_layout.reports; ++r) {
        for (int f = 0; f < g_layout.fields[r]; ++f) {
            for (int u = 0; u < g_layout.values[r][f]; ++u, ++k) {
                if (u >= ups_config::kUsagesPerField) continue;
                const auto low = static_cast<unsigned char>(k < low_bytes.size() ? low_bytes[k] : 0);
                if (low == 0 || kept.size() >= static_cast<size_t>(ups_config::kReplySize)) continue;
                kept += static_cast<char>(low);
                if (low == static_cast<unsigned char>(ups_config::kCR)) reply_end = kept.size();
            }
        }
    }
    return kept.substr(0, reply_end);
}

void check_reply(const DeviceRecord &dev, const DeviceRecord &before, int result,
                 const std::string *expected) {
    FUZZ_CHECK(result >= 0 && result <= ups_config::kReplySize, "result %d", result);
    const auto *reply = reinterpret_cast<const unsigned char *>(dev.reply);
    for (int i = result; i < ups_config::kReplySize; ++i) {
        FUZZ_CHECK(reply[i] == 0, "byte %d after a reply of %d is 0x%02x", i, result, reply[i]);
    }
    for (int i = 0; i < result; ++i) {
        FUZZ_CHECK(reply[i] != 0, "zero byte at %d inside a reply of %d", i, result);
    }
    if (result > 0) {
        FUZZ_CHECK(reply[result - 1] == ups_config::kCR, "reply of %d does not end in CR", result);
    }
    FUZZ_CHECK(dev.index == before.index && dev.number == before.number && dev.fd == before.fd &&
                   std::memcmp(dev.path, before.path, sizeof dev.path) == 0,
               "the receive wrote outside the reply");
    if (expected != nullptr) {
        const std::string got(dev.reply, static_cast<size_t>(result));
        FUZZ_CHECK(got == *expected, "reply \"%s\", expected \"%s\"", sim::escaped(got).c_str(),
                   sim::escaped(*expected).c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    g_layout = Layout{};
    g_layout.reports = in.ConsumeIntegralInRange(0, kReports);
    int total = 0;
    for (int r = 0; r < g_layout.reports; ++r) {
        g_layout.fields[r] = in.ConsumeIntegralInRange(0, kFields);
        for (int f = 0; f < g_layout.fields[r]; ++f) {
            // Mostly fields no longer than the walk, sometimes longer.
            g_layout.values[r][f] = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, kValues)
                                                     : in.ConsumeIntegralInRange(0, 8);
            g_layout.wide[r][f] = in.ConsumeBool();
            total += g_layout.values[r][f];
        }
    }
    const bool exchange = in.ConsumeBool();   // the values come as the answer to a command
    const int fault = in.ConsumeIntegralInRange(0, 3);  // 0: none, 1: an ioctl, 2: the drain's read
    const int fault_nth = in.ConsumeIntegralInRange(2, 4096);  // ioctl 1 is the open's vendor check

    for (int r = 0; r < g_layout.reports; ++r) {
        for (int f = 0; f < g_layout.fields[r]; ++f) {
            if (!g_layout.wide[r][f]) continue;
            for (int u = 0; u < g_layout.values[r][f]; ++u) {
                g_layout.high[r][f][u] = in.ConsumeIntegral<uint32_t>() & 0xffffffU;
            }
        }
    }
    const size_t cap = static_cast<size_t>(exchange ? kAnswerBytes : kStateBytes);
    std::string low_bytes = in.ConsumeBytesAsString(std::min(cap, static_cast<size_t>(total)));

    upstest::NodeShape shape;
    shape.in = layout_text();
    // An answer that reads "silent" would be taken for the keyword.
    const std::string answer = low_bytes == "silent"
                                   ? "on " + upstest::esc(upstest::kQ1) + "=\\x73ilent\n"
                                   : upstest::on(upstest::kQ1, low_bytes);
    const std::string description =
        exchange ? upstest::node(answer, shape)
                 : upstest::node("state=" + upstest::esc(low_bytes) + "\n", shape);
    fuzz::put(upstest::kNodeFile, description);
    if (fault == 1) {
        fuzz::put("faults", "ioctl " + std::to_string(fault_nth) + "\n");
    } else if (fault == 2) {
        fuzz::put("faults", "read 1\n");
    } else {
        fuzz::remove("faults");
    }
    fuzz::restart_sim();

    const int fd = OpenHIDUsb_Lib(upstest::kNode.c_str());
    if (fd < 0) {
        return 0;  // the injected failure hit the open
    }
    if (exchange && WriteCmdHIDUsb_Lib(fd, upstest::kQ1.data(), 3) != 3) {
        close(fd);
        return 0;  // the injected failure hit the send
    }
    DeviceRecord dev;
    std::memset(&dev, 0x5a, sizeof dev);
    dev.fd = fd;
    const DeviceRecord before = dev;
    const int result = GetReportHIDUsb_Lib(&dev);
    close(fd);

    // An ioctl failure past the exchange's calls changes what is read; a
    // failed drain changes nothing.
    const bool exact = fault != 1;
    const std::string expected = expected_reply(low_bytes);
    check_reply(dev, before, result, exact ? &expected : nullptr);
    return 0;
}
