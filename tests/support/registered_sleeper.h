// A child registered for the clean-up that would outlive a test by far: a
// sleep that holds /dev/null and nothing else, so that one that outlived an
// abort or a signal holds no pipe of the test (which would then wait for it
// instead of failing).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "util/process_cleanup.h"

extern char** environ;

namespace quelmar::testing {

// The sleep's pid (-1 when it could not start), registered with its pidfd.
inline pid_t start_registered_sleeper(const CleanupHold& hold) {
    pid_t child = -1;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&quiet, 3);
    const char* argv[] = {"sleep", "600", nullptr};
    if (posix_spawn(&child, "/bin/sleep", &quiet, nullptr, const_cast<char**>(argv), environ) ==
        0) {
        register_child(hold, child, open_pidfd(child));
    } else {
        child = -1;
    }
    posix_spawn_file_actions_destroy(&quiet);
    return child;
}

}  // namespace quelmar::testing
