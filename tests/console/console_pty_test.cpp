// gridwatch-console, black-box: the released program on a pseudo-terminal
// (and on pipes) against the simulated appliance's UPS units.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/harness/pty_run.h"
#include "tests/console/log_entry.h"
#include "tests/harness/sim_harness.h"

namespace {

using console_test::CtimeLine;

// ---- what the console prints -------------------------------------------------

const std::string kHelp =
    "\nPlease enter a command to send(<15 characters)!\nEnter 'continue' will test all KELVA "
    "UPS(press 'Enter' return),enter 'exit' will exit.\n";
const std::string kCmd = "\nCommand:";
const std::string kIllegal = "\nIllegal input!\n";
const std::string kEmpty = "\nThe command can't NULL!\n";
const std::string kCycleDone = "\nThe QZSeriesCmd test completely!\n";
const std::string kSorry = "\nSorry,have no HID USB!\n";

// The list for units whose numbers (node + 1) are given, in list order.
std::string List(const std::vector<int> &numbers) {
    std::string s = "\nHID USB Ups List\nNum\tHID Usb id\n";
    for (size_t p = 0; p < numbers.size(); ++p)
        s += std::to_string(p + 1) + "\tHID USB" + std::to_string(numbers[p]) + "\n";
    return s;
}

std::string Prompt(int units) {
    return "\nPlease enter the num which HID USB  you want to operate ,the num should between 1 and " +
           std::to_string(units) + ", enter 0 will exit!\nEnter Num:";
}

std::string Sent(int length) {
    return "\nYou have already send successfully!\nwriteLen = " + std::to_string(length);
}

std::string Reply(const std::string &reply) { return "The receive data is :" + reply + "\n"; }

std::string Row(const std::string &command, const std::string &reply) {
    return "\nThe QZSeriesCmd:" + command + "\n" + Reply(reply);
}

// ---- the simulated units ----------------------------------------------------

const std::string kQ1 = sim::q1_reply('0');
const std::string kCharge = "087\r";
constexpr time_t kClock = 1796607886;  // Mon Dec  7 01:44:46 2026 UTC

// Escapes bytes for a node description's command and reply fields.
std::string Esc(const std::string &bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

std::string On(const std::string &command, const std::string &reply) {
    return "on " + Esc(command) + "=" + Esc(reply) + "\n";
}

// A unit that answers both rows of the query table.
std::string QueryUnit() { return sim::ups_node(On("Q1\r", kQ1) + On("Bl ?\r", kCharge)); }

std::string LogEntry(time_t t, const std::string &message, const std::string &detail = "") {
    return "\n" + CtimeLine(t) + message + detail + "\n";
}

// Number of times needle occurs in hay.
size_t Count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

class ConsoleTest : public sim::SimTest {
protected:
    // What the console shows and what is typed after it, in turn: unit 1
    // chosen, one command, one cycle stopped by a key, then out.
    std::vector<std::pair<std::string, std::string>> OneCycleSession() {
        return {
            {List({1}) + Prompt(1), "1\n"},
            {kHelp + kCmd, "Q1\n"},
            {Sent(3) + Reply(kQ1) + kCmd, "continue\n"},
            {Row("Q1\r", kQ1), "x"},
            {kCycleDone + kCmd, "exit\n"},
            {List({1}) + Prompt(1), "0\n"},
        };
    }
    void Unit(int node, const std::string &description) {
        put("fs/dev/usb/hiddev" + std::to_string(node), description);
    }

    sim::PtyOptions Options() {
        sim::PtyOptions opt;
        opt.env = {"TZ=UTC"};
        return opt;
    }

    // Starts the console on a terminal.
    bool Start(sim::PtySession &s, const sim::PtyOptions &opt) {
        return s.start(root, sim::console_bin(), {}, opt);
    }
    bool Start(sim::PtySession &s) { return Start(s, Options()); }

    // A session under a shell with job control, on the query unit, whose
    // cycle runs: unit 1 chosen, "continue" typed, its first row seen.
    bool StartCycle(sim::PtySession &s, sim::PtyOptions opt) {
        Unit(0, QueryUnit());
        opt.job_control = true;
        if (!Start(s, opt)) return false;
        s.send("1\ncontinue\n");
        return s.expect(Row("Q1\r", kQ1));
    }

    // Bytes typed once the output shows `after` (at once when it is empty).
    struct Typed {
        std::string after;
        std::string bytes;
    };

    // Types the whole session ahead and waits for the console to end.
    std::string Session(const std::string &typed, int *status = nullptr) { return Session({{"", typed}}, status); }

    // Types each part in turn and waits for the console to end.
    std::string Session(const std::vector<Typed> &parts, int *status = nullptr) {
        sim::PtySession s;
        if (!Start(s)) return {};
        for (const Typed &part : parts) {
            if (!part.after.empty() && !s.expect(part.after)) break;
            s.send(part.bytes);
        }
        const int rc = s.wait_exit();
        if (status) *status = rc;
        else EXPECT_EQ(rc, 0);
        return s.out;
    }

    std::string Log() { return get("CmdLogFile"); }

    // The log's event lines, without the empty and the date line of each entry.
    std::vector<std::string> LogEvents() {
        std::vector<std::string> events;
        const std::string log = Log();
        for (size_t at = 0; at < log.size();) {
            const size_t date = log.find('\n', at + 1);  // each entry: "\n", date line, event line
            if (date == std::string::npos) break;
            const size_t end = log.find('\n', date + 1);
            events.push_back(log.substr(date + 1, end - date - 1));
            at = end == std::string::npos ? log.size() : end + 1;
        }
        return events;
    }

    // Every command that reached a unit, C-escaped, in order.
    std::vector<std::string> Heard() {
        std::vector<std::string> heard;
        for (const auto &line : sim::trace_lines(get("trace"), "ups \""))
            heard.push_back(line.substr(5, line.find("\" -> ") - 5));
        return heard;
    }

    // Checks that the units heard nothing but rows of the query table; returns how many.
    size_t ExpectOnlyQueryRowsHeard() {
        const std::vector<std::string> heard = Heard();
        for (const std::string &command : heard)
            EXPECT_TRUE(command == "Q1\\r" || command == "Bl ?\\r") << "the unit heard \"" << command << "\"";
        return heard.size();
    }

    // Handles the console held on each node at the end of the run, from the trace:
    // opens that succeeded minus explicit closes. Also checks that a node is never held twice.
    std::map<std::string, int> HeldAtEnd() {
        std::map<std::string, int> held;
        for (const auto &line : sim::trace_lines(get("trace"))) {
            if (line.rfind("open /dev/usb/hiddev", 0) == 0 && line.find(" = -1") == std::string::npos) {
                const std::string node = line.substr(5, line.find(' ', 5) - 5);
                EXPECT_EQ(++held[node], 1) << node << " opened while still open";
            } else if (line.rfind("close /dev/usb/hiddev", 0) == 0) {
                --held[line.substr(6)];
            }
        }
        return held;
    }

    void ExpectNothingHeld() {
        for (const auto &[node, count] : HeldAtEnd()) EXPECT_EQ(count, 0) << node << " left open";
    }

    // Values written to output report 0 by each HIDIOCSUSAGE, in order.
    std::string SentValues() {
        std::string bytes;
        for (const auto &line : sim::trace_lines(get("trace"), "ioctl HIDIOCSUSAGE type=2")) {
            const size_t at = line.find("value=");
            if (at != std::string::npos) bytes += static_cast<char>(std::stoi(line.substr(at + 6)));
        }
        return bytes;
    }
};

// ---- listing and selection ----------------------------------------------------

struct Layout {
    const char *name;
    std::vector<int> unit_nodes;
    std::vector<int> listed_numbers;
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

class ConsoleListTest : public ConsoleTest, public ::testing::WithParamInterface<Layout> {};

// Every listed unit is reachable by its list number, also when the units do
// not start at hiddev0 or leave gaps, and non-UPS nodes are left out.
TEST_P(ConsoleListTest, ListsFoundUnitsAndTheLastNumberReachesTheLastUnit) {
    const Layout &l = GetParam();
    Unit(0, sim::ups_node("", 0x0463));          // another vendor's HID device
    put("fs/dev/usb/hiddev14", "not a hiddev\n");  // opens, but is no hiddev node
    for (int node : l.unit_nodes)
        Unit(node, sim::ups_node(On("ID\r", "U" + std::to_string(node) + "\r")));

    const int n = static_cast<int>(l.unit_nodes.size());
    const std::string out = Session(std::to_string(n) + "\nID\nexit\n0\n");
    const std::string last = std::to_string(l.unit_nodes.back());
    EXPECT_EQ(sim::escaped(out),
              sim::escaped(List(l.listed_numbers) + Prompt(n) + kHelp + kCmd + Sent(3) + Reply("U" + last + "\r") +
                           kCmd + List(l.listed_numbers) + Prompt(n)));
    EXPECT_NE(Log().find("HID USB" + std::to_string(l.listed_numbers.back()) + "\n"), std::string::npos);
    ExpectNothingHeld();
}

const Layout kLayouts[] = {
    {"after_a_foreign_device", {1, 2}, {2, 3}},
    {"one_unit_past_hiddev0", {3}, {4}},
    {"gaps_up_to_hiddev15", {2, 9, 15}, {3, 10, 16}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, ConsoleListTest, ::testing::ValuesIn(kLayouts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, TwoUnitsFromHiddev0AreHidUsb1And2) {
    Unit(0, QueryUnit());
    Unit(1, QueryUnit());
    EXPECT_EQ(sim::escaped(Session("0\n")), sim::escaped(List({1, 2}) + Prompt(2)));
    EXPECT_FALSE(sim::exists(root, "CmdLogFile")) << "leaving at once logs nothing";
}

TEST_F(ConsoleTest, NoUnitSaysSorryAndEnds) {
    Unit(0, sim::ups_node("", 0x0463));
    EXPECT_EQ(sim::escaped(Session("")), sim::escaped(kSorry));
    EXPECT_FALSE(sim::exists(root, "CmdLogFile"));
}

// Out of range, negative, huge and non-numbers are refused without a new list;
// a word costs one refusal per character; the unit count itself is accepted.
TEST_F(ConsoleTest, IllegalSelectionsPromptAgainWithoutRescan) {
    Unit(0, QueryUnit());
    Unit(1, QueryUnit());
    const std::string out = Session("3\n-1\n99999999999\nabc\n+2\nexit\n0\n");
    std::string expected = List({1, 2}) + Prompt(2);
    for (int i = 0; i < 6; ++i) expected += kIllegal + Prompt(2);
    expected += kHelp + kCmd + List({1, 2}) + Prompt(2);
    EXPECT_EQ(sim::escaped(out), sim::escaped(expected));
    EXPECT_EQ(Log().find("HID USB2\n") != std::string::npos, true);
    EXPECT_EQ(Count(Log(), "HID USB"), 1u) << "refused selections are not logged";
}

// The rest of the line of a chosen unit's number is no command: only "exit",
// typed at the command prompt, is read there, and nothing reaches a unit.
// Refused input keeps its rule of one refusal per character consumed.
struct SelectionLine {
    const char *name;
    std::string typed;  // at the selection prompt, line feeds included
    int refusals;       // "Illegal input!" before a unit is chosen
    int chosen;
};

void PrintTo(const SelectionLine &c, std::ostream *os) { *os << c.name; }

class ConsoleSelectionLineTest : public ConsoleTest, public ::testing::WithParamInterface<SelectionLine> {};

TEST_P(ConsoleSelectionLineTest, RestOfTheLineNeverReachesTheCommandPrompt) {
    const SelectionLine &c = GetParam();
    for (int node : {0, 1, 2}) Unit(node, QueryUnit());
    const std::string out = Session(c.typed + "exit\n0\n");
    std::string expected = List({1, 2, 3}) + Prompt(3);
    for (int i = 0; i < c.refusals; ++i) expected += kIllegal + Prompt(3);
    expected += kHelp + kCmd + List({1, 2, 3}) + Prompt(3);
    EXPECT_EQ(sim::escaped(out), sim::escaped(expected));
    EXPECT_EQ(Heard(), std::vector<std::string>{});
    EXPECT_EQ(LogEvents(), (std::vector<std::string>{"HID USB" + std::to_string(c.chosen), "Command:exit"}));
}

const SelectionLine kSelectionLines[] = {
    {"letters_after_the_number", "3abc\n", 0, 3},
    {"command_after_a_space", "1 Q1\n", 0, 1},
    {"space_before_the_line_feed", "1 \n", 0, 1},
    {"keyword_after_a_tab", "2\tcontinue\n", 0, 2},
    {"line_feed_right_after_the_number", "2\n", 0, 2},
    {"refused_number_with_letters", "9xy\n1\n", 2, 1},
    {"refused_word", "ab\n3\n", 2, 3},
};

INSTANTIATE_TEST_SUITE_P(Lines, ConsoleSelectionLineTest, ::testing::ValuesIn(kSelectionLines),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- handles ------------------------------------------------------------------

TEST_F(ConsoleTest, ExitClosesTheUnitAndEveryRescanClosesThePreviousHandles) {
    for (int node : {0, 1, 2}) Unit(node, QueryUnit());
    const std::string out = Session("2\nexit\n1\nexit\n0\n");
    EXPECT_EQ(Count(out, List({1, 2, 3})), 3u);
    EXPECT_EQ(sim::trace_lines(get("trace"), "open /dev/usb/hiddev1 ").size(), 3u);
    // At most one handle per node at any time, and none left when the console ends.
    ExpectNothingHeld();
    // "exit" closes the chosen unit (hiddev1) before the rescan opens anything.
    const std::string trace = get("trace");
    const size_t exit_close = trace.find("close /dev/usb/hiddev1");
    ASSERT_NE(exit_close, std::string::npos);
    EXPECT_LT(exit_close, trace.find("close /dev/usb/hiddev0"));
}

// Units unplugged while one is in use: the rescan after "exit" finds none and the console ends.
TEST_F(ConsoleTest, RescanThatFindsNoUnitEndsTheConsole) {
    Unit(0, QueryUnit());
    Unit(4, QueryUnit());
    sim::PtySession s;
    ASSERT_TRUE(Start(s));
    s.send("2\n");
    ASSERT_TRUE(s.expect(kHelp + kCmd));
    sim::remove_path(root, "fs/dev/usb/hiddev0");
    sim::remove_path(root, "fs/dev/usb/hiddev4");
    s.send("exit\n");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(sim::escaped(s.out), sim::escaped(List({1, 5}) + Prompt(2) + kHelp + kCmd + kSorry));
    ExpectNothingHeld();
}

// Started with standard input closed, the console fills descriptor 0 before
// its scan: the first node is not handed 0 (which counts as no unit), both
// units are listed, and the empty input ends the console at its prompt.
TEST_F(ConsoleTest, ClosedStdinDoesNotCostTheFirstUnit) {
    Unit(0, QueryUnit());
    Unit(1, QueryUnit());
    sim::PtyOptions opt = Options();
    opt.close_stdin = true;
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(sim::escaped(s.out), sim::escaped(List({1, 2}) + Prompt(2)));
    ExpectNothingHeld();
}

// Started with stdout (and stderr) closed, the console's list, prompts and
// replies go nowhere: the scan's first nodes must not take descriptors 1
// and 2 and receive them. The session itself runs as usual.
TEST_F(ConsoleTest, ClosedStdoutLeavesTheNodesAlone) {
    for (const std::vector<int> &closed : {std::vector<int>{1}, std::vector<int>{1, 2}}) {
        SCOPED_TRACE("closed: " + std::to_string(closed.size()));
        Unit(0, QueryUnit());
        Unit(1, QueryUnit());
        const auto before = sim::fs_files(root);
        sim::RunOptions opt;
        opt.argv0 = sim::console_bin();
        opt.input = "2\nQ1\nexit\n0\n";
        opt.closed = closed;
        const sim::RunResult r = run_tool(sim::gridwatch_bin(), {}, opt);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(sim::fs_files(root), before);
        EXPECT_EQ(sim::trace_lines(r.trace, "ups \"Q1\\r\"").size(), 1u) << r.trace;
    }
}

// ---- end of input -------------------------------------------------------------

struct EndCase {
    const char *name;
    std::string typed;
    std::string expected_out;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class ConsoleEndOfInputTest : public ConsoleTest, public ::testing::WithParamInterface<EndCase> {};

// Ctrl-D at a prompt ends the console with 0 and closes what it holds,
// instead of asking again for ever.
TEST_P(ConsoleEndOfInputTest, EndsWithZeroAndClosesEverything) {
    Unit(0, QueryUnit());
    Unit(1, QueryUnit());
    int status = -1;
    const std::string out = Session(GetParam().typed, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sim::escaped(out), sim::escaped(GetParam().expected_out));
    ExpectNothingHeld();
}

const EndCase kEnds[] = {
    {"at_selection", "\x04", List({1, 2}) + Prompt(2)},
    {"after_illegal_selection", "x\n\x04", List({1, 2}) + Prompt(2) + kIllegal + Prompt(2)},
    {"at_command", "2\n\x04", List({1, 2}) + Prompt(2) + kHelp + kCmd},
    {"after_a_command", "1\nQ1\n\x04", List({1, 2}) + Prompt(2) + kHelp + kCmd + Sent(3) + Reply(kQ1) + kCmd},
    // The first Ctrl-D hands over "1 Q1" without a line feed; the second is the end.
    {"in_the_rest_of_a_selection_line", "1 Q1\x04\x04", List({1, 2}) + Prompt(2)},
};

INSTANTIATE_TEST_SUITE_P(Ends, ConsoleEndOfInputTest, ::testing::ValuesIn(kEnds),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- commands -----------------------------------------------------------------

TEST_F(ConsoleTest, TypedCommandIsSentAndItsReplyShown) {
    Unit(0, QueryUnit());
    const std::string out = Session("1\nQ1\nexit\n0\n");
    EXPECT_EQ(sim::escaped(out), sim::escaped(List({1}) + Prompt(1) + kHelp + kCmd + Sent(3) + Reply(kQ1) + kCmd +
                                              List({1}) + Prompt(1)));
    EXPECT_EQ(sim::escaped(SentValues()), sim::escaped(std::string("Q1\r\0\0\0\0\0\0\0", 10)));
    EXPECT_EQ(sim::trace_lines(get("trace"), "ioctl HIDIOCSREPORT").size(), 1u);
}

struct SentLine {
    const char *name;
    std::string typed;   // the line, without its line feed
    std::string stored;  // what is sent before the CR
};

void PrintTo(const SentLine &c, std::ostream *os) { *os << c.name; }

class ConsoleSentLineTest : public ConsoleTest, public ::testing::WithParamInterface<SentLine> {};

// Lines that are no keyword go out as at most nine characters and a CR. The
// unit answers none of them, so every receive fails.
TEST_P(ConsoleSentLineTest, SentAsAtMostNineCharactersAndCr) {
    const SentLine &c = GetParam();
    Unit(0, sim::ups_node());
    const std::string out = Session("1\n" + c.typed + "\nexit\n0\n");
    const int length = static_cast<int>(c.stored.size()) + 1;
    EXPECT_EQ(sim::escaped(out), sim::escaped(List({1}) + Prompt(1) + kHelp + kCmd + Sent(length) +
                                              "Receive faile3!" + kCmd + List({1}) + Prompt(1)));
    std::string values = c.stored + "\r";
    if (values.size() < 10) values.append(10 - values.size(), '\0');
    EXPECT_EQ(sim::escaped(SentValues()), sim::escaped(values));
    const std::string log = Log();
    EXPECT_NE(log.find("Command:" + c.stored + "\n"), std::string::npos) << sim::escaped(log);
    EXPECT_NE(log.find("Receive faile!\n"), std::string::npos);
}

const SentLine kSentLines[] = {
    {"twelve_characters", "ABCDEFGHIJKL", "ABCDEFGHI"},
    {"continue_and_two_more", "continue12", "continue1"},
    {"exit_with_trailing_space", "exit ", "exit "},
    {"capital_exit", "EXIT", "EXIT"},
    {"percent_signs", "%s%n%d", "%s%n%d"},
    {"nul_ends_the_text", std::string("AB\0CD", 5), "AB"},
};

INSTANTIATE_TEST_SUITE_P(Lines, ConsoleSentLineTest, ::testing::ValuesIn(kSentLines),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, CommandThatCannotBeSentPrintsNothing) {
    Unit(0, sim::ups_node("out=5\n"));  // too few output values for the zero fill
    const std::string out = Session("1\nQ1\nexit\n0\n");
    EXPECT_EQ(sim::escaped(out),
              sim::escaped(List({1}) + Prompt(1) + kHelp + kCmd + kCmd + List({1}) + Prompt(1)));
    EXPECT_EQ(Count(Log(), "\n"), 3u * 3u) << "HID USB1, Command:Q1, Command:exit and nothing else:\n"
                                           << sim::escaped(Log());
}

struct EmptyLine {
    const char *name;
    std::string typed;  // the line, without its line feed
};

void PrintTo(const EmptyLine &c, std::ostream *os) { *os << c.name; }

class ConsoleEmptyLineTest : public ConsoleTest, public ::testing::WithParamInterface<EmptyLine> {};

// A line whose text is empty, also because it begins with a NUL, is refused:
// nothing is sent, and the log shows the empty text and the refusal.
TEST_P(ConsoleEmptyLineTest, IsRefusedAndNothingSent) {
    Unit(0, QueryUnit());
    const std::string out = Session("1\n" + GetParam().typed + "\nexit\n0\n");
    EXPECT_EQ(sim::escaped(out),
              sim::escaped(List({1}) + Prompt(1) + kHelp + kCmd + kEmpty + kCmd + List({1}) + Prompt(1)));
    EXPECT_TRUE(sim::trace_lines(get("trace"), "ioctl HIDIOCSREPORT").empty());
    EXPECT_EQ(LogEvents(),
              (std::vector<std::string>{"HID USB1", "Command:", "The command can't NULL!", "Command:exit"}));
}

const EmptyLine kEmptyLines[] = {
    {"nothing", ""},
    {"nul", std::string("\0", 1)},
    {"nul_before_text", std::string("\0Q1", 3)},
};

INSTANTIATE_TEST_SUITE_P(Lines, ConsoleEmptyLineTest, ::testing::ValuesIn(kEmptyLines),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the query cycle ----------------------------------------------------------

// The cycle alternates Q1 and "Bl ?", finishes the row it began, stops at a key
// typed without a line feed (so canonical input is off), and gives the
// terminal back in canonical mode: a DEL edits the next line again.
TEST_F(ConsoleTest, ContinueCyclesUntilAKeyThenRestoresTheTerminal) {
    Unit(0, QueryUnit());
    sim::PtySession s;
    ASSERT_TRUE(Start(s));
    s.send("1\ncontinue\n");
    ASSERT_TRUE(s.expect(Row("Q1\r", kQ1)));
    ASSERT_TRUE(s.expect(Row("Bl ?\r", kCharge)));
    ASSERT_TRUE(s.expect(Row("Q1\r", kQ1)));
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd));
    s.send("Q2\x7f" "1\nexit\n0\n");
    ASSERT_EQ(s.wait_exit(), 0);

    const std::string head = List({1}) + Prompt(1) + kHelp + kCmd;
    ASSERT_EQ(s.out.rfind(head, 0), 0u) << sim::escaped(s.out.substr(0, 400));
    size_t at = head.size();
    size_t rows = 0;
    for (;; ++rows) {
        const std::string row = rows % 2 == 0 ? Row("Q1\r", kQ1) : Row("Bl ?\r", kCharge);
        if (s.out.compare(at, row.size(), row) != 0) break;
        at += row.size();
    }
    EXPECT_GE(rows, 3u);
    EXPECT_EQ(sim::escaped(s.out.substr(at)),
              sim::escaped(kCycleDone + kCmd + Sent(3) + Reply(kQ1) + kCmd + List({1}) + Prompt(1)));
    // The key is consumed: "exit" alone followed, so nothing else was sent after the cycle.
    EXPECT_EQ(sim::trace_lines(get("trace"), "ioctl HIDIOCSREPORT").size(), rows + 1);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "The QZSeriesCmd:"), rows);
    EXPECT_EQ(Count(log, "\nThe QZSeriesCmd test completely!\n"), 1u);
    EXPECT_NE(log.find("Command:Q1\n"), std::string::npos);
}

// A key may be several bytes. The whole key, and whatever waits with it, is
// consumed: none of it reaches the next command line or the unit.
struct StopKey {
    const char *name;
    std::string key;
    bool typed_ahead;  // waiting before the first row, or typed while rows run
};

void PrintTo(const StopKey &c, std::ostream *os) { *os << c.name; }

class ConsoleStopKeyTest : public ConsoleTest, public ::testing::WithParamInterface<StopKey> {};

TEST_P(ConsoleStopKeyTest, WholeKeyIsConsumed) {
    const StopKey &c = GetParam();
    Unit(0, QueryUnit());
    sim::PtySession s;
    ASSERT_TRUE(Start(s));
    if (c.typed_ahead) {
        s.send("1\ncontinue\n" + c.key);
    } else {
        s.send("1\ncontinue\n");
        ASSERT_TRUE(s.expect(Row("Q1\r", kQ1)));
        s.send(c.key);
    }
    ASSERT_TRUE(s.expect(kCycleDone + kCmd));
    s.send("exit\n0\n");
    ASSERT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(sim::escaped(s.out.substr(s.seen)), sim::escaped(List({1}) + Prompt(1)));
    const size_t rows = ExpectOnlyQueryRowsHeard();
    EXPECT_EQ(Count(s.out, "The QZSeriesCmd:"), rows);
    if (c.typed_ahead) {
        EXPECT_EQ(rows, 0u);
    }
    std::vector<std::string> events = LogEvents();
    ASSERT_GE(events.size(), 2u);
    events.erase(events.begin(), events.end() - 2);
    EXPECT_EQ(events, (std::vector<std::string>{"The QZSeriesCmd test completely!", "Command:exit"}));
}

const StopKey kStopKeys[] = {
    {"letter", "x", false},
    {"arrow_up", "\x1b[A", false},
    {"function_key", "\x1b[15~", false},
    {"three_letters_at_once", "abc", false},
    {"arrow_typed_ahead", "\x1b[A", true},
};

INSTANTIATE_TEST_SUITE_P(Keys, ConsoleStopKeyTest, ::testing::ValuesIn(kStopKeys),
                         [](const auto &info) { return std::string(info.param.name); });

// A signal that ends the console during the cycle first gives the terminal
// back as it was before the cycle; the process still ends by that signal.
struct CycleSignal {
    const char *name;
    int signo;
    std::string typed;  // how the operator sends it; by kill() when empty
    int cycle = 1;      // sent in the first cycle of the unit, or in a later one
};

void PrintTo(const CycleSignal &c, std::ostream *os) { *os << c.name; }

class ConsoleCycleSignalTest : public ConsoleTest, public ::testing::WithParamInterface<CycleSignal> {};

TEST_P(ConsoleCycleSignalTest, TerminalIsGivenBackAndTheSignalEndsTheConsole) {
    const CycleSignal &c = GetParam();
    Unit(0, QueryUnit());
    sim::PtySession s;
    ASSERT_TRUE(Start(s));
    s.send("1\n");
    ASSERT_TRUE(s.expect(kHelp + kCmd));
    const termios before = s.modes();
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    for (int cycle = 1; cycle < c.cycle; ++cycle) {
        // An earlier cycle, ended by a key: its guards must not be gone for the next.
        s.send("continue\n");
        ASSERT_TRUE(s.expect(Row("Bl ?\r", kCharge)));
        s.send("x");
        ASSERT_TRUE(s.expect(kCycleDone + kCmd));
    }
    s.send("continue\n");
    ASSERT_TRUE(s.expect(Row("Bl ?\r", kCharge)));
    EXPECT_EQ(s.modes().c_lflag & ICANON, 0u) << "the cycle runs in single-key mode";
    if (c.typed.empty()) {
        ASSERT_EQ(kill(s.pid, c.signo), 0);
    } else {
        s.send(c.typed);
    }
    EXPECT_EQ(s.wait_exit(), sim::killed_by(c.signo)) << "ended by the signal, not by an exit";
    const termios after = s.modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    EXPECT_GE(ExpectOnlyQueryRowsHeard(), 2u);
    EXPECT_EQ(Count(Log(), "The QZSeriesCmd test completely!"), static_cast<size_t>(c.cycle - 1));
}

const CycleSignal kCycleSignals[] = {
    {"ctrl_c", SIGINT, "\x03"},
    {"ctrl_backslash", SIGQUIT, "\x1c"},
    {"terminate", SIGTERM, ""},
    {"hang_up", SIGHUP, ""},
    {"broken_pipe", SIGPIPE, ""},
    {"ctrl_c_in_the_second_cycle", SIGINT, "\x03", 2},
    {"terminate_in_the_third_cycle", SIGTERM, "", 3},
};

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleCycleSignalTest, ::testing::ValuesIn(kCycleSignals),
                         [](const auto &info) { return std::string(info.param.name); });

// A signal ignored from the start stays ignored during the cycle.
TEST_F(ConsoleTest, HangUpIgnoredFromTheStartStaysIgnored) {
    Unit(0, QueryUnit());
    sim::PtyOptions opt = Options();
    opt.ignored_signals = {SIGHUP};
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    s.send("1\ncontinue\n");
    ASSERT_TRUE(s.expect(Row("Q1\r", kQ1)));
    ASSERT_EQ(kill(s.pid, SIGHUP), 0);
    ASSERT_TRUE(s.expect(Row("Bl ?\r", kCharge)));
    ASSERT_TRUE(s.expect(Row("Q1\r", kQ1)));
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd));
    s.send("exit\n0\n");
    EXPECT_EQ(s.wait_exit(), 0);
}

// A failing row does not end the cycle: here no row ever gets through.
TEST_F(ConsoleTest, CycleGoesOnPastFailedRows) {
    Unit(0, sim::ups_node());             // answers nothing
    Unit(1, sim::ups_node("out=5\n"));    // refuses every send
    const std::pair<std::string, std::string> kUnits[] = {{"1", "Receive faile2!"}, {"2", "Send faile!\n"}};
    for (const auto &[selection, fail_text] : kUnits) {
        sim::PtySession s;
        ASSERT_TRUE(Start(s));
        s.send(selection + "\ncontinue\n");
        for (const char *cmd : {"Q1\r", "Bl ?\r", "Q1\r"}) {
            ASSERT_TRUE(s.expect("\nThe QZSeriesCmd:" + std::string(cmd) + "\n" + fail_text)) << selection;
        }
        s.send("x");
        ASSERT_TRUE(s.expect(kCycleDone + kCmd));
        s.send("exit\n0\n");
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(Count(s.out, "The receive data is"), 0u);
    }
}

// A key typed ahead of the cycle stops it before any row is sent.
TEST_F(ConsoleTest, KeyWaitingBeforeTheFirstRowStopsAtOnce) {
    Unit(0, QueryUnit());
    const std::string out = Session({{"", "1\ncontinue\nx"}, {kCycleDone + kCmd, "exit\n0\n"}});
    EXPECT_EQ(sim::escaped(out), sim::escaped(List({1}) + Prompt(1) + kHelp + kCmd + kCycleDone + kCmd +
                                              List({1}) + Prompt(1)));
    EXPECT_TRUE(sim::trace_lines(get("trace"), "ioctl HIDIOCSREPORT").empty());
    EXPECT_NE(Log().find("The QZSeriesCmd test completely!\n"), std::string::npos);
}

// A key poll whose FIONREAD fails reports no key: the first row runs although
// a key is already waiting, and the next poll sees it.
TEST_F(ConsoleTest, FailedKeyPollCountsAsNoKey) {
    Unit(0, QueryUnit());
    put("faults", "fionread 1\n");
    const std::string out = Session({{"", "1\ncontinue\nx"}, {kCycleDone + kCmd, "exit\n0\n"}});
    EXPECT_EQ(sim::escaped(out), sim::escaped(List({1}) + Prompt(1) + kHelp + kCmd + Row("Q1\r", kQ1) + kCycleDone +
                                              kCmd + List({1}) + Prompt(1)));
}

// With nothing typed, a failed FIONREAD is no key at once: the cycle does not
// sit waiting for input, its rows go on, and a key typed later stops it.
TEST_F(ConsoleTest, FailedKeyPollWithNothingTypedLetsTheRowsGoOn) {
    Unit(0, QueryUnit());
    put("faults", "fionread 1\n");
    sim::PtySession s;
    ASSERT_TRUE(Start(s));
    s.send("1\ncontinue\n");
    ASSERT_TRUE(s.expect(kHelp + kCmd + Row("Q1\r", kQ1) + Row("Bl ?\r", kCharge), 5)) << "the key poll waited";
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd));
    s.send("exit\n0\n");
    EXPECT_EQ(s.wait_exit(), 0);
}

// Walks a cycle's rows in out from `at`: Q1's and "Bl ?"'s in turn, each
// showing its own reply. Return: how many there are; *end where they stop.
size_t RowsInTurn(const std::string &out, size_t at, size_t *end) {
    size_t rows = 0;
    for (;; ++rows) {
        const std::string row = rows % 2 == 0 ? Row("Q1\r", kQ1) : Row("Bl ?\r", kCharge);
        if (out.compare(at, row.size(), row) != 0) break;
        at += row.size();
    }
    *end = at;
    return rows;
}

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits until the sandbox's trace holds more than `count` lines that begin
// with prefix (a pause of the simulation has begun, say), reading the
// terminal meanwhile. Return: false after timeout_s.
bool TraceGrowsPast(sim::PtySession &s, const std::string &root, const std::string &prefix, size_t count,
                    double timeout_s = 10) {
    for (const double end = Now() + timeout_s; Now() < end;) {
        if (sim::trace_lines(sim::read_file(root, "trace"), prefix).size() > count) return true;
        s.drain(0.02, 0.02);
    }
    ADD_FAILURE() << "the trace never showed another \"" << prefix << "\"";
    return false;
}

// A byte that FIONREAD counts but that no read finds (another reader of
// the terminal took it first) is no key: the cycle neither waits for it nor
// stops, and a key typed later still stops it and is consumed.
TEST_F(ConsoleTest, CountedByteThatIsGoneIsNoKey) {
    Unit(0, QueryUnit());
    put("faults", "fionread 1+ PHANTOM\n");
    sim::PtySession s;
    ASSERT_TRUE(Start(s));
    s.send("1\ncontinue\n");
    ASSERT_TRUE(s.expect(kHelp + kCmd + Row("Q1\r", kQ1) + Row("Bl ?\r", kCharge) + Row("Q1\r", kQ1), 5))
        << "the cycle stopped at a byte it never took, or waited for it";
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd));
    s.send("exit\n0\n");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(LogEvents().back(), "Command:exit") << "the key reached the next command line";
}

// A stop of 2 s inside a row's reply wait: the wait is one second of the
// monotonic clock from its start, not what the interrupted sleep had left,
// so the next row follows the continue at once.
TEST_F(ConsoleTest, StopInsideAReplyWaitCountsAsWaited) {
    Unit(0, QueryUnit());
    put("realtime", "");
    sim::PtySession s;
    ASSERT_TRUE(Start(s));
    s.send("1\ncontinue\n");
    ASSERT_TRUE(s.expect(kHelp + kCmd + "\nThe QZSeriesCmd:Q1\r\n"));  // its reply wait has begun
    usleep(200000);
    ASSERT_EQ(kill(s.pid, SIGSTOP), 0);
    usleep(2000000);
    const double continued = Now();
    ASSERT_EQ(kill(s.pid, SIGCONT), 0);
    ASSERT_TRUE(s.expect(Reply(kQ1) + "\nThe QZSeriesCmd:Bl ?\r\n", 5));
    const double took = Now() - continued;
    EXPECT_LT(took, 0.5) << "the wait went on for what the sleep had left";
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd, 5));
    s.send("exit\n0\n");
    EXPECT_EQ(s.wait_exit(), 0);
}

// Continue signals every 0.1 s (quick stops and continues, or a watchdog's)
// cut no reply wait short. In real time, against a UPS that answers only
// half a second after each command, the rows keep one a second and each
// shows its own reply, not the one before.
TEST_F(ConsoleTest, ContinueSignalsKeepTheRowsPaceAndEachRowItsReply) {
    Unit(0, sim::ups_node("delay=500\n" + On("Q1\r", kQ1) + On("Bl ?\r", kCharge)));
    put("realtime", "");
    sim::PtySession s;
    ASSERT_TRUE(Start(s));
    s.send("1\ncontinue\n");
    ASSERT_TRUE(s.expect(kHelp + kCmd + "\nThe QZSeriesCmd:Q1\r\n"));
    const double start = Now();
    while (Now() - start < 3.2) {
        ASSERT_EQ(kill(s.pid, SIGCONT), 0);
        s.drain(0.1, 0.1);
    }
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd, 5));
    const double took = Now() - start;
    s.send("exit\n0\n");
    EXPECT_EQ(s.wait_exit(), 0);
    const std::string head = List({1}) + Prompt(1) + kHelp + kCmd;
    ASSERT_EQ(s.out.rfind(head, 0), 0u) << sim::escaped(s.out.substr(0, 400));
    size_t end = 0;
    const size_t rows = RowsInTurn(s.out, head.size(), &end);
    EXPECT_EQ(sim::escaped(s.out.substr(end, 400)), sim::escaped(kCycleDone + kCmd + List({1}) + Prompt(1)))
        << "row " << rows + 1 << " shows another reply than its own";
    // The row under way at the start, then at most one more each second
    // (fewer where an emulator slows each row down).
    EXPECT_GE(rows, 2u);
    EXPECT_LE(rows, static_cast<size_t>(took) + 2) << rows << " rows in " << took << " s";
}

// ---- when the UPS, the session or the terminal goes away ------------------------

// Splits log text into whole entries ("\n", date line, event line).
// Return: false when the text holds a cut entry.
bool WholeEntries(const std::string &log, size_t *entries) {
    *entries = 0;
    for (size_t at = 0; at < log.size(); ++(*entries)) {
        if (log[at] != '\n' || at + 26 > log.size() || log[at + 25] != '\n') return false;
        const size_t end = log.find('\n', at + 26);
        if (end == std::string::npos) return false;
        at = end + 1;
    }
    return true;
}

// Unplugged during the cycle, the unit fails every send at once. Each such
// row still takes the one second of a sent row, so the cycle neither spins
// nor floods the log: over five seconds of the clock, five rows and their
// ten entries, byte for byte.
TEST_F(ConsoleTest, UnitUnpluggedDuringTheCycleCostsOneRowASecond) {
    Unit(0, QueryUnit());
    put("clock", std::to_string(kClock) + "\n");
    // The scan's vendor check is ioctl 1; Q1's send and receive take 14 and 66,
    // "Bl ?"'s 16 and 66: from the third row on every ioctl fails.
    put("faults", "ioctl 164+ ENODEV\n");
    sim::PtySession s;
    ASSERT_TRUE(Start(s));
    s.send("1\ncontinue\n");
    ASSERT_TRUE(s.expect(kHelp + kCmd + Row("Q1\r", kQ1) + Row("Bl ?\r", kCharge) + "\nThe QZSeriesCmd:Q1\r\nSend faile!\n"));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(s.expect("Send faile!\n"));
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd));
    s.send("exit\n");  // the rescan finds the unit gone
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(sim::escaped(s.out.substr(s.seen)), sim::escaped(kSorry));

    std::string five_seconds;
    const time_t unplugged = kClock + 2;  // after two rows of one second each
    for (int k = 0; k < 5; ++k) {
        five_seconds += LogEntry(unplugged + k, "The QZSeriesCmd:", k % 2 == 0 ? "Q1\r" : "Bl ?\r") +
                        LogEntry(unplugged + k, "Send faile!");
    }
    const std::string log = Log();
    const size_t first_failure = log.find(LogEntry(unplugged, "The QZSeriesCmd:", "Q1\r"));
    ASSERT_NE(first_failure, std::string::npos) << sim::escaped(log.substr(0, 2000));
    EXPECT_EQ(sim::escaped(log.substr(first_failure, five_seconds.size())), sim::escaped(five_seconds))
        << "rows a second after the unplug: more than one, or their entries differ";
    // Every failed row waited: rows run equals the unit's waits, sent rows' and failed rows' alike.
    const size_t rows = Count(s.out, "The QZSeriesCmd:");
    EXPECT_EQ(sim::trace_lines(get("trace"), "sleep 1000000").size(), rows);
}

// The session or line gone while the console runs under nohup (SIGHUP
// ignored): it ends at once with 0 instead of querying the unit for nobody.
struct HangUpCase {
    const char *name;
    std::string typed;
    std::string shown;       // the hang-up comes once the terminal shows this
    bool in_cycle;
    bool vmin_zero_terminal; // left without line mode and with VMIN 0
};

void PrintTo(const HangUpCase &c, std::ostream *os) { *os << c.name; }

class ConsoleHangUpTest : public ConsoleTest, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(ConsoleHangUpTest, EndsTheConsoleWithinSeconds) {
    const HangUpCase &c = GetParam();
    Unit(0, QueryUnit());
    sim::PtyOptions opt = Options();
    opt.ignored_signals = {SIGHUP};
    if (c.vmin_zero_terminal) {
        opt.no_line_mode = true;
        opt.vmin = 0;
    }
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    s.send(c.typed);
    ASSERT_TRUE(s.expect(c.shown));
    s.hang_up();
    const size_t rows_sent = sim::trace_lines(get("trace"), "ioctl HIDIOCSREPORT").size();
    EXPECT_EQ(s.wait_exit(5), 0);
    EXPECT_LE(ExpectOnlyQueryRowsHeard(), rows_sent + 1) << "the unit was queried after the hang-up";
    EXPECT_EQ(Count(Log(), "The QZSeriesCmd test completely!"), c.in_cycle ? 1u : 0u);
    ExpectNothingHeld();
}

const HangUpCase kHangUps[] = {
    {"during_the_cycle", "1\ncontinue\n", Row("Q1\r", kQ1), true, false},
    {"during_the_cycle_on_a_vmin_zero_terminal", "1\ncontinue\n", Row("Q1\r", kQ1), true, true},
    {"at_the_command_prompt", "1\n", kHelp + kCmd, false, false},
    {"at_the_selection_prompt_of_a_vmin_zero_terminal", "", Prompt(1), false, true},
};

INSTANTIATE_TEST_SUITE_P(HangUps, ConsoleHangUpTest, ::testing::ValuesIn(kHangUps),
                         [](const auto &info) { return std::string(info.param.name); });

// The log under a file-size limit: an entry that does not fit is dropped
// whole and the console goes on, with the terminal given back after the cycle.
struct SizeLimitCase {
    const char *name;
    long long room;  // bytes left below the limit when the console starts
};

void PrintTo(const SizeLimitCase &c, std::ostream *os) { *os << c.name; }

class ConsoleLogSizeLimitTest : public ConsoleTest, public ::testing::WithParamInterface<SizeLimitCase> {};

constexpr long long kSizeLimit = 64LL << 20;  // far above what the trace of a session takes

TEST_P(ConsoleLogSizeLimitTest, EntriesThatDoNotFitAreDroppedWhole) {
    const SizeLimitCase &c = GetParam();
    Unit(0, QueryUnit());
    put("work/CmdLogFile", "");
    const std::string log = root + "/work/CmdLogFile";
    ASSERT_EQ(truncate(log.c_str(), kSizeLimit - c.room), 0);
    sim::PtyOptions opt = Options();
    opt.cwd = root + "/work";
    opt.file_size_limit = kSizeLimit;
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    s.send("1\n");
    ASSERT_TRUE(s.expect(kHelp + kCmd));
    const termios before = s.modes();
    s.send("continue\n");
    ASSERT_TRUE(s.expect(Row("Bl ?\r", kCharge)));
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd));
    s.send("exit\n0\n");
    ASSERT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.modes().c_lflag, before.c_lflag);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    ASSERT_LE(st.st_size, kSizeLimit);
    const std::string tail = get("work/CmdLogFile").substr(static_cast<size_t>(kSizeLimit - c.room));
    size_t entries = 0;
    EXPECT_TRUE(WholeEntries(tail, &entries)) << "cut entry: \"" << sim::escaped(tail) << "\"";
    if (c.room >= 200) {
        EXPECT_GE(entries, 2u);
    }
}

const SizeLimitCase kSizeLimits[] = {
    {"log_at_the_limit", 0},
    {"first_entry_crosses_the_limit", 20},
    {"limit_reached_during_the_cycle", 300},
};

INSTANTIATE_TEST_SUITE_P(Limits, ConsoleLogSizeLimitTest, ::testing::ValuesIn(kSizeLimits),
                         [](const auto &info) { return std::string(info.param.name); });

// The log on a file system that fills up during the cycle: the entry that
// would cross the end is taken back whole, the console goes on with its rows,
// and later, shorter entries that still fit are written.
TEST_F(ConsoleTest, LogOnAFileSystemThatFillsUpKeepsWholeEntries) {
    for (long long free_bytes : {0LL, 30LL, 300LL, 1000LL}) {
        SCOPED_TRACE(std::to_string(free_bytes) + " bytes free");
        Unit(0, QueryUnit());
        sim::remove_path(root, "CmdLogFile");
        put("disk", std::to_string(free_bytes) + "\n");
        sim::PtySession s;
        ASSERT_TRUE(Start(s));
        s.send("1\ncontinue\n");
        for (int row = 0; row < 8; ++row) ASSERT_TRUE(s.expect("\nThe QZSeriesCmd:"));
        s.send("x");
        ASSERT_TRUE(s.expect(kCycleDone + kCmd));
        s.send("exit\n0\n");
        ASSERT_EQ(s.wait_exit(), 0);
        const std::string log = Log();
        EXPECT_LE(static_cast<long long>(log.size()), free_bytes);
        size_t entries = 0;
        EXPECT_TRUE(WholeEntries(log, &entries)) << "cut entry: \"" << sim::escaped(log) << "\"";
        if (free_bytes >= 300) {
            EXPECT_GE(entries, 4u);
            // Filled as far as whole entries go: less room is left than a
            // row's smallest entry ("The QZSeriesCmd:Q1\r", 46 bytes) takes.
            EXPECT_LT(free_bytes - static_cast<long long>(log.size()), 46);
        }
    }
}

// Two consoles on one log in a shared directory. The first finds the file
// system full in the middle of its "exit" entry; while it cuts that entry
// back (the window widened by the simulation), the second, on a file system
// with room, goes on logging its rows. The cut takes the first's part entry
// alone: every row that the second showed is in the log, whole.
TEST_F(ConsoleTest, CutBackOfOneConsoleKeepsTheOtherConsolesEntries) {
    put("work/.keep", "");
    const std::string other = sim::make_sandbox();
    sim::write_file(other, "fs/dev/usb/hiddev0", QueryUnit());
    sim::write_file(other, "realtime", "");
    Unit(0, QueryUnit());
    put("disk", "40\n");  // "HID USB1"'s entry (35 bytes) fits, "Command:exit"'s (39) does not
    put("pause", "ftruncate 1 1500\n");
    sim::PtyOptions opt = Options();
    opt.cwd = root + "/work";
    sim::PtySession second;
    ASSERT_TRUE(second.start(other, sim::console_bin(), {}, opt));
    second.send("1\ncontinue\n");
    ASSERT_TRUE(second.expect(Row("Q1\r", kQ1)));
    sim::PtySession first;
    ASSERT_TRUE(Start(first, opt));
    first.send("1\nexit\n");
    ASSERT_TRUE(TraceGrowsPast(second, root, "pause ftruncate", 0));
    ASSERT_TRUE(first.expect(kHelp + kCmd + List({1}) + Prompt(1), 10));
    second.drain(0.5, 1);  // a row logged after the cut, too
    first.send("0\n");
    EXPECT_EQ(first.wait_exit(), 0);
    second.send("x");
    ASSERT_TRUE(second.expect(kCycleDone + kCmd, 5));
    second.send("exit\n0\n");
    EXPECT_EQ(second.wait_exit(), 0);
    sim::remove_sandbox(other);

    const std::string log = get("work/CmdLogFile");
    size_t entries = 0;
    EXPECT_TRUE(WholeEntries(log, &entries)) << "cut entry: \"" << sim::escaped(log) << "\"";
    EXPECT_GE(Count(second.out, "\nThe QZSeriesCmd:"), 3u);
    EXPECT_EQ(Count(log, "\nThe QZSeriesCmd:"), Count(second.out, "\nThe QZSeriesCmd:"))
        << "the first console's cut-back took the second's entries";
    EXPECT_EQ(Count(log, "\nThe receive data is :"), Count(second.out, "The receive data is :"));
    EXPECT_EQ(Count(log, "\nHID USB1\n"), 2u);
    EXPECT_EQ(Count(log, "Command:exit"), 1u) << "the first console's part entry was not taken back";
}

// Bytes that followed a part entry before its cut-back (a writer that takes
// no lock, such as an operator's echo >> CmdLogFile) are never cut with it:
// the part entry stays rather than take them too.
TEST_F(ConsoleTest, CutBackNeverTakesWhatFollowedThePartEntry) {
    put("work/.keep", "");
    Unit(0, QueryUnit());
    put("clock", std::to_string(kClock) + "\n");
    put("disk", "40\n");
    put("pause", "short-write 1 1500\n");
    sim::PtyOptions opt = Options();
    opt.cwd = root + "/work";
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    s.send("1\nexit\n");
    ASSERT_TRUE(TraceGrowsPast(s, root, "pause short-write", 0));
    {
        std::ofstream append(root + "/work/CmdLogFile", std::ios::binary | std::ios::app);
        append << "appended by hand\n";
    }
    s.send("0\n");
    EXPECT_EQ(s.wait_exit(), 0);
    const std::string log = get("work/CmdLogFile");
    ASSERT_GE(log.size(), 35u);
    EXPECT_EQ(log.substr(26, 9), "HID USB1\n");
    EXPECT_EQ(sim::escaped(log.substr(35)), sim::escaped("\nMon appended by hand\n"))
        << "what followed the part entry was cut";
}

// Output to a file at the size limit: the writes fail, the console goes on
// and logs as usual instead of being killed by SIGXFSZ.
TEST_F(ConsoleTest, OutputFileAtTheSizeLimitDoesNotEndTheConsole) {
    Unit(0, QueryUnit());
    put("session.txt", "");
    const std::string output = root + "/session.txt";
    ASSERT_EQ(truncate(output.c_str(), kSizeLimit), 0);
    sim::PtyOptions opt = Options();
    opt.stdout_path = output;
    opt.file_size_limit = kSizeLimit;
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    s.send("1\nQ1\nexit\n0\n");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(LogEvents(), (std::vector<std::string>{"HID USB1", "Command:Q1", "The receive data is :" + kQ1,
                                                     "Command:exit"}));
}

// A terminal left without line mode and with VMIN 0 answers a read with 0
// bytes while nothing is typed: that is no end of input, the console waits.
// Its modes are its own again once the cycle ends.
struct VminZeroCase {
    const char *name;
    int vtime;
};

void PrintTo(const VminZeroCase &c, std::ostream *os) { *os << c.name; }

class ConsoleVminZeroTest : public ConsoleTest, public ::testing::WithParamInterface<VminZeroCase> {};

TEST_P(ConsoleVminZeroTest, ZeroByteReadsAreWaitedOut) {
    Unit(0, QueryUnit());
    sim::PtyOptions opt = Options();
    opt.no_line_mode = true;
    opt.vmin = 0;
    opt.vtime = GetParam().vtime;
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    for (const auto &[shown, typed] : OneCycleSession()) {
        ASSERT_TRUE(s.expect(shown));
        // The console has met "no byte yet" by now, past VTIME's wait too.
        usleep(200000 + 100000 * static_cast<useconds_t>(GetParam().vtime));
        s.send(typed);
    }
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(LogEvents().back(), "Command:exit");
    const termios after = s.modes();
    EXPECT_EQ(after.c_lflag & ICANON, 0u);
    EXPECT_EQ(after.c_cc[VMIN], 0);
    EXPECT_EQ(after.c_cc[VTIME], GetParam().vtime);
}

const VminZeroCase kVminZero[] = {
    {"no_wait", 0},
    {"half_a_second", 5},
};

INSTANTIATE_TEST_SUITE_P(Terminals, ConsoleVminZeroTest, ::testing::ValuesIn(kVminZero),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- job control during the cycle ---------------------------------------------

// Ctrl-Z during the cycle gives the shell its terminal as it was before the
// cycle, and fg puts single-key input back: one key, no Enter, stops the
// cycle. Shells differ in what they do to the modes themselves. Every stop of
// the cycle does so, not only the first.
struct StopCase {
    const char *name;
    sim::ShellModes shell;
    int stops = 1;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class ConsoleStopTest : public ConsoleTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ConsoleStopTest, StopGivesTheTerminalBackAndContinueTakesSingleKeyAgain) {
    Unit(0, QueryUnit());
    sim::PtyOptions opt = Options();
    opt.job_control = true;
    opt.shell_modes = GetParam().shell;
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    s.send("1\n");
    ASSERT_TRUE(s.expect(kHelp + kCmd));
    const termios line = s.modes();
    s.send("continue\n");
    ASSERT_TRUE(s.expect(Row("Q1\r", kQ1)));
    for (int stop = 1; stop <= GetParam().stops; ++stop) {
        s.send("\x1a");  // Ctrl-Z
        int signo = 0;
        ASSERT_TRUE(s.wait_stopped(20, &signo));
        EXPECT_EQ(signo, SIGTSTP) << "stop " << stop;
        const termios stopped = s.modes();
        EXPECT_EQ(stopped.c_lflag, line.c_lflag) << "stop " << stop << ": the shell is left without line mode";
        EXPECT_EQ(stopped.c_cc[VMIN], line.c_cc[VMIN]) << "stop " << stop;
        s.drain();  // rows written before the stop
        ASSERT_TRUE(s.foreground());
        ASSERT_TRUE(s.expect("\nThe QZSeriesCmd:"));  // a row begun after the continue
        EXPECT_EQ(s.modes().c_lflag & ICANON, 0u) << "stop " << stop << ": single-key input is not back";
    }
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd, 5));
    EXPECT_EQ(s.modes().c_lflag, line.c_lflag);
    s.send("exit\n0\n");
    EXPECT_EQ(s.wait_exit(), 0);
}

const StopCase kStops[] = {
    {"shell_that_leaves_the_modes", sim::ShellModes::Leave},
    {"shell_that_sets_line_mode", sim::ShellModes::Line},
    {"stopped_twice_under_a_shell_that_leaves_the_modes", sim::ShellModes::Leave, 2},
};

INSTANTIATE_TEST_SUITE_P(Shells, ConsoleStopTest, ::testing::ValuesIn(kStops),
                         [](const auto &info) { return std::string(info.param.name); });

// A stopped console continued in the background (bg) runs on with its rows.
// The shell holds the terminal then: a console that touched its modes would
// overwrite them, and the kernel would stop it again (SIGTTOU). The same
// holds for a console stopped by kill -TSTP while it runs in the background.
// fg still brings single-key input back afterwards, also when the shell
// sends no continue to the job that is running already (as bash does).
struct BackgroundStopCase {
    const char *name;
    bool stopped_in_the_background;  // kill -TSTP after the shell took the terminal; else Ctrl-Z
    bool fg_continues = true;        // fg sends SIGCONT
};

void PrintTo(const BackgroundStopCase &c, std::ostream *os) { *os << c.name; }

class ConsoleBackgroundStopTest : public ConsoleTest, public ::testing::WithParamInterface<BackgroundStopCase> {};

TEST_P(ConsoleBackgroundStopTest, ContinuedInTheBackgroundRunsOnAndLeavesTheShellsModes) {
    Unit(0, QueryUnit());
    sim::PtyOptions opt = Options();
    opt.job_control = true;
    opt.shell_modes = sim::ShellModes::Readline;
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    s.send("1\n");
    ASSERT_TRUE(s.expect(kHelp + kCmd));
    const termios line = s.modes();
    s.send("continue\n");
    ASSERT_TRUE(s.expect(Row("Q1\r", kQ1)));
    if (GetParam().stopped_in_the_background) {
        ASSERT_TRUE(s.take_terminal());
        ASSERT_TRUE(s.expect(Row("Bl ?\r", kCharge)));  // still running, in the background
        ASSERT_EQ(kill(-s.job, SIGTSTP), 0);
    } else {
        s.send("\x1a");  // Ctrl-Z
    }
    int signo = 0;
    ASSERT_TRUE(s.wait_stopped(20, &signo));
    EXPECT_EQ(signo, SIGTSTP) << "stopped by another signal: it touched the terminal from the background";
    const termios shell = s.modes();
    ASSERT_EQ(shell.c_lflag & (ICANON | ECHO), 0u) << "the shell's line editor holds the terminal";
    s.drain();  // rows written before the stop
    ASSERT_EQ(kill(-s.job, SIGCONT), 0);  // bg
    for (int row = 0; row < 2; ++row) {
        ASSERT_TRUE(s.expect("\nThe QZSeriesCmd:", 5)) << "not running on in the background";
    }
    const termios background = s.modes();
    EXPECT_EQ(background.c_lflag, shell.c_lflag) << "the console's modes overwrote the shell's";
    EXPECT_EQ(background.c_cc[VMIN], shell.c_cc[VMIN]);
    ASSERT_TRUE(GetParam().fg_continues ? s.foreground() : s.foreground_without_continue());
    // Rows run on while the continue is on its way: wait for its mode, not for
    // a row. The rows never pause, so each look drains for a bounded time only.
    for (int wait = 0; wait < 100 && (s.modes().c_lflag & ICANON) != 0; ++wait) s.drain(0.05, 0.1);
    EXPECT_EQ(s.modes().c_lflag & ICANON, 0u) << "single-key input is not back after fg";
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd, 5));
    EXPECT_EQ(s.modes().c_lflag, line.c_lflag);
    s.send("exit\n0\n");
    EXPECT_EQ(s.wait_exit(), 0);
}

const BackgroundStopCase kBackgroundStops[] = {
    {"ctrl_z_then_bg", false},
    {"kill_tstp_in_the_background_then_bg", true},
    {"ctrl_z_then_bg_then_fg_without_continue", false, false},
};

INSTANTIATE_TEST_SUITE_P(Stops, ConsoleBackgroundStopTest, ::testing::ValuesIn(kBackgroundStops),
                         [](const auto &info) { return std::string(info.param.name); });

// A line typed at the shell while the cycle runs in the background is the
// shell's: the console neither reads nor flushes it, is not stopped for
// touching the terminal, and sends none of it to the unit. Brought back to
// the foreground it runs on, and a key stops it.
TEST_F(ConsoleTest, LineTypedAtTheShellWhileTheCycleRunsInTheBackgroundStaysTheShells) {
    sim::PtySession s;
    ASSERT_TRUE(StartCycle(s, Options()));
    s.send("\x1a");  // Ctrl-Z
    ASSERT_TRUE(s.wait_stopped());
    s.drain();
    ASSERT_EQ(kill(-s.job, SIGCONT), 0);  // bg
    ASSERT_TRUE(s.expect("\nThe QZSeriesCmd:", 5)) << "not running on in the background";
    s.send("abc\n");
    s.drain();
    for (int row = 0; row < 2; ++row) {
        ASSERT_TRUE(s.expect("\nThe QZSeriesCmd:", 5)) << "the line typed at the shell stopped the cycle";
    }
    EXPECT_EQ(s.shell_reads(), 4) << "the shell lost its line";
    ASSERT_TRUE(s.foreground());
    for (int wait = 0; wait < 100 && (s.modes().c_lflag & ICANON) != 0; ++wait) s.drain(0.05, 0.1);
    ASSERT_TRUE(s.expect("\nThe QZSeriesCmd:", 5)) << "not running on in the foreground";
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd, 5));
    s.send("exit\n0\n");
    EXPECT_EQ(s.wait_exit(), 0);
    ExpectOnlyQueryRowsHeard();
    std::vector<std::string> events = LogEvents();
    ASSERT_GE(events.size(), 2u);
    events.erase(events.begin(), events.end() - 2);
    EXPECT_EQ(events, (std::vector<std::string>{"The QZSeriesCmd test completely!", "Command:exit"}));
}

// Output paused with Ctrl-S while the console writes a row, then Ctrl-Z,
// Ctrl-Q and fg: the write that the stop interrupted goes on, and every row
// that the log has is on the screen too.
TEST_F(ConsoleTest, WriteInterruptedByAStopWhileOutputIsPausedLosesNothing) {
    sim::PtySession s;
    ASSERT_TRUE(StartCycle(s, Options()));
    for (int pause = 0; pause < 2; ++pause) {
        s.send("\x13");  // Ctrl-S: the rows never pause, so the console is soon blocked in a write
        // Read what got through before the pause: the stop's flush of the
        // terminal's output must find nothing that this test has not seen.
        s.drain(0.5, 5);
        s.send("\x1a");  // Ctrl-Z
        ASSERT_TRUE(s.wait_stopped());
        s.send("\x11");  // Ctrl-Q
        ASSERT_TRUE(s.foreground());
        ASSERT_TRUE(s.expect("\nThe QZSeriesCmd:", 5)) << "pause " << pause;
    }
    s.send("x");
    ASSERT_TRUE(s.expect(kCycleDone + kCmd, 5));
    s.send("exit\n0\n");
    EXPECT_EQ(s.wait_exit(), 0);
    const std::string log = Log();
    EXPECT_EQ(Count(s.out, "\nThe QZSeriesCmd:"), Count(log, "The QZSeriesCmd:"));
    EXPECT_EQ(Count(s.out, "The receive data is :"), Count(log, "The receive data is :"));
    EXPECT_EQ(Count(s.out, Row("Q1\r", kQ1)) + Count(s.out, Row("Bl ?\r", kCharge)), Count(log, "The QZSeriesCmd:"))
        << "a row on the screen is cut";
}

// Ctrl-Z and bg inside the window between a look at the foreground and the
// terminal work that the look allows, widened by the simulation: the key
// check's count (and the flush and read after it), and the restore after the
// key's log entry. The stop waits until that work is done, so the console,
// continued in the background, is never stopped for touching the terminal
// (SIGTTOU); it stops only when it reads its next command (SIGTTIN), as any
// program reading a terminal from the background does.
struct StopWindowCase {
    const char *name;
    std::string pause;          // the simulation's pause file
    std::string window_opened;  // the trace line that a pause begins with
    std::string typed;          // after unit 1 and "continue"; the key is typed in the window when empty
};

void PrintTo(const StopWindowCase &c, std::ostream *os) { *os << c.name; }

class ConsoleStopWindowTest : public ConsoleTest, public ::testing::WithParamInterface<StopWindowCase> {};

TEST_P(ConsoleStopWindowTest, StopInTheWindowNeverStopsTheConsoleInTheBackground) {
    const StopWindowCase &c = GetParam();
    Unit(0, QueryUnit());
    put("pause", c.pause);
    sim::PtyOptions opt = Options();
    opt.job_control = true;
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    s.send("1\ncontinue\n" + c.typed);
    if (c.typed.empty()) {
        ASSERT_TRUE(s.expect(Row("Q1\r", kQ1), 10));
        const size_t before = sim::trace_lines(get("trace"), c.window_opened).size();
        ASSERT_TRUE(TraceGrowsPast(s, root, c.window_opened, before));
        s.send("\x1a");  // Ctrl-Z first: it flushes what waits on the terminal
        s.send("x");
    } else {
        ASSERT_TRUE(s.expect(kCycleDone, 10));  // its log entry's open is paused now
        s.send("\x1a");
    }
    int signo = 0;
    ASSERT_TRUE(s.wait_stopped(20, &signo));
    EXPECT_EQ(signo, SIGTSTP);
    ASSERT_EQ(kill(-s.job, SIGCONT), 0);  // bg
    ASSERT_TRUE(s.wait_stopped(20, &signo));
    EXPECT_EQ(signo, SIGTTIN) << "stopped for changing the terminal from the background (SIGTTOU is "
                              << SIGTTOU << ")";
    ASSERT_TRUE(s.foreground());
    s.send("exit\n0\n");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_NE(Log().find("The QZSeriesCmd test completely!\n"), std::string::npos);
    EXPECT_EQ(LogEvents().back(), "Command:exit");
}

const StopWindowCase kStopWindows[] = {
    {"between_the_look_and_the_flush_of_a_key", "fionread 1+ 1500\n", "pause fionread", ""},
    {"between_the_key_and_the_restore", "own-open 1+ 1000\n", "pause own-open", "x"},
};

INSTANTIATE_TEST_SUITE_P(Windows, ConsoleStopWindowTest, ::testing::ValuesIn(kStopWindows),
                         [](const auto &info) { return std::string(info.param.name); });

// kill of a console that is no longer the terminal's foreground job (run on
// in the background, or stopped): it dies by the signal at once and leaves
// the modes of the shell that holds the terminal now alone.
struct BackgroundKillCase {
    const char *name;
    int signo;
    bool stopped;  // stopped by Ctrl-Z, then killed and continued as a shell's kill does
};

void PrintTo(const BackgroundKillCase &c, std::ostream *os) { *os << c.name; }

class ConsoleBackgroundKillTest : public ConsoleTest, public ::testing::WithParamInterface<BackgroundKillCase> {};

TEST_P(ConsoleBackgroundKillTest, DiesByTheSignalAndLeavesTheShellsModes) {
    const BackgroundKillCase &c = GetParam();
    sim::PtyOptions opt = Options();
    opt.shell_modes = sim::ShellModes::Readline;
    sim::PtySession s;
    ASSERT_TRUE(StartCycle(s, opt));
    if (c.stopped) {
        s.send("\x1a");
        ASSERT_TRUE(s.wait_stopped());
    } else {
        ASSERT_TRUE(s.take_terminal());
        ASSERT_TRUE(s.expect(Row("Bl ?\r", kCharge)));  // still running, in the background
    }
    const termios shell = s.modes();
    ASSERT_EQ(shell.c_lflag & (ICANON | ECHO), 0u) << "the shell's line editor holds the terminal";
    ASSERT_EQ(kill(-s.job, c.signo), 0);
    if (c.stopped) {
        ASSERT_EQ(kill(-s.job, SIGCONT), 0);
    }
    EXPECT_EQ(s.wait_exit(5), sim::killed_by(c.signo));
    const termios after = s.modes();
    EXPECT_EQ(after.c_lflag, shell.c_lflag) << "the console's saved modes overwrote the shell's";
    EXPECT_EQ(after.c_cc[VMIN], shell.c_cc[VMIN]);
}

const BackgroundKillCase kBackgroundKills[] = {
    {"terminate_in_the_background", SIGTERM, false},
    {"hang_up_in_the_background", SIGHUP, false},
    {"terminate_when_stopped", SIGTERM, true},
    {"interrupt_when_stopped", SIGINT, true},
};

INSTANTIATE_TEST_SUITE_P(Kills, ConsoleBackgroundKillTest, ::testing::ValuesIn(kBackgroundKills),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- ending signals under real shells -------------------------------------------

// How the console is started from a real shell on a terminal: as a job of a
// shell with job control, or on a terminal that is not its controlling
// terminal (setsid, or a shell on a serial console that reports "job control
// turned off"), where there is no foreground group to ask about.
enum class RealStart { DashJob, DashSetsid, AshWithoutJobControl };

struct RealShellCase {
    const char *name;
    RealStart start;
    int signo;           // 0: the real-time signal below
    int realtime = -1;   // SIGRTMIN plus this; 99: SIGRTMAX
};

void PrintTo(const RealShellCase &c, std::ostream *os) { *os << c.name; }

class ConsoleRealShellTest : public ConsoleTest, public ::testing::WithParamInterface<RealShellCase> {
protected:
    // Return: text in single quotes for a shell.
    static std::string Quoted(const std::string &text) {
        std::string q = "'";
        for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

    // A script in the sandbox that prints its process ID and becomes the
    // console, with the simulation's environment (too long to type: a line
    // of a terminal holds 4095 characters). Return: its path.
    std::string ConsoleScript() {
        sim::Launch l = sim::launch_for(root, sim::console_bin(), "", {}, Options().env);
        std::string script = "cd " + Quoted(root) + " || exit 1\necho \"pid=$$\"\nexec env -i";
        for (const std::string &e : l.env) script += " " + Quoted(e);
        for (const std::string &a : l.argv) script += " " + Quoted(a);
        put("run-console", script + "\n");
        return root + "/run-console";
    }

    // Asks the shell for the terminal's modes.
    // Return: what stty -g printed, empty when the shell never answered.
    static std::string ModesAtTheShell(sim::PtySession &s) {
        s.send("echo \"<\"\"S>$(stty -g)<\"\"E>\"\n");  // the echoed line shows no marker
        if (!s.expect("<S>")) return {};
        const size_t from = s.seen;
        if (!s.expect("<E>")) return {};
        return s.out.substr(from, s.seen - 3 - from);
    }
};

TEST_P(ConsoleRealShellTest, EndingSignalGivesTheShellItsModesBack) {
    const RealShellCase &c = GetParam();
    const int signo = c.signo != 0 ? c.signo : c.realtime == 99 ? SIGRTMAX : SIGRTMIN + c.realtime;
    std::vector<std::string> shell = {"/bin/dash", "-i"};
    std::string run = "/bin/sh " + ConsoleScript();
    if (c.start == RealStart::DashSetsid) run = "setsid -w " + run;
    if (c.start == RealStart::AshWithoutJobControl) {
        if (access("/bin/busybox", X_OK) != 0) GTEST_SKIP() << "no /bin/busybox (Debian's busybox-static)";
        shell = {"/bin/busybox", "ash", "-i"};
    }
    Unit(0, QueryUnit());
    sim::PtySession s;
    ASSERT_TRUE(s.start_shell(shell, c.start != RealStart::AshWithoutJobControl));
    const std::string before = ModesAtTheShell(s);
    ASSERT_FALSE(before.empty());
    if (c.start == RealStart::AshWithoutJobControl) {
        EXPECT_NE(s.out.find("job control turned off"), std::string::npos) << sim::escaped(s.out);
    }
    s.send(run + "\n");
    ASSERT_TRUE(s.expect("pid="));
    ASSERT_TRUE(s.expect("Enter Num:"));
    const pid_t console = static_cast<pid_t>(std::stol(s.out.substr(s.out.find("pid=", 0) + 4)));
    s.send("1\n");
    ASSERT_TRUE(s.expect("Command:"));
    s.send("continue\n");
    ASSERT_TRUE(s.expect("The QZSeriesCmd:"));
    ASSERT_TRUE(s.expect("The QZSeriesCmd:"));
    ASSERT_EQ(s.modes().c_lflag & ICANON, 0u) << "the cycle runs in single-key mode";
    if (kill(console, signo) != 0) {
        const int err = errno;
        // A user-mode emulator (the ARM suites) has no host signal for the
        // guest's highest real-time signals: the test can't send it at all.
        if (err == EINVAL && signo >= SIGRTMIN) {
            kill(console, SIGTERM);
            GTEST_SKIP() << "signal " << signo << " can't be sent here (EINVAL)";
        }
        FAIL() << "kill: " << strerror(err);
    }
    // The shell reaps it: the process is gone, not a zombie.
    for (const double end = Now() + 10; kill(console, 0) == 0 && Now() < end;) s.drain(0.02, 0.02);
    ASSERT_NE(kill(console, 0), 0) << "signal " << signo << " did not end the console";
    s.drain();
    EXPECT_EQ(ModesAtTheShell(s), before) << "the terminal was left in the console's modes";
    s.send("exit\n");
    EXPECT_EQ(s.wait_exit(), 0);
}

const RealShellCase kRealShells[] = {
    // Signals that end a process by default, beyond the five that have always restored.
    {"dash_alarm", RealStart::DashJob, SIGALRM},
    {"dash_user_1", RealStart::DashJob, SIGUSR1},
    {"dash_user_2", RealStart::DashJob, SIGUSR2},
    {"dash_virtual_timer", RealStart::DashJob, SIGVTALRM},
    {"dash_profiling_timer", RealStart::DashJob, SIGPROF},
    {"dash_io_possible", RealStart::DashJob, SIGIO},
    {"dash_power_failure", RealStart::DashJob, SIGPWR},
    {"dash_cpu_limit", RealStart::DashJob, SIGXCPU},
    {"dash_abort", RealStart::DashJob, SIGABRT},
    {"dash_stack_fault", RealStart::DashJob, SIGSTKFLT},
    {"dash_first_real_time", RealStart::DashJob, 0, 0},
    {"dash_fifth_real_time", RealStart::DashJob, 0, 4},
    {"dash_last_real_time", RealStart::DashJob, 0, 99},
    // No controlling terminal: the terminal is the console's own.
    {"setsid_terminate", RealStart::DashSetsid, SIGTERM},
    {"setsid_interrupt", RealStart::DashSetsid, SIGINT},
    {"setsid_hang_up", RealStart::DashSetsid, SIGHUP},
    {"setsid_user_1", RealStart::DashSetsid, SIGUSR1},
    {"ash_without_job_control_terminate", RealStart::AshWithoutJobControl, SIGTERM},
    {"ash_without_job_control_interrupt", RealStart::AshWithoutJobControl, SIGINT},
    {"ash_without_job_control_hang_up", RealStart::AshWithoutJobControl, SIGHUP},
    {"ash_without_job_control_user_1", RealStart::AshWithoutJobControl, SIGUSR1},
};

INSTANTIATE_TEST_SUITE_P(Shells, ConsoleRealShellTest, ::testing::ValuesIn(kRealShells),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the command log ----------------------------------------------------------

TEST_F(ConsoleTest, CommandLogByteForByte) {
    // A reply without CR counts as none.
    Unit(2, sim::ups_node(On("Q1\r", kQ1) + On("ZZ\r", "no end")));
    put("clock", std::to_string(kClock) + "\n");
    put("faults", "fionread 1\n");  // the cycle runs exactly one row, then sees the key
    Session({{"", "1\nQ1\n\ncontinue\nx"}, {kCycleDone + kCmd, "ZZ\nexit\n0\n"}});
    const time_t t = kClock;  // every receive waits one (simulated) second
    const std::string expected = LogEntry(t, "HID USB3") + LogEntry(t, "Command:", "Q1") +
                                 LogEntry(t + 1, "The receive data is :", kQ1) + LogEntry(t + 1, "Command:") +
                                 LogEntry(t + 1, "The command can't NULL!") + LogEntry(t + 1, "Command:", "continue") +
                                 LogEntry(t + 1, "The QZSeriesCmd:", "Q1\r") +
                                 LogEntry(t + 2, "The receive data is :", kQ1) +
                                 LogEntry(t + 2, "The QZSeriesCmd test completely!") +
                                 LogEntry(t + 2, "Command:", "ZZ") + LogEntry(t + 3, "Receive faile!") +
                                 LogEntry(t + 3, "Command:", "exit");
    EXPECT_EQ(sim::escaped(Log()), sim::escaped(expected));
}

TEST_F(ConsoleTest, CommandLogAppendsAcrossRunsInTheWorkingDirectory) {
    Unit(0, QueryUnit());
    put("clock", std::to_string(kClock) + "\n");
    put("work/CmdLogFile", "earlier\n");
    sim::PtyOptions opt = Options();
    opt.cwd = root + "/work";
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    s.send("1\nexit\n0\n");
    ASSERT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(sim::escaped(get("work/CmdLogFile")),
              sim::escaped("earlier\n" + LogEntry(kClock, "HID USB1") + LogEntry(kClock, "Command:", "exit")));
    EXPECT_FALSE(sim::exists(root, "CmdLogFile"));
}

// What sits at ./CmdLogFile when it is no plain file: the console neither
// follows a link nor waits on a FIFO; it goes on without those entries.
enum class Planted { LinkToAFile, DanglingLink, HardLink, Fifo };

struct PlantedLog {
    const char *name;
    Planted kind;
};

void PrintTo(const PlantedLog &c, std::ostream *os) { *os << c.name; }

class ConsolePlantedLogTest : public ConsoleTest, public ::testing::WithParamInterface<PlantedLog> {};

TEST_P(ConsolePlantedLogTest, IsLeftAloneAndTheConsoleGoesOn) {
    Unit(0, QueryUnit());
    put("victim", "keep\n");
    put("work/.keep", "");
    const std::string victim = root + "/victim";
    const std::string log = root + "/work/CmdLogFile";
    switch (GetParam().kind) {
    case Planted::LinkToAFile:
        ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
        break;
    case Planted::DanglingLink:
        sim::remove_path(root, "victim");
        ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
        break;
    case Planted::HardLink:
        ASSERT_EQ(link(victim.c_str(), log.c_str()), 0);
        break;
    case Planted::Fifo:
        ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
        break;
    }
    sim::PtyOptions opt = Options();
    opt.cwd = root + "/work";
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    s.send("1\nQ1\nexit\n0\n");
    ASSERT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(sim::escaped(s.out), sim::escaped(List({1}) + Prompt(1) + kHelp + kCmd + Sent(3) + Reply(kQ1) + kCmd +
                                                List({1}) + Prompt(1)));
    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), GetParam().kind == Planted::LinkToAFile || GetParam().kind == Planted::DanglingLink);
    EXPECT_EQ(S_ISFIFO(st.st_mode), GetParam().kind == Planted::Fifo);
    if (GetParam().kind == Planted::DanglingLink) {
        EXPECT_FALSE(sim::exists(root, "victim")) << "created through the link";
    } else if (GetParam().kind == Planted::LinkToAFile || GetParam().kind == Planted::HardLink) {
        EXPECT_EQ(sim::escaped(get("victim")), "keep\\n");
    }
}

const PlantedLog kPlantedLogs[] = {
    {"link_to_a_file", Planted::LinkToAFile},
    {"dangling_link", Planted::DanglingLink},
    {"hard_link_to_a_file", Planted::HardLink},
    {"fifo", Planted::Fifo},
};

INSTANTIATE_TEST_SUITE_P(Planted, ConsolePlantedLogTest, ::testing::ValuesIn(kPlantedLogs),
                         [](const auto &info) { return std::string(info.param.name); });

// The log's time line is ctime of the clock, on either side of the second
// where a signed 32-bit count of seconds runs out (2038-01-19 03:14:07 UTC).
// The lines are written out rather than computed, so that a test built with
// the same narrow clock as the program cannot agree with it by mistake.
struct LogDateCase {
    const char *name;
    long long clock;  // epoch seconds; wider than time_t on a narrow build
    const char *ctime_line;
};

void PrintTo(const LogDateCase &c, std::ostream *os) { *os << c.name; }

class ConsoleLogDateTest : public ConsoleTest, public ::testing::WithParamInterface<LogDateCase> {};

TEST_P(ConsoleLogDateTest, TimeLineIsCtimeOfTheClock) {
    Unit(0, QueryUnit());
    put("clock", std::to_string(GetParam().clock) + "\n");
    Session("1\nexit\n0\n");
    const std::string line = std::string("\n") + GetParam().ctime_line + "\n";
    EXPECT_EQ(sim::escaped(Log()), sim::escaped(line + "HID USB1\n" + line + "Command:exit\n"));
}

const LogDateCase kLogDates[] = {
    {"before_2038", 1796607886LL, "Mon Dec  7 01:44:46 2026"},
    {"last_second_of_32_bit_time", 2147483647LL, "Tue Jan 19 03:14:07 2038"},
    {"first_second_past_32_bit_time", 2147483648LL, "Tue Jan 19 03:14:08 2038"},
    {"leap_day_2040", 2214129600LL, "Wed Feb 29 12:00:00 2040"},
    {"past_unsigned_32_bit_time", 4294967296LL, "Sun Feb  7 06:28:16 2106"},
};

INSTANTIATE_TEST_SUITE_P(Dates, ConsoleLogDateTest, ::testing::ValuesIn(kLogDates),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- standard input that is not a terminal -------------------------------------

// Everything arrives at once on a pipe: the selection reader must not swallow
// the lines meant for the command reader.
TEST_F(ConsoleTest, PipedInputTypedAheadReachesEachReader) {
    Unit(0, QueryUnit());
    sim::RunOptions opt;
    opt.input = "1\nQ1\nexit\n0\n";
    const sim::RunResult r = run_tool(sim::console_bin(), {}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sim::escaped(r.out), sim::escaped(List({1}) + Prompt(1) + kHelp + kCmd + Sent(3) + Reply(kQ1) + kCmd +
                                                List({1}) + Prompt(1)));
}

// With no terminal there is no key to press: a cycle fed from a pipe ends
// when the pipe does, and so does the console.
TEST_F(ConsoleTest, CycleOnAPipeEndsWithTheInput) {
    Unit(0, QueryUnit());
    sim::RunOptions opt;
    opt.input = "1\ncontinue\n";
    const sim::RunResult r = run_tool(sim::console_bin(), {}, opt);
    EXPECT_EQ(r.status, 0);
    const std::string tail = kCycleDone + kCmd;
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(sim::escaped(r.out.substr(r.out.size() - tail.size())), sim::escaped(tail));
    ExpectNothingHeld();
}

// Input that is no terminal has no keys: the byte that stops the cycle goes,
// and the lines after it stay the script's next commands.
TEST_F(ConsoleTest, CycleOnAPipeTakesOneByteAndKeepsTheNextLines) {
    Unit(0, QueryUnit());
    sim::RunOptions opt;
    opt.input = "1\ncontinue\nxexit\n0\n";
    const sim::RunResult r = run_tool(sim::console_bin(), {}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sim::escaped(r.out), sim::escaped(List({1}) + Prompt(1) + kHelp + kCmd + kCycleDone + kCmd +
                                                List({1}) + Prompt(1)));
}

// Standard input left non-blocking by whoever started the console: every
// read waits for the operator instead of taking "nothing yet" for the end.
TEST_F(ConsoleTest, NonBlockingInputIsWaitedFor) {
    Unit(0, QueryUnit());
    sim::PtyOptions opt = Options();
    opt.nonblocking_stdin = true;
    sim::PtySession s;
    ASSERT_TRUE(Start(s, opt));
    for (const auto &[shown, typed] : OneCycleSession()) {
        ASSERT_TRUE(s.expect(shown));
        usleep(100000);  // the console is reading by now
        s.send(typed);
    }
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(LogEvents().back(), "Command:exit");
}

TEST_F(ConsoleTest, GridwatchWithANodeIsStillTheStatusCheck) {
    Unit(0, QueryUnit());
    const sim::RunResult r = run_tool(sim::gridwatch_bin(), {"/dev/usb/hiddev0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "STATUS : ONLINE\nBCHARGE : 087\r\n");
    EXPECT_FALSE(sim::exists(root, "CmdLogFile"));
}

}  // namespace
