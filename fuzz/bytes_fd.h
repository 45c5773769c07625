// The harnesses' input as a readable descriptor, for code that reads pipes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace quelmar {

// A descriptor that reads back exactly the given bytes; -1 on failure.
inline int bytes_fd(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("fuzz_input", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace quelmar
