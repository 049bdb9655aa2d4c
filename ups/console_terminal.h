// The console's terminal: single-key input during the query cycle, and the
// signal guards that give the terminal back when the console is stopped or
// killed during it.
#pragma once

// Saves the settings of standard input and switches it to single-key input.
// Also makes SIGINT, SIGQUIT, SIGTERM, SIGHUP and SIGPIPE, where they have
// their default action, put the saved settings back before they end the
// process, and SIGTSTP and SIGCONT give the terminal back while the process
// is stopped and take single-key input again when it goes on. Only a console
// in the terminal's foreground process group touches the terminal's modes.
// Return: the result of applying single-key input, -1 when the settings could not be saved.
int SetSingleKeyInput();
// Also gives those signals their earlier actions back.
// Return: the result of applying the saved settings, -1 when none were saved.
int RestoreTerminal();
// A shell may hand a running console the terminal without a continue (bash's
// fg after bg does), so the cycle looks between its rows.
// Return: 1 when single-key input was applied again to a terminal whose
// foreground the console holds and which had lost it, 0 otherwise (also in
// the background, where the modes are the shell's).
int KeepSingleKeyInput();
// Return: 1 when standard input is the controlling terminal and another
// process group holds its foreground (its input is that group's), 0 otherwise.
int InputInBackground();
// Return: 1 when standard input is a terminal without line mode on which a
// read may return 0 bytes with no byte yet (VMIN 0), 0 otherwise.
int InputMayReadNothingYet();
// A log entry past the file-size limit must fail with EFBIG, not end the console.
// Return: 0 when SIGXFSZ is ignored, -1 otherwise.
int IgnoreFileSizeSignal();
