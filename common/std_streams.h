// Standard input, output and error as every tool needs them: in place
// before anything else is opened, and checked once the report is written.
#pragma once

namespace std_streams_config {

// What a closed standard descriptor is pointed at.
inline constexpr const char *kNullDevicePath = "/dev/null";
inline constexpr int kStandardDescriptors = 3;  // 0, 1 and 2
// Standard output's buffer: room for every tool's whole report.
inline constexpr unsigned kOutputBufferSize = 512;

}  // namespace std_streams_config

// A tool started with descriptor 0, 1 or 2 closed would hand that number to
// the next file it opens (a lock file, a device node, a sysfs file), and
// its messages or report lines would land in that file. Call first thing.
// Return: 0 when descriptors 0 to 2 are all open, -1 when one could not be filled.
int fill_standard_descriptors(void);

// Gives standard output a buffer of our own, in `mode` (_IOLBF or _IOFBF):
// the C library then neither sizes one with fstat nor asks a terminal
// whether it is one. Call before anything is written to standard output.
// Return: 0 when the buffer is in place, -1 when the stream kept its own.
int buffer_standard_output(int mode);

// Flushes standard output; a line that could not be written (a full disk,
// a closed pipe) leaves its mark in the stream's error state.
// Return: 0 when everything written to standard output got out, -1 otherwise.
int standard_output_written(void);
