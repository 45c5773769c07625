// Process-wide clean-up on a termination signal: any signal from outside
// whose default action ends the process (SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR,
// SIGSTKFLT and the real-time signals), unless the caller left it ignored.
//
// The program registers every temporary file and directory it makes and every
// child process it starts. The signal handler only records the signal and
// writes a byte to a self-pipe. A watcher thread woken by that byte takes the
// registry lock for good (so nothing new is made or started and no document is
// written any more), kills and reaps the children, removes the registered
// paths newest first (a worker's LKH directory among them),
// restores the signal's default action and raises it again: the process ends
// by the signal it received, with no document on standard output.
//
// Creating a path and registering it happen under one CleanupHold, so the
// clean-up never runs between the two; the same holds for starting a child
// and registering it, and for reaping a child and forgetting it (a pid that is
// no longer ours is never killed).
//
// The same clean-up, minus the signal, runs when the process aborts: fatal()
// and the terminate handler (an uncaught exception, a thread that cannot
// start) call abort_cleanup before the process ends, so no file of ours
// outlives it and no worker is left running. It allocates nothing: memory may
// be what ran out.
//
// Without install_termination_cleanup (library users, tests) the registry
// only records; nothing watches for signals.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "util/private_files.h"

namespace quelmar {

// Holds off the clean-up while alive; every registry change needs one. Not
// reentrant: a second hold on the same thread is a broken invariant (fatal).
// Nothing that can block for long runs under a hold, so that the clean-up
// after a signal always finds the registry free soon.
class CleanupHold {
 public:
    CleanupHold();
    ~CleanupHold();
    CleanupHold(const CleanupHold&) = delete;
    CleanupHold& operator=(const CleanupHold&) = delete;

 private:
    std::unique_lock<std::mutex> lock_;
};

// Holds off the clean-up while a name is made inside a directory it may be
// emptying (a file in an LKH or preprocessing directory), unless this thread
// holds it already: once the clean-up has begun no new name appears, so none
// is made after it has listed a directory and none keeps it from removing it.
class NameHold {
 public:
    NameHold();
    ~NameHold() = default;
    NameHold(const NameHold&) = delete;
    NameHold& operator=(const NameHold&) = delete;

 private:
    std::optional<CleanupHold> hold_;
};

// `Directory`: removed once empty. `OwnedDirectory`: a private directory of
// ours with everything in it (the LKH directory, the directory the processes
// of a solve share), its entries unlinked by name, never followed.
enum class TempPathKind { File, Directory, OwnedDirectory };

// Registers a path this process made, `id` being what it made there (the hold
// should also have covered its making). A non-empty `owner` names the
// registered path it belongs to (a request's problem file): removing the owner
// removes it too. `held_fd`, for an OwnedDirectory, is a descriptor of it
// (duplicated): its entries are removed through it even when another user has
// renamed the directory away. False, with nothing registered, when that
// descriptor cannot be duplicated (EMFILE above all, in errno): the caller
// removes what it made itself.
[[nodiscard]] bool register_temp_path(const CleanupHold& hold, const std::filesystem::path& path,
                                      TempPathKind kind, FileId id,
                                      const std::filesystem::path& owner = {}, int held_fd = -1);

// Removes a registered path now, after every path registered with it as owner
// (newest first), and forgets them all: each is removed once, and only while
// its name still stands for what we made (another user's file put there since
// is left alone). Errors are ignored; nothing is allocated. A path that is not
// registered (removed already, or never ours) is left alone (false).
bool remove_temp_path(const CleanupHold& hold, const std::filesystem::path& path);

// A child to kill and reap on a termination signal. What it leaves is in
// paths registered by this process, removed after it.
void register_child(const CleanupHold& hold, pid_t pid);
void forget_child(const CleanupHold& hold, pid_t pid);

// The process's signal edges, set by main before anything else, on the only
// thread (threads started later inherit the mask): the termination signals
// unblocked (a caller may leave them blocked, and a blocked one could not
// stop the process), and SIGPIPE and SIGXFSZ ignored, so that a write to a
// closed pipe or past the file-size limit fails as an error (EPIPE, EFBIG).
void set_signal_edges();

// The termination signals that are not ignored here: a child gets their
// default actions and installs its own clean-up on them; one the caller left
// ignored stays ignored in the child too.
[[nodiscard]] sigset_t cleanup_signals();

// Installs the terminate handler (abort_cleanup, then the previous handler)
// and the handlers of the termination signals (a signal ignored at start
// stays ignored), and starts the watcher thread. Once per process.
void install_termination_cleanup();

// Kills and reaps every registered child and removes every registered path,
// newest first, for a process that is about to abort. Done once, by the first
// failing thread to have the registry; a thread failing meanwhile waits until
// that clean-up is over, so that its abort cuts nothing short. Best effort: a
// thread waits at most 10 s for another thread's hold or clean-up, and then
// returns without one. Returns normally; the caller ends the process.
void abort_cleanup() noexcept;

// For tests: `removing` is called by the thread that cleans up after a
// failure, once the children are gone and before the paths are removed;
// `waiting` by each other failing thread, once, as it starts waiting for the
// registry. Null calls nothing.
void set_abort_cleanup_seams(void (*removing)(), void (*waiting)());

// Whether a termination signal has arrived: the clean-up is then under way
// and ends the process. A thread that sees it writes nothing more.
[[nodiscard]] bool termination_requested();

}  // namespace quelmar
