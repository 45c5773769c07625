// The process's edges, set once at its start and owned here: its standard
// descriptors, its signal dispositions and mask, SIGCHLD, the stack size of
// the threads it starts, how a termination signal is received, what a child
// is declared at its spawn, and how the process ends.
//
// Only what is at its default when the process starts is the program's to
// take. A signal whose default action ends the process ("ending": SIGHUP,
// SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
// SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT, the real-time signals, and SIGABRT,
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and SIGSYS) is taken only when it
// is at SIG_DFL then: one the caller ignored stays ignored, and one that had
// a handler before main (a profiler's) is left to it. The set is recorded
// once and is what the children are declared.
//
// A command that makes things (a solve, a worker) blocks the taken signals
// before any thread starts, and one watcher thread takes them with
// sigwaitinfo: nothing runs in signal context. A fault of the process's own
// (SIGSEGV, SIGBUS, ...) is sent to the faulting thread, which the kernel
// ends at once whatever the mask, and abort() unblocks SIGABRT in its own
// thread: neither reaches the watcher, so it takes only what was sent to the
// process (kill, sigqueue). On the first such signal it takes the clean-up
// registry for good, kills and reaps the children, removes the registered
// paths and ends the process by that same signal; a later signal has no
// effect. Commands that make nothing leave the taken signals unblocked: their
// default actions end them.
//
// The end is decided once: the first of "a termination signal was taken" and
// "main ends with its code" wins. The answer on standard
// output is written only while neither has happened; a signal that comes
// while it is written ends the process by that signal.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <cstddef>

#include "util/os.h"
#include "util/result.h"

namespace quelmar {

// What the program takes over, recorded once at the start.
struct SignalEdges {
    sigset_t taken;    // ending signals at SIG_DFL at the start
    sigset_t ignored;  // SIGPIPE and SIGXFSZ, ignored here because they were at SIG_DFL
};

// Every thread the program starts without other attributes gets this stack;
// the engine and the seed race give theirs the same size.
inline constexpr std::size_t kThreadStackBytes = std::size_t{2} * 1024 * 1024;

// The first thing main does, on the only thread, before anything is opened:
// fills each closed descriptor among 0, 1 and 2 (fill_standard_descriptors),
// records the SignalEdges, ignores SIGPIPE and SIGXFSZ when they are at their
// default (a write to a closed pipe or past the file-size limit then fails as
// an error), sets SIGCHLD to its default (an inherited SIG_IGN would have the
// kernel reap the workers behind the program's back), unblocks the taken
// signals (a caller may leave them blocked), sets the default thread stack
// size and the terminate handler (abort_cleanup first). An OsError when a
// closed standard descriptor cannot be filled; nothing else is set then.
[[nodiscard]] Result<void, OsError> set_process_edges();

// The edges recorded by set_process_edges; without it (library users,
// tests), recorded from the dispositions at the first call.
[[nodiscard]] const SignalEdges& signal_edges();

// Fills each of descriptors 0, 1 and 2 that is closed, so that nothing the
// process opens later takes a standard number: standard input reads as empty
// and every write to standard output fails (EBADF), as to an output that
// reaches no one; standard error drops what is written. /dev/null, or the
// read end of an empty pipe where /dev/null cannot be opened (a write to
// standard error then fails too). An OsError when neither can be had: that
// descriptor is still closed.
[[nodiscard]] Result<void, OsError> fill_standard_descriptors();

// For a command that makes things: blocks the taken signals on this thread
// (call it on the main thread before any other thread starts: threads inherit
// the mask) and starts the watcher. On failure (no thread can be started) the
// signals are unblocked again and the system's error returned: the command
// must not run without its clean-up.
[[nodiscard]] Result<void, OsError> watch_termination_signals();

// Declares to a child at its spawn what it gets: an empty mask, and the
// taken and the SIGPIPE/SIGXFSZ signals at their default actions (the state
// this process found), whatever thread spawns it; a signal the caller
// ignored stays ignored. Returns posix_spawnattr's error number (0: done).
[[nodiscard]] int declare_child_signals(posix_spawnattr_t& attributes);

// Claims standard output for the answer. False once a termination signal
// has been taken (or the end decided): nothing may be written then. A taken
// signal pending for this process or thread is taken here first (and its
// clean-up ends the process).
[[nodiscard]] bool claim_answer();

// Whether a termination signal has been taken: the clean-up is under way and
// ends the process (for tests, which wait for it).
[[nodiscard]] bool termination_requested();

// Ends the process with `code`, unless a termination signal was taken first
// (or is pending, and is taken here): then it waits for the clean-up, which
// ends the process by that signal. A signal after this decision has no
// effect.
[[noreturn]] void end_process(int code);

// For tests: `deciding` is called by end_process and claim_answer before
// they decide; null calls nothing. `watch_failure`, when not 0, is the error
// with which the next watch_termination_signals fails to start its thread.
void set_end_seam(void (*deciding)());
void set_watch_failure_for_test(int error_number);

}  // namespace quelmar
