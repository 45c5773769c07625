#include "util/process_cleanup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/fatal.h"
#include "util/private_files.h"

namespace quelmar {

namespace {

struct TempEntry {
    std::filesystem::path path;
    // The directory that holds it and its name there, worked out when it is
    // registered: the clean-up before an abort allocates nothing.
    std::string parent;
    std::string name;
    TempPathKind kind;
    FileId id;  // what we made under the path
    std::filesystem::path owner;
    // An OwnedDirectory held open: emptied through it wherever it stands.
    std::shared_ptr<UniqueFd> held;
};

struct ChildEntry {
    pid_t pid;
};

struct Registry {
    std::mutex mutex;
    std::vector<TempEntry> paths;  // in the order they were made
    std::vector<ChildEntry> children;
};

// Never destroyed: the watcher may still use it while the process exits.
Registry& registry() {
    static auto* instance = new Registry();
    return *instance;
}

// Removes what the entry names while the name still stands for what we made,
// from an open descriptor of its directory. Allocates nothing.
void remove_entry(const TempEntry& entry) noexcept {
    if (entry.held && entry.held->valid()) remove_entries_at(entry.held->get());
    // Links followed, as in open_parent_directory: the temporary directory
    // itself is the user's choice.
    const UniqueFd dir(::open(entry.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // At the descriptor limit, by the whole path: the same check of what
    // stands there, without a descriptor of the parent.
    const bool by_path = !dir.valid() && (errno == EMFILE || errno == ENFILE);
    if (!dir.valid() && !by_path) return;
    const int at = by_path ? AT_FDCWD : dir.get();
    const std::string& name = by_path ? entry.path.native() : entry.name;
    switch (entry.kind) {
        case TempPathKind::File:
            (void)remove_if_same_at(at, name, entry.id, false);
            break;
        case TempPathKind::Directory:
            (void)remove_if_same_at(at, name, entry.id, true);
            break;
        case TempPathKind::OwnedDirectory: {
            if (!entry.held) {
                const UniqueFd inner(
                    ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!inner.valid() || file_id_of(inner.get()) != entry.id) return;
                remove_entries_at(inner.get());
            }
            (void)remove_if_same_at(at, name, entry.id, true);
            break;
        }
    }
}

// Every signal from outside whose default action ends the process. Faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) come from a thread's own
// instruction and SIGABRT from an abort, which cleans up before it raises.
constexpr int kEndingSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};

template <class F>
void for_each_ending_signal(F&& f) {
    for (const int sig : kEndingSignals) f(sig);
    // Not constants: the C library keeps the lowest ones for itself.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

bool ignored(int sig) {
    struct sigaction old {};
    return ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

std::atomic<int> g_signal{0};
int g_wake_write = -1;

extern "C" void on_termination_signal(int sig) {
    const int saved = errno;
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
    const char byte = 1;
    (void)!::write(g_wake_write, &byte, 1);
    errno = saved;
}

// Whether this thread holds the registry lock through a CleanupHold.
thread_local bool t_holding = false;

// Test seams (set_abort_cleanup_seams).
std::atomic<void (*)()> g_removing_seam{nullptr};
std::atomic<void (*)()> g_waiting_seam{nullptr};

void call(const std::atomic<void (*)()>& seam) {
    if (void (*f)() = seam.load()) f();
}

// Kills and reaps the children, then removes the registered paths newest
// first. The caller holds the registry lock for good.
void clean_up_everything(Registry& r) {
    for (const ChildEntry& child : r.children) (void)::kill(child.pid, SIGKILL);
    for (const ChildEntry& child : r.children) {
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    r.children.clear();
    call(g_removing_seam);
    for (auto it = r.paths.rbegin(); it != r.paths.rend(); ++it) remove_entry(*it);
    r.paths.clear();
}

[[noreturn]] void clean_up_and_end(int sig) {
    Registry& r = registry();
    r.mutex.lock();  // for good: nothing is made, started or written any more
    clean_up_everything(r);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void watch(int wake_read) {
    for (;;) {
        pollfd entry{wake_read, POLLIN, 0};
        if (::poll(&entry, 1, -1) > 0 && g_signal.load() != 0) break;
    }
    clean_up_and_end(g_signal.load());
}

}  // namespace

CleanupHold::CleanupHold() {
    // A second hold on this thread would wait for itself for ever.
    if (t_holding) fatal("the clean-up registry is held twice on one thread");
    lock_ = std::unique_lock<std::mutex>(registry().mutex);
    t_holding = true;
}

CleanupHold::~CleanupHold() { t_holding = false; }

NameHold::NameHold() {
    if (!t_holding) hold_.emplace();
}

bool register_temp_path(const CleanupHold&, const std::filesystem::path& path, TempPathKind kind,
                        FileId id, const std::filesystem::path& owner, int held_fd) {
    std::shared_ptr<UniqueFd> held;
    if (held_fd >= 0) {
        held = std::make_shared<UniqueFd>(::fcntl(held_fd, F_DUPFD_CLOEXEC, 0));
        // A directory that could not be emptied later must not pass for registered.
        if (!held->valid()) return false;
    }
    std::string parent = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    registry().paths.push_back(TempEntry{path, std::move(parent), path.filename().string(), kind,
                                         id, owner, std::move(held)});
    return true;
}

bool remove_temp_path(const CleanupHold&, const std::filesystem::path& path) {
    auto& paths = registry().paths;
    auto is_self = [&](const TempEntry& e) { return e.path == path; };
    if (std::find_if(paths.begin(), paths.end(), is_self) == paths.end()) return false;
    // Newest first: what belongs to it, then itself. Each entry leaves the
    // registry as it is removed, so no name is removed twice, and nothing
    // here allocates: a noexcept caller cannot end in terminate.
    for (size_t i = paths.size(); i-- > 0;) {
        if (paths[i].owner != path) continue;
        remove_entry(paths[i]);
        paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
    }
    const auto self = std::find_if(paths.begin(), paths.end(), is_self);
    remove_entry(*self);
    paths.erase(self);
    return true;
}

void register_child(const CleanupHold&, pid_t pid) {
    registry().children.push_back(ChildEntry{pid});
}

void forget_child(const CleanupHold&, pid_t pid) {
    std::erase_if(registry().children, [&](const ChildEntry& c) { return c.pid == pid; });
}

bool termination_requested() { return g_signal.load() != 0; }

namespace {

// The fatal path's clean-up: done once, by the thread that has the registry;
// every other failing thread waits for it before its process ends.
std::atomic<bool> g_abort_cleaned{false};
// Whether this thread is cleaning up: a failure inside the clean-up ends the
// process without starting it again.
thread_local bool t_cleaning = false;

// Killing and reaping the workers and removing a few directories, however
// slow the machine: waiting longer would only delay an end that comes anyway.
constexpr auto kAbortCleanupWait = std::chrono::seconds(10);

}  // namespace

void abort_cleanup() noexcept {
    if (t_cleaning) return;
    Registry& r = registry();
    if (!t_holding) {
        // Holds are short (a file made, a child started); a thread that
        // cleans up keeps its hold for good and marks when it is done. The
        // signal clean-up too keeps it, but ends the process itself.
        const auto give_up = std::chrono::steady_clock::now() + kAbortCleanupWait;
        bool waiting = false;
        while (!r.mutex.try_lock()) {
            if (g_abort_cleaned.load(std::memory_order_acquire)) return;
            if (std::chrono::steady_clock::now() >= give_up) return;
            if (!waiting) {
                waiting = true;
                call(g_waiting_seam);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Kept locked: the process is ending, nothing new is to be made.
        t_holding = true;
    }
    // Whoever has the registry cleans it up: no one cleaned before, as a
    // thread that cleans never lets it go.
    t_cleaning = true;
    clean_up_everything(r);
    g_abort_cleaned.store(true, std::memory_order_release);
}

void set_abort_cleanup_seams(void (*removing)(), void (*waiting)()) {
    g_removing_seam.store(removing);
    g_waiting_seam.store(waiting);
}

namespace {

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    abort_cleanup();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

void set_signal_edges() {
    // A write to a closed pipe or past the file-size limit fails with its
    // error, which is answered and cleaned up after, instead of killing.
    (void)::signal(SIGPIPE, SIG_IGN);
    (void)::signal(SIGXFSZ, SIG_IGN);
    sigset_t ending;
    sigemptyset(&ending);
    for_each_ending_signal([&](int sig) { sigaddset(&ending, sig); });
    (void)::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

sigset_t cleanup_signals() {
    sigset_t handled;
    sigemptyset(&handled);
    for_each_ending_signal([&](int sig) {
        if (!ignored(sig)) sigaddset(&handled, sig);
    });
    return handled;
}

void install_termination_cleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        // First: the watcher thread below may fail to start.
        g_previous_terminate = std::set_terminate(on_terminate);
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_wake_write = wake[1];
        std::thread(watch, wake[0]).detach();
        for_each_ending_signal([](int sig) {
            if (ignored(sig)) return;
            struct sigaction action {};
            action.sa_handler = on_termination_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            (void)::sigaction(sig, &action, nullptr);
        });
    });
}

}  // namespace quelmar
