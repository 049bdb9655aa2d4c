// Interactive diagnostic console: lists the UPS units on the hiddev nodes,
// sends typed commands to the chosen one and cycles the query table against it.
// It reads standard input, writes standard output and the command log only.
#pragma once

#include "ups/console_terminal.h"
#include "ups/hid_transport.h"

// ReadConsoleCmd's results besides a command length.
inline constexpr int kCmdExit = 0;
inline constexpr int kCmdEndOfInput = -1;
inline constexpr int kCmdContinue = -2;
inline constexpr int kCmdEmpty = -3;

// Return: 0 once the operator has left with 0, no unit is found, or input has ended.
int RunCmdConsole();
// Return: 1 always.
int ClearDeviceTable(DeviceRecord *table);
// Return: the number of units this scan found (0..16); the previous scan's handles are closed.
int ScanHIDUsb_Lib();
// Reads one selection from standard input as scanf("%d") and one getchar() would.
// A number from 1 to unit_count also takes the rest of its line, up to and
// including the line feed, so that none of it reaches the command reader.
// Return: 1 with the number in *selection, 0 when the input held no number
// (*selection untouched), -1 when input ended.
int ReadSelection(int unit_count, int *selection);
// Reads one command line; its text is at most 9 characters and ends at its first NUL.
// Return: kCmdExit, kCmdContinue, kCmdEmpty, kCmdEndOfInput, or the length to send, CR included (2..10).
int ReadConsoleCmd();
// Never waits for input. A stop waits until it is done, so that the console
// never counts, flushes or reads the terminal from the background.
// Return: bytes that were waiting on standard input, 0 for no key (also when the
// count can't be asked, when the bytes were gone before they could be consumed,
// and while another job holds the terminal), -1 when input has ended. On a
// terminal the key and every byte waiting with it are consumed; on other input,
// one byte.
int KeyPressed();
// Return: the result of close().
int CloseHIDUsb_Lib(int fd);
