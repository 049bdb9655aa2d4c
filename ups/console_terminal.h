// The console's terminal: single-key input during the query cycle, and the
// signal guards that give the terminal back when the console is stopped or
// killed during it.
#pragma once

#include <signal.h>

// Saves the settings of standard input and switches it to single-key input.
// Also makes every signal that would end the process by its default action
// (all but the program's own faults and SIGKILL), where it has that action
// still, put the saved settings back before it ends the process by that
// signal, and SIGTSTP and SIGCONT give the terminal back while the process
// is stopped and take single-key input again when it goes on. The modes are
// touched only while no other process group holds the terminal's foreground;
// a terminal that is not the console's controlling terminal is its own.
// Return: the result of applying single-key input, -1 when the settings could not be saved.
int SetSingleKeyInput();
// Also gives those signals their earlier actions back. In the background
// the modes are left to whoever holds the terminal's foreground.
// Return: the result of applying the saved settings (0 in the background,
// where nothing is applied), -1 when none were saved.
int RestoreTerminal();
// A shell may hand a running console the terminal without a continue (bash's
// fg after bg does), so the cycle looks between its rows.
// Return: 1 when single-key input was applied again to a terminal whose
// foreground the console holds and which had lost it, 0 otherwise (also in
// the background, where the modes are the shell's).
int KeepSingleKeyInput();
// The same test as every change of the modes makes.
// Return: 1 when standard input is the controlling terminal and another
// process group holds its foreground (its input is that group's), 0 otherwise.
int InputInBackground();
// A stop and bg between a look at the foreground and the terminal work it
// allows would do that work from the background: the look and the work go
// between these two.
// Return: the result of sigprocmask; the mask before in *before.
int BlockStopAndContinue(sigset_t *before);
// Return: the result of sigprocmask putting *before back.
int UnblockStopAndContinue(const sigset_t *before);
// Return: 1 when standard input is a terminal without line mode on which a
// read may return 0 bytes with no byte yet (VMIN 0), 0 otherwise.
int InputMayReadNothingYet();
// A log entry past the file-size limit must fail with EFBIG, not end the console.
// Return: 0 when SIGXFSZ is ignored, -1 otherwise.
int IgnoreFileSizeSignal();
