// The process-wide clean-up registry: every temporary file and directory the
// program makes and every child process it starts is registered here, so
// that however the process ends, nothing of it is left. The watcher of the
// termination signals (process_edges.h) takes the registry for good, kills
// and reaps the children and removes the registered paths newest first (a
// worker's LKH directory among them) before the process ends by the signal.
//
// Creating a path and registering it happen under one CleanupHold, so the
// clean-up never runs between the two; the same holds for starting a child
// and registering it, and for reaping a child and forgetting it (a pid that is
// no longer ours is never signalled).
//
// The same clean-up, minus the signal, runs when the process aborts: fatal()
// and the terminate handler (an uncaught exception, a thread that cannot
// start) call abort_cleanup before the process ends, so no file of ours
// outlives it and no worker is left running. It allocates nothing: memory may
// be what ran out.
#pragma once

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

// A child to kill and reap on a termination signal, with its pidfd (-1:
// none), which its owner keeps open until it has forgotten the child. What it
// leaves is in paths registered by this process, removed after it.
void register_child(const CleanupHold& hold, pid_t pid, int pidfd);
void forget_child(const CleanupHold& hold, pid_t pid);

// A pidfd of an unreaped child of ours (close-on-exec); -1 with errno where
// the kernel gives none.
[[nodiscard]] int open_pidfd(pid_t pid) noexcept;

// SIGKILL to an unreaped child of ours: through its pidfd, which can never
// reach another process; by its pid where there is none.
void kill_child(pid_t pid, int pidfd) noexcept;

// The termination clean-up: takes the registry for good (nothing is made,
// started or written any more), kills and reaps every registered child and
// removes every registered path, newest first. The caller ends the process.
void clean_up_for_good() noexcept;

// Kills and reaps every registered child and removes every registered path,
// newest first, for a process that is about to abort. Done once, by the first
// failing thread to have the registry; a thread failing meanwhile waits until
// that clean-up is over, so that its abort cuts nothing short. Best effort: a
// thread waits at most 10 s for another thread's hold or clean-up, and then
// returns without one. Returns normally; the caller ends the process.
void abort_cleanup() noexcept;

// For tests: `removing` is called by the thread that cleans up (after a
// failure or a termination signal), once the children are gone and before
// the paths are removed;
// `waiting` by each other failing thread, once, as it starts waiting for the
// registry. Null calls nothing.
void set_abort_cleanup_seams(void (*removing)(), void (*waiting)());

}  // namespace quelmar
