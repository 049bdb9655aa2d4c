// Standard descriptors and standard output, shared by the three tools.
#include "common/std_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Lives as long as the stream: standard output is flushed at exit.
char g_output_buffer[std_streams_config::kOutputBufferSize];

// Return: 1 when descriptor `fd` is closed, 0 when it is open (or can't be told).
int descriptor_closed(int fd) {
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 1 : 0;
}

}  // namespace

int fill_standard_descriptors(void) {
    // One look at all three: a closed descriptor comes back POLLNVAL, an
    // open one never does, whatever it is (a hung-up pipe says POLLHUP).
    struct pollfd probe[std_streams_config::kStandardDescriptors] = {};
    for (int fd = 0; fd < std_streams_config::kStandardDescriptors; ++fd) {
        probe[fd].fd = fd;
    }
    const int polled = poll(probe, std_streams_config::kStandardDescriptors, 0);
    for (int fd = 0; fd < std_streams_config::kStandardDescriptors; ++fd) {
        // A poll that failed as a whole (no memory) tells nothing: ask each one.
        const int closed = polled < 0 ? descriptor_closed(fd) : ((probe[fd].revents & POLLNVAL) != 0 ? 1 : 0);
        if (closed == 0) {
            continue;
        }
        // The lower descriptors are open by now, so the open takes this one.
        // Not close-on-exec: these are the standard streams.
        const int filler = open(std_streams_config::kNullDevicePath, O_RDWR | O_NOCTTY);
        if (filler != fd) {
            if (filler >= 0) {
                (void)close(filler);
            }
            return -1;
        }
    }
    return 0;
}

int buffer_standard_output(int mode) {
    return std::setvbuf(stdout, g_output_buffer, mode, sizeof g_output_buffer) == 0 ? 0 : -1;
}

int standard_output_written(void) {
    const int flushed = std::fflush(stdout);
    return flushed != 0 || std::ferror(stdout) != 0 ? -1 : 0;
}
