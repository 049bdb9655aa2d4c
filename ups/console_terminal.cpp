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

struct GuardedSignal {
    int signo;
    int flags;
    void (*handler)(int);
};

// Signals whose default action ends or stops the process, and the continue
// that follows a stop. While the terminal is in single-key mode each of them
// looks after the terminal first. The stop and the continue come back to
// where they struck: a read or write of the console's goes on instead of
// failing (a write cut short would lose what stdio held for it).
constexpr GuardedSignal kGuarded[] = {
    {SIGINT, 0, RestoreTerminalAndDie},  {SIGQUIT, 0, RestoreTerminalAndDie},
    {SIGTERM, 0, RestoreTerminalAndDie}, {SIGHUP, 0, RestoreTerminalAndDie},
    {SIGPIPE, 0, RestoreTerminalAndDie}, {SIGTSTP, SA_RESTART, GiveBackAndStop},
    {SIGCONT, SA_RESTART, TakeSingleKeyAgain},
};
constexpr int kGuardedCount = sizeof kGuarded / sizeof kGuarded[0];

struct TerminalState {
    termios saved;                                // the settings before single-key mode
    termios single_key;                           // what single-key mode applies
    int saved_ok;                                 // 1 once saved holds real settings
    struct sigaction previous[kGuardedCount];     // actions replaced while in single-key mode
    int replaced[kGuardedCount];                  // 1 where previous holds a replaced action
};

TerminalState g_terminal;

// Changing the modes from a background process group would stop the process
// (SIGTTOU) and would change the modes of whichever job owns the terminal now.
// Async-signal-safe.
// Return: 1 when the console is the terminal's foreground process group.
int InForeground() {
    return tcgetpgrp(STDIN_FILENO) == getpgrp() ? 1 : 0;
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
    (void)sigemptyset(&again.sa_mask);
    for (const GuardedSignal &guarded : kGuarded) {
        (void)sigaddset(&again.sa_mask, guarded.signo);
    }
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

// Return: the set of the guarded signals.
sigset_t GuardedSet() {
    sigset_t set;
    (void)sigemptyset(&set);
    for (const GuardedSignal &guarded : kGuarded) {
        (void)sigaddset(&set, guarded.signo);
    }
    return set;
}

// A signal that whoever started us left ignored (as nohup does with SIGHUP) stays ignored.
// Return: the number of handlers installed.
int CatchSignals() {
    int installed = 0;
    for (int i = 0; i < kGuardedCount; ++i) {
        if (g_terminal.replaced[i] == 1) {
            ++installed;  // still caught since an earlier call: keep the action it replaced
            continue;
        }
        if (sigaction(kGuarded[i].signo, nullptr, &g_terminal.previous[i]) != 0 ||
            g_terminal.previous[i].sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction catcher = {};
        catcher.sa_handler = kGuarded[i].handler;
        catcher.sa_flags = kGuarded[i].flags;
        catcher.sa_mask = GuardedSet();  // one of them at a time
        if (sigaction(kGuarded[i].signo, &catcher, nullptr) == 0) {
            g_terminal.replaced[i] = 1;
            ++installed;
        }
    }
    return installed;
}

// Return: the number of actions put back.
int ReleaseSignals() {
    int released = 0;
    for (int i = 0; i < kGuardedCount; ++i) {
        if (g_terminal.replaced[i] == 1) {
            (void)sigaction(kGuarded[i].signo, &g_terminal.previous[i], nullptr);
            g_terminal.replaced[i] = 0;
            ++released;
        }
    }
    return released;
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
    // mode back for good: stop and continue wait until the guards are gone.
    const sigset_t guarded = GuardedSet();
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &guarded, &before);
    const int restored = tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.saved);
    // Released only after the terminal is back, so that no moment leaves it unguarded.
    ReleaseSignals();
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    return restored;
}

int InputInBackground() {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground >= 0 && foreground != getpgrp() ? 1 : 0;
}

int KeepSingleKeyInput() {
    if (g_terminal.saved_ok == 0) {
        return 0;
    }
    // A stop between the look and the change would leave the change to a
    // console in the background: stop and continue wait until it is done.
    const sigset_t guarded = GuardedSet();
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &guarded, &before);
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
