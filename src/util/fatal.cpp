#include "util/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/process_cleanup.h"

namespace quelmar {

void fatal(std::string_view message) {
    // write(2) directly: the message must reach stderr even when stdio is in a bad state.
    std::string line = "quelmar: fatal: ";
    line.append(message);
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    // No file of ours and no worker outlives the abort.
    abort_cleanup();
    std::abort();
}

}  // namespace quelmar
