// Interactive diagnostic console: lists the UPS units on the hiddev nodes,
// sends typed commands to the chosen one and cycles the query table against it.
#include "ups/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ups/cmd_log.h"
#include "ups/console_terminal.h"
#include "ups/status_check.h"
#include "ups/ups_config.h"

namespace {

constexpr int kMaxCommandChars = 9;                   // a sent command is these plus its CR
constexpr int kCommandSize = kMaxCommandChars + 2;    // characters, CR, terminator
constexpr int kQueryRows = 2;
constexpr int kLogMessageSize = 24;                   // "Not find HID USB" and two digits

struct ConsoleState {
    DeviceRecord table[ups_config::kNodeCount];       // entry i belongs to node i
    int listed[ups_config::kNodeCount];               // table entries of the latest scan's units, node order
    int unit_count;
    int selection;
    int running;
    char command[kCommandSize];
};

ConsoleState g_console;

constexpr const char *kListHead = "\nHID USB Ups List\nNum\tHID Usb id\n";
constexpr const char *kCommandHelp =
    "\nPlease enter a command to send(<15 characters)!\nEnter 'continue' will test all KELVA "
    "UPS(press 'Enter' return),enter 'exit' will exit.\n";

// Waits for standard input without a time limit. `end` names the poll events
// that end the wait as the end of input; any other event (a byte, or an end
// or error that the next read tells) lets the caller read again.
// Return: 1 once standard input has something to read, 0 on an event in `end`
// (POLLNVAL always counts) or when it can't be waited on.
int WaitForInput(int end) {
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    for (;;) {
        const int ready = poll(&input, 1, -1);
        if (ready > 0) {
            return (input.revents & (end | POLLNVAL)) != 0 ? 0 : 1;
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return 0;
    }
}

// Return: 1 with one byte of standard input in *byte, 0 at end of input or on a read error.
int ReadInputByte(char *byte) {
    // Every reader of standard input comes through here, unbuffered, so the
    // selection, the key poll and the command line never hide bytes from each other.
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, byte, 1);
        if (got == 1) {
            return 1;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Whoever started us may have left standard input non-blocking: no byte
        // yet is no end of input, so wait for one. A hang-up is left to the
        // read, which still gets the bytes sent before it.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitForInput(0) == 1) {
            continue;
        }
        // A terminal left without line mode and with VMIN 0 returns 0 bytes for
        // "no byte yet"; its end is a hang-up. Elsewhere 0 bytes is the end
        // (Ctrl-D at a line-mode terminal).
        if (got == 0 && InputMayReadNothingYet() == 1 && WaitForInput(POLLHUP | POLLERR) == 1) {
            continue;
        }
        return 0;
    }
}

// Return: nonzero for the white space that a "%d" conversion skips.
int IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads like scanf("%d") followed by one getchar(): white space is skipped, a sign
// and digits are taken, and the one character after them is dropped into *dropped
// (-1 when input ended right after the digits). Input that is not a number costs
// only its leading white space and that one character.
// Return: 1 with the number in *value, 0 when the input held no number, -1 at end of input.
int ReadSelectionNumber(int *value, int *dropped) {
    char c = 0;
    do {
        if (ReadInputByte(&c) == 0) {
            return -1;
        }
    } while (IsSpace(c));

    int negative = 0;
    if (c == '+' || c == '-') {
        negative = (c == '-');
        if (ReadInputByte(&c) == 0) {
            return -1;
        }
    }
    if (c < '0' || c > '9') {
        return 0;
    }
    // Saturate instead of overflowing: anything this large is out of range anyway.
    long long magnitude = 0;
    constexpr long long kCap = 1LL << 32;
    int ended = 0;
    while (c >= '0' && c <= '9') {
        if (magnitude < kCap) {
            magnitude = magnitude * 10 + (c - '0');
        }
        if (ReadInputByte(&c) == 0) {
            ended = 1;
            break;
        }
    }
    *dropped = ended ? -1 : static_cast<unsigned char>(c);
    if (magnitude > 0x7fffffffLL) {
        magnitude = 0x7fffffffLL;
    }
    *value = negative ? static_cast<int>(-magnitude) : static_cast<int>(magnitude);
    return 1;
}

// Return: the number of units' handles closed.
int CloseAllUnits() {
    int closed = 0;
    for (DeviceRecord &entry : g_console.table) {
        if (entry.fd > 0) {
            CloseHIDUsb_Lib(entry.fd);
            entry.fd = -1;
            ++closed;
        }
    }
    return closed;
}

// Return: 1 always.
int PrintUnitList() {
    (void)fputs(kListHead, stdout);
    for (int p = 0; p < g_console.unit_count; ++p) {
        (void)printf("%d\tHID USB%d\n", p + 1, g_console.table[g_console.listed[p]].number);
    }
    return 1;
}

// Return: the table entry of the unit chosen, or -1 when the operator entered 0 or input ended.
int SelectUnit() {
    for (;;) {
        g_console.selection = -1;
        (void)printf(
            "\nPlease enter the num which HID USB  you want to operate ,the num should between 1 "
            "and %d, enter 0 will exit!\n",
            g_console.unit_count);
        (void)fputs("Enter Num:", stdout);
        (void)fflush(stdout);
        if (ReadSelection(g_console.unit_count, &g_console.selection) < 0) {
            return -1;
        }
        if (g_console.selection == 0) {
            return -1;
        }
        if (g_console.selection > 0 && g_console.selection <= g_console.unit_count) {
            return g_console.listed[g_console.selection - 1];
        }
        (void)fputs("\nIllegal input!\n", stdout);
    }
}

// reply is not terminated when the UPS filled all of it.
// Return: 1 always.
int ReportReply(const DeviceRecord *unit) {
    char text[ups_config::kReplySize + 1] = {};
    std::memcpy(text, unit->reply, ups_config::kReplySize);
    (void)printf("The receive data is :%s\n", text);
    WriteCmdLog("The receive data is :", text);
    return 1;
}

// Return: 1 always; the outcome is on standard output and in the log.
int SendTypedCommand(DeviceRecord *unit, int length) {
    const int written = WriteCmdHIDUsb_Lib(unit->fd, g_console.command, length);
    if (written == 0) {
        return 1;
    }
    (void)fputs("\nYou have already send successfully!\n", stdout);
    (void)printf("writeLen = %d", written);
    // The receive waits a second; let the operator see the send went out meanwhile.
    (void)fflush(stdout);
    if (GetReportHIDUsb_Lib(unit) <= 0) {
        (void)fputs("Receive faile3!", stdout);
        WriteCmdLog("Receive faile!", "");
        return 1;
    }
    return ReportReply(unit);
}

// Return: 1 always.
int RunQueryRow(DeviceRecord *unit, const QueryEntry *row) {
    char command[sizeof row->command + 1] = {};
    std::memcpy(command, row->command, sizeof row->command);
    (void)printf("\nThe QZSeriesCmd:%s\n", command);
    WriteCmdLog("The QZSeriesCmd:", command);
    if (WriteCmdHIDUsb_Lib(unit->fd, row->command, row->command_length) == 0) {
        (void)fputs("Send faile!\n", stdout);
        WriteCmdLog("Send faile!", "");
        // A unit that is gone fails every send at once: without the reply's
        // wait the cycle would spin and fill the log's file system.
        (void)fflush(stdout);
        (void)WaitWholeSeconds(ups_config::kReplyWaitS);
        return 1;
    }
    if (GetReportHIDUsb_Lib(unit) <= 0) {
        (void)fputs("Receive faile2!", stdout);
        WriteCmdLog("Receive faile!", "");
        return 1;
    }
    return ReportReply(unit);
}

// A key is looked for only between rows, so a row that has begun is finished.
// Return: 1 always.
int CycleQueryTable(DeviceRecord *unit) {
    SetSingleKeyInput();
    for (int row = 0;; row = (row + 1) % kQueryRows) {
        KeepSingleKeyInput();
        if (KeyPressed() != 0) {
            break;
        }
        RunQueryRow(unit, &QZSeriesCmd[row]);
        (void)fflush(stdout);
    }
    (void)fputs("\nThe QZSeriesCmd test completely!\n", stdout);
    WriteCmdLog("The QZSeriesCmd test completely!", "");
    RestoreTerminal();
    return 1;
}

// Return: 0 when the operator left the unit with "exit" (its handle closed), -1 when input ended.
int OperateUnit(DeviceRecord *unit) {
    for (;;) {
        std::memset(g_console.command, 0, sizeof g_console.command);
        const int result = ReadConsoleCmd();
        if (result == kCmdExit) {
            CloseHIDUsb_Lib(unit->fd);
            unit->fd = -1;
            return 0;
        }
        if (result == kCmdEndOfInput) {
            return -1;
        }
        if (result == kCmdEmpty) {
            (void)fputs("\nThe command can't NULL!\n", stdout);
            WriteCmdLog("The command can't NULL!", "");
        } else if (result == kCmdContinue) {
            CycleQueryTable(unit);
        } else {
            SendTypedCommand(unit, result);
        }
    }
}

// Return: 0 once the terminal's waiting input is discarded, -1 when it can't
// be (no terminal), or when a stop and continue left the console in the
// background, where the input is no longer its own.
int FlushKeyInput() {
    while (tcflush(STDIN_FILENO, TCIFLUSH) != 0) {
        if (errno != EINTR || InputInBackground() == 1) {
            return -1;
        }
    }
    return 0;
}

// A key can be several bytes (an arrow key sends three). On a terminal every
// byte waiting goes with the key, so none of it starts the next command line.
// Other input loses one byte only: a script's next lines stay its next lines.
// Never waits: bytes counted a moment ago may be gone by now (another reader
// of the terminal), and then there is no key.
// Return: 1 when a key was consumed, 0 when there was none left to consume.
int DropKey() {
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0 || (input.revents & POLLIN) == 0) {
        return 0;
    }
    char key = 0;
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, &key, 1);
        if (got == 1) {
            (void)FlushKeyInput();  // the rest of the key; fails harmlessly on other input
            return 1;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return 0;
    }
}

// KeyPressed's work, with stop and continue held off by the caller.
// Return: as KeyPressed.
int LookForKey() {
    // A console in the background neither reads nor flushes the terminal:
    // what is typed there belongs to the shell or job in the foreground.
    if (InputInBackground() == 1) {
        return 0;
    }
    int waiting = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &waiting) < 0) {
        // A terminal that has hung up fails the count for good: without this
        // the cycle would go on querying the unit for nobody.
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return -1;
        }
        return 0;
    }
    if (waiting > 0) {
        return DropKey() == 1 ? waiting : 0;
    }
    // Nothing waiting may also mean nothing will ever come: a pipe or file that has
    // run out would otherwise keep the cycle going for good.
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0) {
        return 0;
    }
    if ((input.revents & POLLNVAL) != 0) {
        return -1;
    }
    char key = 0;
    const ssize_t got = read(STDIN_FILENO, &key, 1);
    if (got == 1) {
        (void)FlushKeyInput();  // the rest of a key that came in just after the count
        return 1;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return 0;
    }
    return -1;
}

}  // namespace

int ReadSelection(int unit_count, int *selection) {
    int dropped = -1;
    const int got = ReadSelectionNumber(selection, &dropped);
    if (got <= 0) {
        return got;
    }
    if (*selection < 1 || *selection > unit_count || dropped == -1 || dropped == '\n') {
        return 1;
    }
    // The rest of a chosen unit's line is no command: it never reaches the command reader.
    char c = 0;
    do {
        if (ReadInputByte(&c) == 0) {
            return -1;
        }
    } while (c != '\n');
    return 1;
}

int ClearDeviceTable(DeviceRecord *table) {
    std::memset(table, 0, sizeof(DeviceRecord) * ups_config::kNodeCount);
    return 1;
}

int CloseHIDUsb_Lib(int fd) {
    return close(fd);
}

int ScanHIDUsb_Lib() {
    // Handles of the previous scan are replaced below; close them rather than leak one set per rescan.
    CloseAllUnits();
    int count = 0;
    int zero_handle = 0;
    for (int i = 0; i < ups_config::kNodeCount; ++i) {
        DeviceRecord &entry = g_console.table[i];
        (void)snprintf(entry.path, sizeof entry.path, "%s%d", ups_config::kNodePrefix, i);
        entry.fd = OpenHIDUsb_Lib(entry.path);
        if (entry.fd > 0) {
            entry.index = i;
            entry.number = i + 1;
            g_console.listed[count++] = i;
        } else if (entry.fd == 0) {
            zero_handle = 1;
        }
    }
    // Handle 0 only comes back when standard input was closed; it is no unit, and it
    // is kept open until the scan ends only so that the nodes after it get other handles.
    if (zero_handle) {
        close(0);
    }
    return count;
}

int ReadConsoleCmd() {
    (void)fputs("\nCommand:", stdout);
    (void)fflush(stdout);

    int stored = 0;
    int got_any = 0;
    char c = 0;
    while (ReadInputByte(&c) == 1) {
        got_any = 1;
        if (c == '\n') {
            break;
        }
        if (stored < kMaxCommandChars) {
            g_console.command[stored++] = c;
        }
    }
    if (got_any == 0) {
        return kCmdEndOfInput;
    }
    // The text ends at its first NUL: the checks, the log and the send all see the same text.
    stored = static_cast<int>(strnlen(g_console.command, static_cast<size_t>(stored)));
    std::memset(g_console.command + stored, 0, sizeof g_console.command - static_cast<size_t>(stored));

    WriteCmdLog("Command:", g_console.command);
    if (std::strcmp(g_console.command, "exit") == 0) {
        return kCmdExit;
    }
    if (std::strcmp(g_console.command, "continue") == 0) {
        return kCmdContinue;
    }
    if (stored == 0) {
        return kCmdEmpty;
    }
    g_console.command[stored] = ups_config::kCR;
    g_console.command[stored + 1] = '\0';
    return stored + 1;
}

int KeyPressed() {
    // A stop and bg between the look at the foreground and the count, flush
    // or read would do them from the background: the kernel would stop the
    // console there (SIGTTOU, SIGTTIN), and the input is the shell's by then.
    sigset_t before;
    const int blocked = BlockStopAndContinue(&before);
    const int pressed = LookForKey();
    if (blocked == 0) {
        (void)UnblockStopAndContinue(&before);
    }
    return pressed;
}

int RunCmdConsole() {
    g_console.running = 1;
    IgnoreFileSizeSignal();
    ClearDeviceTable(g_console.table);
    InitQZSeriesCmd(QZSeriesCmd);

    while (g_console.running == 1) {
        g_console.unit_count = ScanHIDUsb_Lib();
        if (g_console.unit_count == 0) {
            (void)fputs("\nSorry,have no HID USB!\n", stdout);
            break;
        }
        PrintUnitList();
        const int chosen = SelectUnit();
        if (chosen < 0) {
            g_console.running = 0;
            break;
        }
        DeviceRecord *unit = &g_console.table[chosen];
        char message[kLogMessageSize] = {};
        (void)snprintf(message, sizeof message, "HID USB%d", unit->number);
        WriteCmdLog(message, "");
        if (unit->fd <= 0) {
            (void)printf("\nNot find HID USB%d!\n", unit->number);
            (void)snprintf(message, sizeof message, "Not find HID USB%d", unit->number);
            WriteCmdLog(message, "");
            continue;
        }
        (void)fputs(kCommandHelp, stdout);
        if (OperateUnit(unit) < 0) {
            g_console.running = 0;
        }
    }
    CloseAllUnits();
    (void)fflush(stdout);
    return 0;
}
