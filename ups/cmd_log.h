// Time-stamped record of what the diagnostic console did, one entry per event.
#pragma once

// Appends "\n", the ctime line, message, detail and "\n" to ./CmdLogFile.
// Both strings are written byte for byte; neither is kept.
// Return: 1 when the file was opened and the entry written, -1 when it could not be opened.
int WriteCmdLog(const char *message, const char *detail);
