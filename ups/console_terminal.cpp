// The console's terminal: single-key input during the query cycle, and the
// signal guards that give the terminal back when the console is stopped or
// killed during it.
#include "ups/console_terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

void RestoreTerminalAndDie(int signo);
void GiveBackAndStop(int signo);
void TakeSingleKeyAgain(int signo);

// Signals whose default action ends the process, apart from the faults of
// the program itself (SEGV, BUS, FPE, ILL, TRAP, SYS), which leave nothing
// to trust, and KILL, which can't be caught. The real-time signals end it
// too; they follow from SIGRTMIN, which the C library fixes at run time.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
    SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kEndingCount = sizeof kEndingSignals / sizeof kEndingSignals[0];
constexpr int kStopSlot = 0;                       // SIGTSTP
constexpr int kContinueSlot = 1;                   // SIGCONT
constexpr int kFirstEndingSlot = 2;
constexpr int kFirstRealTimeSlot = kFirstEndingSlot + kEndingCount;
constexpr int kMaxRealTime = 64;                   // more than any Linux target has
constexpr int kGuardedSlots = kFirstRealTimeSlot + kMaxRealTime;

// Return: the signal guarded in slot, or 0 when the slot holds none here.
int GuardedSignal(int slot) {
    if (slot == kStopSlot) {
        return SIGTSTP;
    }
    if (slot == kContinueSlot) {
        return SIGCONT;
    }
    if (slot < kFirstRealTimeSlot) {
        return kEndingSignals[slot - kFirstEndingSlot];
    }
    const int signo = SIGRTMIN + (slot - kFirstRealTimeSlot);
    return signo <= SIGRTMAX ? signo : 0;
}

struct TerminalState {
    termios saved;                                // the settings before single-key mode
    termios single_key;                           // what single-key mode applies
    int saved_ok;                                 // 1 once saved holds real settings
    struct sigaction previous[kGuardedSlots];     // actions replaced while in single-key mode
    int replaced[kGuardedSlots];                  // 1 where previous holds a replaced action
};

TerminalState g_terminal;
sigset_t g_guarded_set;                          // every guarded signal, filled before the first is caught

// Changing the modes from a background process group would stop the process
// (SIGTTOU) and would change the modes of whichever job owns the terminal now.
// A terminal with no foreground group of ours to ask about (not our
// controlling terminal: a shell without job control, setsid) is ours.
// Async-signal-safe.
// Return: 1 unless another process group holds the terminal's foreground.
int InForeground() {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground >= 0 && foreground != getpgrp() ? 0 : 1;
}

// Async-signal-safe.
// Return: the result of raise(), once the default action has let the process go on.
int RaiseByDefault(int signo) {
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    (void)sigemptyset(&by_default.sa_mask);
    (void)sigaction(signo, &by_default, nullptr);
    sigset_t this_one;
    (void)sigemptyset(&this_one);
    (void)sigaddset(&this_one, signo);
    (void)sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
    return raise(signo);
}

// Only async-signal-safe calls: give the terminal back, then end the process
// by the signal's own default action, so whoever waits for it sees that signal.
void RestoreTerminalAndDie(int signo) {
    if (InForeground() == 1) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.saved);
    }
    (void)RaiseByDefault(signo);
}

// Only async-signal-safe calls. The shell gets the terminal as it was before
// the cycle; single-key mode comes back with the continue (TakeSingleKeyAgain).
void GiveBackAndStop(int signo) {
    const int saved_errno = errno;
    if (InForeground() == 1) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.saved);
    }
    (void)RaiseByDefault(signo);  // stops here until the continue
    struct sigaction again = {};
    again.sa_handler = GiveBackAndStop;
    again.sa_flags = SA_RESTART;
    again.sa_mask = g_guarded_set;
    (void)sigaction(signo, &again, nullptr);
    errno = saved_errno;
}

// Only async-signal-safe calls. A shell may have put its own modes on the
// terminal while the console was stopped; a console continued in the
// background leaves them to whoever owns the terminal.
void TakeSingleKeyAgain(int /*signo*/) {
    const int saved_errno = errno;
    if (InForeground() == 1) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.single_key);
    }
    errno = saved_errno;
}

// Return: the action that guards the signal in slot, one guarded signal at a time.
struct sigaction GuardFor(int slot) {
    struct sigaction catcher = {};
    if (slot == kStopSlot) {
        catcher.sa_handler = GiveBackAndStop;
    } else if (slot == kContinueSlot) {
        catcher.sa_handler = TakeSingleKeyAgain;
    } else {
        catcher.sa_handler = RestoreTerminalAndDie;
    }
    // The stop and the continue come back to where they struck: a read or
    // write of the console's goes on instead of failing (a write cut short
    // would lose what stdio held for it).
    catcher.sa_flags = slot == kStopSlot || slot == kContinueSlot ? SA_RESTART : 0;
    catcher.sa_mask = g_guarded_set;
    return catcher;
}

// Return: the number of guarded signals in the set.
int FillGuardedSet() {
    int count = 0;
    (void)sigemptyset(&g_guarded_set);
    for (int slot = 0; slot < kGuardedSlots; ++slot) {
        const int signo = GuardedSignal(slot);
        if (signo != 0 && sigaddset(&g_guarded_set, signo) == 0) {
            ++count;
        }
    }
    return count;
}

// A signal that whoever started us left ignored (as nohup does with SIGHUP)
// or caught stays so.
// Return: the number of handlers installed.
int CatchSignals() {
    (void)FillGuardedSet();
    int installed = 0;
    for (int slot = 0; slot < kGuardedSlots; ++slot) {
        const int signo = GuardedSignal(slot);
        if (signo == 0) {
            continue;
        }
        if (g_terminal.replaced[slot] == 1) {
            ++installed;  // still caught since an earlier call: keep the action it replaced
            continue;
        }
        if (sigaction(signo, nullptr, &g_terminal.previous[slot]) != 0 ||
            g_terminal.previous[slot].sa_handler != SIG_DFL) {
            continue;
        }
        const struct sigaction catcher = GuardFor(slot);
        if (sigaction(signo, &catcher, nullptr) == 0) {
            g_terminal.replaced[slot] = 1;
            ++installed;
        }
    }
    return installed;
}

// Return: the number of actions put back.
int ReleaseSignals() {
    int released = 0;
    for (int slot = 0; slot < kGuardedSlots; ++slot) {
        if (g_terminal.replaced[slot] == 1) {
            (void)sigaction(GuardedSignal(slot), &g_terminal.previous[slot], nullptr);
            g_terminal.replaced[slot] = 0;
            ++released;
        }
    }
    return released;
}

// Return: the set of the stop and the continue signal.
sigset_t StopAndContinue() {
    sigset_t set;
    (void)sigemptyset(&set);
    (void)sigaddset(&set, SIGTSTP);
    (void)sigaddset(&set, SIGCONT);
    return set;
}

}  // namespace

int SetSingleKeyInput() {
    // Applying settings that were never read would leave the terminal in a random mode.
    if (tcgetattr(STDIN_FILENO, &g_terminal.saved) != 0) {
        g_terminal.saved_ok = 0;
        return -1;
    }
    g_terminal.saved_ok = 1;
    g_terminal.single_key = g_terminal.saved;
    g_terminal.single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    g_terminal.single_key.c_cc[VMIN] = 1;
    g_terminal.single_key.c_cc[VTIME] = 0;
    // Caught before the mode changes, so that no moment leaves it unguarded.
    CatchSignals();
    return tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.single_key);
}

int RestoreTerminal() {
    if (g_terminal.saved_ok == 0) {
        return -1;
    }
    // A continue between the restore and the release would put single-key
    // mode back for good, and a stop and bg between the look and the restore
    // would change the modes from the background: stop and continue wait
    // until the guards are gone.
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &g_guarded_set, &before);
    // In the background the modes are whoever holds the terminal's now; the
    // stop that put us there gave the saved ones back already.
    const int restored = InForeground() == 1 ? tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.saved) : 0;
    // Released only after the terminal is back, so that no moment leaves it unguarded.
    ReleaseSignals();
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    return restored;
}

int BlockStopAndContinue(sigset_t *before) {
    const sigset_t stop_and_continue = StopAndContinue();
    return sigprocmask(SIG_BLOCK, &stop_and_continue, before);
}

int UnblockStopAndContinue(const sigset_t *before) {
    return sigprocmask(SIG_SETMASK, before, nullptr);
}

int InputInBackground() {
    return InForeground() == 1 ? 0 : 1;
}

int KeepSingleKeyInput() {
    if (g_terminal.saved_ok == 0) {
        return 0;
    }
    // A stop between the look and the change would leave the change to a
    // console in the background: stop and continue wait until it is done.
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &g_guarded_set, &before);
    int applied = 0;
    termios now = {};
    if (InForeground() == 1 && tcgetattr(STDIN_FILENO, &now) == 0 &&
        ((now.c_lflag & ICANON) != 0 || now.c_cc[VMIN] != g_terminal.single_key.c_cc[VMIN] ||
         now.c_cc[VTIME] != g_terminal.single_key.c_cc[VTIME])) {
        applied = tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.single_key) == 0 ? 1 : 0;
    }
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    return applied;
}

int InputMayReadNothingYet() {
    termios modes = {};
    if (tcgetattr(STDIN_FILENO, &modes) != 0) {
        return 0;
    }
    return (modes.c_lflag & ICANON) == 0 && modes.c_cc[VMIN] == 0 ? 1 : 0;
}

int IgnoreFileSizeSignal() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    (void)sigemptyset(&ignore.sa_mask);
    return sigaction(SIGXFSZ, &ignore, nullptr) == 0 ? 0 : -1;
}
