// Standard descriptors and standard output, shared by the three tools.
#include "common/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int fill_standard_descriptors(void) {
    for (int fd = 0; fd < std_streams_config::kStandardDescriptors; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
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

int standard_output_written(void) {
    const int flushed = std::fflush(stdout);
    return flushed != 0 || std::ferror(stdout) != 0 ? -1 : 0;
}
