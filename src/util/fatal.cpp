#include "util/fatal.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/os.h"
#include "util/process_cleanup.h"

namespace quelmar {

void fatal(std::string_view message) {
    // write(2) directly, and nothing allocated: the line must reach stderr
    // even when stdio is in a bad state or memory has run out. One writev, so
    // that the lines of threads failing together do not mix.
    static constexpr char kPrefix[] = "quelmar: fatal: ";
    iovec parts[] = {
        {const_cast<char*>(kPrefix), sizeof kPrefix - 1},
        {const_cast<char*>(message.data()), message.size()},
        {const_cast<char*>("\n"), 1},
    };
    iovec* part = parts;
    int left = 3;
    while (left > 0) {
        const ssize_t n = ::writev(2, part, left);
        if (n < 0 && errno == EINTR) continue;
        // A standard error the caller made non-blocking.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && await_ready(2, POLLOUT)) continue;
        if (n <= 0) break;
        auto written = static_cast<size_t>(n);
        while (left > 0 && written >= part->iov_len) {
            written -= part->iov_len;
            ++part;
            --left;
        }
        if (left > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + written;
            part->iov_len -= written;
        }
    }
    // No file of ours and no worker outlives the abort.
    abort_cleanup();
    std::abort();
}

}  // namespace quelmar
