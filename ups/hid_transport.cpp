// Carries the UPS's CR-terminated text protocol over hiddev report values.
#include "ups/hid_transport.h"

#include <fcntl.h>
#include <linux/hiddev.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ups/ups_config.h"

static_assert(sizeof(DeviceRecord{}.reply) == ups_config::kReplySize);

namespace {

// Return: an open handle on path, or -1.
int OpenNode(const char *path) {
    // O_CLOEXEC: the handle must not leak into anything this process might start.
    return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Return: the number of reply bytes in area through the last CR seen (0 when none).
int CollectField(int fd, unsigned report_id, unsigned field, unsigned char *area, int *collected) {
    int reply_end = 0;
    hiddev_usage_ref ref;
    std::memset(&ref, 0, sizeof ref);
    for (int u = 0; u < ups_config::kUsagesPerField; ++u) {
        ref.report_type = HID_REPORT_TYPE_INPUT;
        ref.report_id = report_id;
        ref.field_index = field;
        ref.usage_index = static_cast<unsigned>(u);
        // Only the low byte carries text: a wider value whose low byte is 0
        // (256, say) is as empty as a 0, not a 0 byte inside the reply.
        if (ioctl(fd, HIDIOCGUSAGE, &ref) < 0 || (ref.value & 0xff) == 0) {
            continue;
        }
        // A reply never exceeds the collection area: values past it are walked but dropped.
        if (*collected >= ups_config::kReplySize) {
            continue;
        }
        const auto byte = static_cast<unsigned char>(ref.value & 0xff);
        area[(*collected)++] = byte;
        if (byte == static_cast<unsigned char>(ups_config::kCR)) {
            reply_end = *collected;
        }
    }
    return reply_end;
}

using ups_config::kNsPerS;

// Return: the monotonic clock in nanoseconds, or -1 when it can't be read.
long long MonotonicNs() {
    timespec now = {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    return static_cast<long long>(now.tv_sec) * kNsPerS + now.tv_nsec;
}

}  // namespace

int WaitWholeSeconds(unsigned seconds) {
    const long long start = MonotonicNs();
    timespec left = {static_cast<time_t>(seconds), 0};
    // The remainder nanosleep reports leaves out the time spent stopped and in
    // signal handlers; the monotonic clock does not.
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR) {
            return -1;
        }
        const long long now = MonotonicNs();
        if (start < 0 || now < 0) {
            continue;  // no clock: go on with the remainder nanosleep gave
        }
        const long long rest = start + static_cast<long long>(seconds) * kNsPerS - now;
        if (rest <= 0) {
            return 0;
        }
        left.tv_sec = static_cast<time_t>(rest / kNsPerS);
        left.tv_nsec = static_cast<long>(rest % kNsPerS);
    }
    return 0;
}

int OpenHIDUsb_Lib(const char *path) {
    int fd = -1;
    for (int attempt = 0; attempt < ups_config::kOpenTries && fd < 0; ++attempt) {
        fd = OpenNode(path);
    }
    if (fd < 0) {
        return -1;
    }
    if (CheckHIDUsbVendor_Lib(fd) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int CheckHIDUsbVendor_Lib(int fd) {
    hiddev_devinfo info;
    std::memset(&info, 0, sizeof info);
    if (ioctl(fd, HIDIOCGDEVINFO, &info) < 0) {
        return -1;
    }
    return info.vendor == ups_config::kVendorId ? 1 : -1;
}

int WriteCmdHIDUsb_Lib(int fd, const char *cmd, int32_t len) {
    // A negative length would come back as a nonzero "sent" result; refuse it outright.
    if (len < 0) {
        return 0;
    }
    hiddev_usage_ref ref;
    std::memset(&ref, 0, sizeof ref);
    ref.report_type = HID_REPORT_TYPE_OUTPUT;
    ref.report_id = ups_config::kCmdReportId;
    ref.field_index = ups_config::kCmdFieldIndex;
    ref.usage_index = 0;
    ref.usage_code = 0;
    int i = 0;
    for (; i < len; ++i) {
        // Validates the reference at the position last set, before it moves on.
        if (ioctl(fd, HIDIOCGUCODE, &ref) == -1) {
            return 0;
        }
        ref.usage_index = static_cast<unsigned>(i);
        ref.value = static_cast<unsigned char>(cmd[i]);
        if (ioctl(fd, HIDIOCSUSAGE, &ref) == -1) {
            return 0;
        }
    }
    // Pad short commands to ten values so bytes of an earlier, longer command are not resent.
    for (; i < ups_config::kOutputValues; ++i) {
        ref.usage_index = static_cast<unsigned>(i);
        ref.value = 0;
        if (ioctl(fd, HIDIOCSUSAGE, &ref) == -1) {
            return 0;
        }
    }
    hiddev_report_info rinfo;
    std::memset(&rinfo, 0, sizeof rinfo);
    rinfo.report_type = HID_REPORT_TYPE_OUTPUT;
    rinfo.report_id = ups_config::kCmdReportId;
    rinfo.num_fields = 1;
    if (ioctl(fd, HIDIOCSREPORT, &rinfo) == -1) {
        return 0;
    }
    return len;
}

int GetReportHIDUsb_Lib(DeviceRecord *dev) {
    unsigned char area[ups_config::kReplySize];
    std::memset(area, 0, sizeof area);
    int collected = 0;
    int reply_end = 0;

    (void)WaitWholeSeconds(ups_config::kReplyWaitS);

    // Queued event records are of no use here; an empty queue fails at once and that is fine.
    unsigned char drain[ups_config::kDrainBytes];
    const ssize_t drained = read(dev->fd, drain, sizeof drain);
    (void)drained;

    hiddev_report_info rinfo;
    std::memset(&rinfo, 0, sizeof rinfo);
    rinfo.report_type = HID_REPORT_TYPE_INPUT;
    rinfo.report_id = HID_REPORT_ID_FIRST;
    while (ioctl(dev->fd, HIDIOCGREPORTINFO, &rinfo) >= 0) {
        for (unsigned f = 0; f < rinfo.num_fields; ++f) {
            const int end = CollectField(dev->fd, rinfo.report_id, f, area, &collected);
            if (end > 0) {
                reply_end = end;
            }
        }
        rinfo.report_id |= HID_REPORT_ID_NEXT;
    }

    std::memset(dev->reply, 0, sizeof dev->reply);
    std::memcpy(dev->reply, area, static_cast<size_t>(reply_end));
    return reply_end;
}

int ReadCmdHIDUsb_Lib(DeviceRecord *dev) {
    unsigned char buf[ups_config::kRawReadSize];
    std::memset(buf, 0, sizeof buf);
    ssize_t got = read(dev->fd, buf, sizeof buf);
    if (got <= 0) {
        (void)std::fprintf(stderr, "ReadCmdHIDUsb_Lib : can't read data(%d) - retry once more!!\n",
                     static_cast<int>(got));
        std::memset(dev->reply, 0, sizeof dev->reply);
        got = read(dev->fd, buf, sizeof buf);
        if (got <= 0) {
            (void)std::fprintf(stderr, "ReadCmdHIDUsb_Lib : retry fail(%d)!!\n", static_cast<int>(got));
            return static_cast<int>(got);
        }
    }
    std::memset(dev->reply, 0, sizeof dev->reply);
    std::memcpy(dev->reply, buf, static_cast<size_t>(got));
    return static_cast<int>(got);
}
