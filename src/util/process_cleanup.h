// Process-wide clean-up on a termination signal (SIGTERM, SIGINT, SIGHUP).
//
// The program registers every temporary file and directory it makes and every
// child process it starts. The signal handler only records the signal and
// writes a byte to a self-pipe. A watcher thread woken by that byte takes the
// registry lock for good (so nothing new is made or started and no document is
// written any more), kills the children, lets each one's after-death hook
// remove what it left, reaps them, removes the registered paths newest first,
// restores the signal's default action and raises it again: the process ends
// by the signal it received, with no document on standard output.
//
// Creating a path and registering it happen under one CleanupHold, so the
// clean-up never runs between the two; the same holds for starting a child
// and registering it, and for reaping a child and forgetting it (a pid that is
// no longer ours is never killed).
//
// Without install_termination_cleanup (library users, tests) the registry
// only records; nothing watches for signals.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>

namespace quelmar {

// Holds off the clean-up while alive; every registry change needs one. Not
// reentrant: one hold per thread at a time.
class CleanupHold {
 public:
    CleanupHold();
    CleanupHold(const CleanupHold&) = delete;
    CleanupHold& operator=(const CleanupHold&) = delete;

 private:
    std::unique_lock<std::mutex> lock_;
};

// `Prefix`: every file in the path's directory whose name starts with the
// path's file name (files other processes of the solve write beside one of
// ours, under names only we hand out).
enum class TempPathKind { File, Directory, Prefix };

// Registers a path this process made (the hold should also have covered its
// making). A non-empty `owner` names the registered path it belongs to (a
// request's problem file): removing the owner removes it too.
void register_temp_path(const CleanupHold& hold, const std::filesystem::path& path,
                        TempPathKind kind, const std::filesystem::path& owner = {});

// Forgets a path whose owner removes it.
void forget_temp_path(const CleanupHold& hold, const std::filesystem::path& path);

// Removes a registered path now, after every path registered with it as owner
// (newest first), and forgets them all; errors are ignored. A path that is not
// registered is left alone (false).
bool remove_temp_path(const std::filesystem::path& path);

// Removes every file in `prefix`'s directory whose name starts with its file
// name; errors are ignored.
void remove_prefixed_files(const std::filesystem::path& prefix) noexcept;

// A child to kill and reap on a termination signal. `after_death` (may be null)
// runs once the child has ended and before it is reaped, while its pid cannot
// have been reused, to remove what the child left.
using ChildCleanup = void (*)(pid_t pid);
void register_child(const CleanupHold& hold, pid_t pid, ChildCleanup after_death);
void forget_child(const CleanupHold& hold, pid_t pid);

// Installs the handlers of SIGTERM, SIGINT and SIGHUP (a signal ignored at
// start stays ignored) and starts the watcher thread. Once per process.
void install_termination_cleanup();

// Whether a termination signal has arrived: the clean-up is then under way
// and ends the process. A thread that sees it writes nothing more.
[[nodiscard]] bool termination_requested();

}  // namespace quelmar
