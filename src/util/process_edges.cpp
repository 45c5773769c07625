#include "util/process_edges.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "util/process_cleanup.h"

namespace quelmar {

namespace {

// Fills `fd`, the lowest closed descriptor (those below it are open): what
// is opened now takes its number.
Result<void, OsError> fill_descriptor(int fd) {
    // Standard output read-only, so that a write to it fails as it would
    // have failed on the closed descriptor.
    int got = ::open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    if (got < 0) {
        // No /dev/null (a bare chroot): an empty pipe's read end reads as
        // empty and fails every write.
        int ends[2];
        if (::pipe(ends) != 0) return make_unexpected(OsError{errno});
        ::close(ends[1]);
        got = ends[0];
    }
    if (got == fd) return {};
    const int moved = ::dup2(got, fd);
    const int code = errno;
    ::close(got);
    if (moved < 0) return make_unexpected(OsError{code});
    return {};
}

// Every signal whose default action ends the process. The faults among them
// reach the watcher only when another process sent them.
constexpr int kEndingSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,   SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT, SIGABRT,
                                  SIGSEGV,   SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP, SIGSYS};

bool at_default(int sig) {
    struct sigaction old {};
    return ::sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
           old.sa_handler == SIG_DFL;
}

SignalEdges record_edges() {
    SignalEdges edges{};
    sigemptyset(&edges.taken);
    sigemptyset(&edges.ignored);
    auto take = [&](int sig) {
        if (at_default(sig)) sigaddset(&edges.taken, sig);
    };
    for (const int sig : kEndingSignals) take(sig);
    // Not constants: the C library keeps the lowest ones for itself.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take(sig);
    for (const int sig : {SIGPIPE, SIGXFSZ}) {
        if (at_default(sig)) sigaddset(&edges.ignored, sig);
    }
    return edges;
}

// The end, decided once: kRunning, then kAnswering once standard output is
// claimed, then either kEnded (main's code) or the number of the
// termination signal taken.
constexpr int kRunning = 0;
constexpr int kAnswering = -1;
constexpr int kEnded = -2;
std::atomic<int> g_end{kRunning};

std::atomic<void (*)()> g_deciding_seam{nullptr};
std::atomic<int> g_watch_failure{0};

void deciding() {
    if (void (*seam)() = g_deciding_seam.load()) seam();
}

// Moves the end to `to` while it is still undecided (running, or answering);
// false once a termination signal was taken or main has ended.
bool decide(int to) {
    int found = g_end.load();
    while (found == kRunning || found == kAnswering) {
        if (g_end.compare_exchange_weak(found, to)) return true;
    }
    return false;
}

// Ends the process by `sig`: sent to the process (kill is not refused by a
// small RLIMIT_SIGPENDING, as raise's tgkill is) while every thread blocks
// it, then unblocked here, where it is delivered at once. Taken signals are
// at their default action.
[[noreturn]] void end_by_signal(int sig) {
    (void)::kill(::getpid(), sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + sig);
}

// The termination by `sig`, the first taken: cleans up and ends the process.
// Returns only when the end was decided before (a signal then has no effect).
void terminate_by(int sig) {
    if (!decide(sig)) return;
    clean_up_for_good();
    end_by_signal(sig);
}

void* watch(void*) {
    const sigset_t& taken = signal_edges().taken;
    for (;;) {
        const int sig = ::sigwaitinfo(&taken, nullptr);
        if (sig > 0) terminate_by(sig);
    }
}

// At main's decisions: a taken signal that is pending, for the process (sent
// before a failure it caused was seen here, as one signal to a whole process
// group is) or for this thread alone (which the watcher cannot take), is
// taken now rather than decided past.
void take_pending() {
    static constexpr timespec kNow{0, 0};
    const int sig = ::sigtimedwait(&signal_edges().taken, nullptr, &kNow);
    if (sig > 0) terminate_by(sig);
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    abort_cleanup();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

// The stack of every thread started without attributes of its own
// (std::thread): not RLIMIT_STACK, which a caller may have set to anything.
void set_default_thread_stack() {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return;
    if (::pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0) {
        (void)::pthread_setattr_default_np(&attributes);
    }
    ::pthread_attr_destroy(&attributes);
}

}  // namespace

Result<void, OsError> fill_standard_descriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        TRY(fill_descriptor(fd));
    }
    return {};
}

namespace {

SignalEdges& recorded_edges() {
    static SignalEdges edges = record_edges();
    return edges;
}

}  // namespace

const SignalEdges& signal_edges() { return recorded_edges(); }

Result<void, OsError> set_process_edges() {
    TRY(fill_standard_descriptors());
    // Recorded now, as the process starts, before anything is changed.
    const SignalEdges& edges = recorded_edges() = record_edges();
    for (const int sig : {SIGPIPE, SIGXFSZ}) {
        if (sigismember(&edges.ignored, sig) == 1) (void)::signal(sig, SIG_IGN);
    }
    struct sigaction child_default {};
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    (void)::sigaction(SIGCHLD, &child_default, nullptr);
    (void)::pthread_sigmask(SIG_UNBLOCK, &edges.taken, nullptr);
    set_default_thread_stack();
    g_previous_terminate = std::set_terminate(on_terminate);
    return {};
}

Result<void, OsError> watch_termination_signals() {
    static bool watching = false;
    if (watching) return {};
    const SignalEdges& edges = signal_edges();
    (void)::pthread_sigmask(SIG_BLOCK, &edges.taken, nullptr);
    pthread_attr_t attributes;
    int rc = ::pthread_attr_init(&attributes);
    if (rc == 0) {
        rc = ::pthread_attr_setstacksize(&attributes, kThreadStackBytes);
        if (rc == 0) rc = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        if (rc == 0) rc = g_watch_failure.exchange(0);
        pthread_t thread{};
        if (rc == 0) rc = ::pthread_create(&thread, &attributes, watch, nullptr);
        ::pthread_attr_destroy(&attributes);
    }
    if (rc != 0) {
        // Without the watcher a blocked signal would never end the process.
        (void)::pthread_sigmask(SIG_UNBLOCK, &edges.taken, nullptr);
        return make_unexpected(OsError{rc});
    }
    watching = true;
    return {};
}

int declare_child_signals(posix_spawnattr_t& attributes) {
    const SignalEdges& edges = signal_edges();
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigorset(&defaults, &edges.taken, &edges.ignored);
    int rc = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (rc == 0) {
        rc =
            ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
}

bool claim_answer() {
    deciding();
    take_pending();
    return decide(kAnswering);
}

bool termination_requested() { return g_end.load() > 0; }

void end_process(int code) {
    deciding();
    take_pending();
    if (!decide(kEnded)) {
        // A termination signal came first: its clean-up ends the process.
        for (;;) ::pause();
    }
    std::exit(code);
}

void set_end_seam(void (*seam)()) { g_deciding_seam.store(seam); }

void set_watch_failure_for_test(int error_number) { g_watch_failure.store(error_number); }

}  // namespace quelmar
