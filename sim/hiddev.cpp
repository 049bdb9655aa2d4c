// The hiddev model: a UPS behind /dev/usb/hiddevN, described by a sandbox
// file, answering the ioctls and reads the kernel's hiddev driver serves.

#include "sim/sim_internal.h"

namespace appliance {

namespace {

// Parses "64" / "32,32" / "8;8;48" into input reports.
void parse_layout(Device &d, const char *text) {
    // Rebuilds the input reports from the layout text: each ';' starts a new report, and each
    // ','-separated number is one field's usage count, clamped to 0..kMaxValues. Reports past
    // kMaxReports are dropped and fields past kMaxFields are skipped. An empty text leaves no
    // input reports.
    d.nreports = 0;
    const char *p = text;
    while (*p && d.nreports < kMaxReports) {
        Report &r = d.inputs[d.nreports++];
        r.nfields = 0;
        while (*p && *p != ';') {
            if (r.nfields < kMaxFields) {
                int n = atoi(p);
                r.fields[r.nfields++].count = n < 0 ? 0 : (n > kMaxValues ? kMaxValues : n);
            }
            while (*p && *p != ',' && *p != ';') ++p;
            if (*p == ',') ++p;
        }
        if (*p == ';') ++p;
    }
    // A lone report gets id 0, and several are numbered from 1. For example, "32,32" gives one
    // report with id 0 and two fields of 32 usages, while "8;8;48" gives reports 1, 2 and 3 with
    // one field each.
    for (int i = 0; i < d.nreports; ++i) d.inputs[i].id = d.nreports == 1 ? 0 : static_cast<unsigned>(i + 1);
}

// Sets the input values in walk order, zeros after the n given.
void lay_values_over_inputs(Device &d, const int32_t *values, int n, bool queue) {
    // k counts usages across every report and field in walk order, so a value's position in the
    // list picks its usage. With reports 1 and 2 of 8 usages each, values[9] lands on report 2,
    // usage 1.
    int k = 0;
    for (int r = 0; r < d.nreports; ++r) {
        for (int f = 0; f < d.inputs[r].nfields; ++f) {
            Field &fld = d.inputs[r].fields[f];
            for (int u = 0; u < fld.count; ++u) {
                fld.values[u] = k < n ? values[k] : 0;
                ++k;
                // Each usage set here also becomes one event in the ring. Only the last kMaxEvents
                // are kept, and queued keeps counting past that size so that handles can tell how
                // many they have taken.
                if (queue) {
                    struct hiddev_event &ev = d.events[d.queued % kMaxEvents];
                    ev.hid = 0xff000001u;
                    ev.value = fld.values[u];
                    ++d.queued;
                }
            }
        }
    }
}

// One value per byte, as a UPS with 8-bit fields sends them.
void lay_over_inputs(Device &d, const char *bytes, int n, bool queue) {
    // The static buffer caps the count at kMaxReports*kMaxFields*kMaxValues values; bytes beyond
    // that are ignored.
    static int32_t values[kMaxReports * kMaxFields * kMaxValues];
    const int count = n < static_cast<int>(sizeof values / sizeof values[0]) ? n : sizeof values / sizeof values[0];
    // Bytes are read as unsigned, so a byte 0xff lays 255 rather than -1.
    for (int k = 0; k < count; ++k) values[k] = static_cast<unsigned char>(bytes[k]);
    lay_values_over_inputs(d, values, count, queue);
}

// "65,256,0x10d": values of any width, for fields wider than 8 bits.
void lay_number_list_over_inputs(Device &d, const char *text) {
    static int32_t values[kMaxReports * kMaxFields * kMaxValues];
    int n = 0;
    for (const char *p = text; *p && n < static_cast<int>(sizeof values / sizeof values[0]);) {
        char *end = nullptr;
        // strtol with base 0 accepts decimal, hex and octal, so "0x10d" lays 269. A token that
        // fails to parse still counts as a 0 and ends the list.
        values[n++] = static_cast<int32_t>(strtol(p, &end, 0));
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
    }
    // These values are not queued as events, because the function only sets the starting values at
    // load time.
    lay_values_over_inputs(d, values, n, false);
}

// The kernel's report lookup, flags included; updates ri->report_id as it does.
Report *lookup_report(Device &d, struct hiddev_report_info *ri) {
    // Feature reports get no list (n stays 0), so every lookup for them ends with nullptr.
    Report *list = nullptr;
    int n = 0;
    if (ri->report_type == HID_REPORT_TYPE_INPUT) {
        list = d.inputs;
        n = d.nreports;
    } else if (ri->report_type == HID_REPORT_TYPE_OUTPUT) {
        list = &d.output;
        n = 1;
    } else if (ri->report_type != HID_REPORT_TYPE_FEATURE) {
        return nullptr;
    }
    // The flag bits are split off and report_id is masked before any search. A caller that needs
    // its own value unchanged passes a copy.
    unsigned flags = ri->report_id & ~HID_REPORT_ID_MASK;
    ri->report_id &= HID_REPORT_ID_MASK;
    auto find = [&](unsigned id) -> int {
        for (int i = 0; i < n; ++i)
            if (list[i].id == id) return i;
        return -1;
    };
    if (flags == HID_REPORT_ID_FIRST) {
        if (n == 0) return nullptr;
        ri->report_id = list[0].id;
    } else if (flags == HID_REPORT_ID_NEXT) {
        int i = find(ri->report_id);
        if (i < 0 || i + 1 >= n) return nullptr;
        ri->report_id = list[i + 1].id;
    } else if (flags != 0) {
        return nullptr;
    }
    int i = find(ri->report_id);
    return i < 0 ? nullptr : &list[i];
}

// The UPS's side: reads output report 0 as a command and answers it.
void ups_receive(Device &d) {
    // The command is the low byte of each output usage, up to and including the first '\r'.
    // out.count is clamped to kMaxValues, so cmd cannot overflow.
    char cmd[kMaxValues];
    int n = 0;
    const Field &out = d.output.fields[0];
    bool cr = false;
    for (int i = 0; i < out.count; ++i) {
        char c = static_cast<char>(out.values[i] & 0xff);
        if (c == '\r') { cmd[n++] = c; cr = true; break; }
        cmd[n++] = c;
    }
    // Without a '\r', the command is instead the leading run of non-zero bytes.
    if (!cr) {
        n = 0;
        while (n < out.count && (out.values[n] & 0xff)) ++n;
    }
    char esc[1024];
    int last = -1, pick = -1;
    // Script lines match only on exact length and bytes. pick is the first unused match, and last
    // is the final match, which serves again once every earlier match has answered.
    for (int i = 0; i < d.nscript; ++i) {
        ScriptLine &s = d.script[i];
        if (s.cmd_len != n || memcmp(s.cmd, cmd, static_cast<size_t>(n)) != 0) continue;
        last = i;
        if (!s.used && pick < 0) pick = i;
    }
    if (pick < 0) pick = last;
    if (pick >= 0) {
        // Each line answers once in turn; the last one keeps answering.
        if (pick != last) d.script[pick].used = true;
    }
    // Both no match and a silent line leave the inputs and the event queue untouched.
    if (pick < 0 || d.script[pick].silent) {
        trace("ups \"%s\" -> silent", escape(cmd, static_cast<size_t>(n), esc, sizeof esc));
        return;
    }
    const ScriptLine &s = d.script[pick];
    char esc2[2048];
    trace("ups \"%s\" -> \"%s\"", escape(cmd, static_cast<size_t>(n), esc, sizeof esc),
          escape(s.reply, static_cast<size_t>(s.reply_len), esc2, sizeof esc2));
    if (d.answer_delay_ms > 0) {
        // An answer still on its way arrives before this one.
        if (d.pending >= 0) lay_over_inputs(d, d.script[d.pending].reply, d.script[d.pending].reply_len, true);
        d.pending = pick;
        // The due time is measured on the real monotonic clock. For example, delay=200 makes the
        // answer due 200,000,000 ns from now, and hiddev_deliver_due lays it on a later ioctl.
        d.pending_due_ns = monotonic_ns() + static_cast<long long>(d.answer_delay_ms) * 1000000LL;
        return;
    }
    lay_over_inputs(d, s.reply, s.reply_len, true);
}

}  // namespace

int load_device(const char *real, const char *mapped) {
    // Handles of one unit share its values; a unit plugged again is a new
    // device with values of its own, as the kernel makes one.
    struct stat sb {};
    if (stat(mapped, &sb) != 0) return -1;
    // Reusing the slot only when the path, the device and the inode all match is what lets handles
    // of one unit share values, while a replaced description file loads as a new device.
    for (int i = 0; i < kMaxDevs; ++i)
        if (g.devices[i].live && strcmp(g.devices[i].path, real) == 0 && g.devices[i].file_dev == sb.st_dev &&
            g.devices[i].file_ino == sb.st_ino)
            return i;
    static char text[32768];
    // The static buffer caps the description at 32767 bytes. A file without "vendor=" is not
    // treated as a hiddev description.
    if (slurp(mapped, text, sizeof text) < 0 || !strstr(text, "vendor=")) return -1;
    int slot = -1;
    for (int i = 0; i < kMaxDevs; ++i)
        if (!g.devices[i].live) { slot = i; break; }
    // When all kMaxDevs slots are live, the load fails.
    if (slot < 0) return -1;
    Device &d = g.devices[slot];
    memset(&d, 0, sizeof d);
    d.live = true;
    d.file_dev = sb.st_dev;
    d.file_ino = sb.st_ino;
    snprintf(d.path, sizeof d.path, "%s", real);
    // These defaults stand unless the file overrides them: one 10-usage output field and a single
    // 64-usage input report.
    d.vendor = 0x0590;
    d.output.id = 0;
    d.output.nfields = 1;
    d.output.fields[0].count = 10;
    parse_layout(d, "64");
    d.pending = -1;
    const char *state = nullptr;
    const char *values = nullptr;
    char *save = nullptr;
    // strtok_r cuts the static text in place, which is why state and values can point into it
    // until the end of this function.
    for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        if (strncmp(line, "vendor=", 7) == 0) {
            d.vendor = static_cast<int>(strtol(line + 7, nullptr, 0));
        } else if (strncmp(line, "out=", 4) == 0) {
            int n = atoi(line + 4);
            d.output.fields[0].count = n < 0 ? 0 : (n > kMaxValues ? kMaxValues : n);
        } else if (strncmp(line, "delay=", 6) == 0) {
            d.answer_delay_ms = atoi(line + 6);
        } else if (strncmp(line, "in=", 3) == 0) {
            parse_layout(d, line + 3);
        } else if (strncmp(line, "state=", 6) == 0) {
            state = line + 6;
        } else if (strncmp(line, "values=", 7) == 0) {
            values = line + 7;
        } else if (strncmp(line, "on ", 3) == 0 && d.nscript < kMaxScript) {
            // The command ends at the first '=' after "on ", and a line without one is ignored.
            // The reply "silent" makes the line answer nothing.
            char *eq = strchr(line + 3, '=');
            if (!eq) continue;
            *eq = '\0';
            ScriptLine &s = d.script[d.nscript++];
            s.cmd_len = unescape(line + 3, s.cmd, sizeof s.cmd);
            s.silent = strcmp(eq + 1, "silent") == 0;
            if (!s.silent) s.reply_len = unescape(eq + 1, s.reply, sizeof s.reply);
        }
    }
    // state and values are laid only after every line is read, so they fit the final "in=" layout
    // wherever they appear in the file.
    if (state) {
        char bytes[1024];
        int n = unescape(state, bytes, sizeof bytes);
        lay_over_inputs(d, bytes, n, false);
    }
    // A values list writes every usage, zeroing those past its end, so it replaces anything laid
    // by state.
    if (values) lay_number_list_over_inputs(d, values);
    return slot;
}

void hiddev_deliver_due(Device &d) {
    // pending is cleared before the answer is laid, so a due answer is delivered once only.
    if (d.pending < 0 || monotonic_ns() < d.pending_due_ns) return;
    const ScriptLine &s = d.script[d.pending];
    d.pending = -1;
    lay_over_inputs(d, s.reply, s.reply_len, true);
}

bool hiddev_unplugged(const Device &d) {
    char mapped[PATH_MAX];
    struct stat sb {};
    // The unit counts as gone when its path no longer maps, the description file is missing, or
    // the file at that path has a different device or inode.
    return !map_path(d.path, mapped, sizeof mapped) || stat(mapped, &sb) != 0 || sb.st_dev != d.file_dev ||
           sb.st_ino != d.file_ino;
}

int hiddev_ioctl(Device &d, unsigned long req, void *arg, int injected) {
    // The kernel answers every ioctl on the handle of an unplugged unit so.
    if (hiddev_unplugged(d)) {
        const char *name = ioctl_name(req);
        trace("ioctl %s = -1 ENODEV", name ? name : "?");
        return fail(ENODEV);
    }
    // Because a due answer is delivered before every ioctl is served, a program that polls usages
    // sees a delayed reply once its time has passed. The unplug check comes first, so ENODEV
    // outranks an injected fault.
    hiddev_deliver_due(d);
    if (req == HIDIOCGDEVINFO) {
        if (injected) { trace("ioctl HIDIOCGDEVINFO = -1 %s (injected)", err_name(injected)); return fail(injected); }
        auto *info = static_cast<struct hiddev_devinfo *>(arg);
        memset(info, 0, sizeof *info);
        info->bustype = 3;  // BUS_USB
        info->busnum = 1;
        info->devnum = 2;
        // Only the low 16 bits of the vendor fit here; the trace masks them the same way.
        info->vendor = static_cast<int16_t>(d.vendor);
        info->product = 0x0001;
        info->version = 0x0100;
        info->num_applications = 1;
        trace("ioctl HIDIOCGDEVINFO = 0 vendor=0x%04x", d.vendor & 0xffff);
        return 0;
    }
    if (req == HIDIOCGREPORTINFO || req == HIDIOCSREPORT || req == HIDIOCGREPORT) {
        auto *ri = static_cast<struct hiddev_report_info *>(arg);
        const char *name = req == HIDIOCGREPORTINFO ? "HIDIOCGREPORTINFO"
                           : req == HIDIOCSREPORT  ? "HIDIOCSREPORT" : "HIDIOCGREPORT";
        char head[128];
        if (req == HIDIOCSREPORT)
            snprintf(head, sizeof head, "ioctl %s type=%u id=0x%x num_fields=%u", name, ri->report_type,
                     ri->report_id, ri->num_fields);
        else
            snprintf(head, sizeof head, "ioctl %s type=%u id=0x%x", name, ri->report_type, ri->report_id);
        if (injected) { trace("%s = -1 %s (injected)", head, err_name(injected)); return fail(injected); }
        if (req == HIDIOCSREPORT && ri->report_type == HID_REPORT_TYPE_INPUT) {
            trace("%s = -1 EINVAL", head);
            return fail(EINVAL);
        }
        // Looking up on a copy keeps the caller's report_id, flags included, for every request
        // except HIDIOCGREPORTINFO, which copies back the resolved id.
        struct hiddev_report_info probe = *ri;
        Report *r = lookup_report(d, &probe);
        if (!r) { trace("%s = -1 EINVAL", head); return fail(EINVAL); }
        if (req == HIDIOCGREPORTINFO) {
            ri->report_id = probe.report_id;
            ri->num_fields = static_cast<unsigned>(r->nfields);
            trace("%s = 0 id=%u num_fields=%u", head, ri->report_id, ri->num_fields);
            return 0;
        }
        trace("%s = 0", head);
        // HIDIOCGREPORT only validates the report, since the values are always current. Sending
        // the output report is what hands the command to ups_receive, after HIDIOCSUSAGE has
        // filled its usages.
        if (req == HIDIOCSREPORT && r == &d.output) ups_receive(d);
        return 0;
    }
    if (req == HIDIOCGUCODE || req == HIDIOCGUSAGE || req == HIDIOCSUSAGE) {
        auto *u = static_cast<struct hiddev_usage_ref *>(arg);
        const char *name = req == HIDIOCGUCODE ? "HIDIOCGUCODE" : req == HIDIOCGUSAGE ? "HIDIOCGUSAGE" : "HIDIOCSUSAGE";
        char head[160];
        if (req == HIDIOCSUSAGE)
            snprintf(head, sizeof head, "ioctl %s type=%u id=%u field=%u usage=%u value=%d", name, u->report_type,
                     u->report_id, u->field_index, u->usage_index, u->value);
        else
            snprintf(head, sizeof head, "ioctl %s type=%u id=%u field=%u usage=%u", name, u->report_type,
                     u->report_id, u->field_index, u->usage_index);
        if (injected) { trace("%s = -1 %s (injected)", head, err_name(injected)); return fail(injected); }
        if (req == HIDIOCSUSAGE && u->report_type == HID_REPORT_TYPE_INPUT) {
            trace("%s = -1 EINVAL", head);
            return fail(EINVAL);
        }
        // report_id is passed with its flags, so FIRST and NEXT also resolve here, but
        // u->report_id itself is left as the caller gave it.
        struct hiddev_report_info ri = {u->report_type, u->report_id, 0};
        Report *r = lookup_report(d, &ri);
        // Both indexes are checked against the resolved report, which keeps every values access
        // inside the field's count.
        if (!r || u->field_index >= static_cast<unsigned>(r->nfields) ||
            u->usage_index >= static_cast<unsigned>(r->fields[u->field_index].count)) {
            trace("%s = -1 EINVAL", head);
            return fail(EINVAL);
        }
        Field &f = r->fields[u->field_index];
        if (req == HIDIOCGUCODE) {
            u->usage_code = 0xff000001u;
            trace("%s = 0", head);
        } else if (req == HIDIOCGUSAGE) {
            u->value = f.values[u->usage_index];
            trace("%s = 0 value=%d", head, u->value);
        } else {
            // Setting an output usage only stores the value; the UPS reads it when HIDIOCSREPORT
            // is sent.
            f.values[u->usage_index] = u->value;
            trace("%s = 0", head);
        }
        return 0;
    }
    // Any other request gets EINVAL, unless an injected fault for it comes first.
    if (injected) { trace("ioctl 0x%lx = -1 %s (injected)", req, err_name(injected)); return fail(injected); }
    trace("ioctl 0x%lx = -1 EINVAL", req);
    return fail(EINVAL);
}

const char *ioctl_name(unsigned long req) {
    switch (req) {
    case HIDIOCGDEVINFO: return "HIDIOCGDEVINFO";
    case HIDIOCGREPORTINFO: return "HIDIOCGREPORTINFO";
    case HIDIOCSREPORT: return "HIDIOCSREPORT";
    case HIDIOCGUCODE: return "HIDIOCGUCODE";
    case HIDIOCGUSAGE: return "HIDIOCGUSAGE";
    case HIDIOCSUSAGE: return "HIDIOCSUSAGE";
    // Requests outside this list get nullptr, and the unplug trace prints "?" for them.
    default: return nullptr;
    }
}

}  // namespace appliance
