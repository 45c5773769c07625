#include "util/process_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
    int pidfd;  // the owner's, open while the entry stands; -1 without one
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

// Whether this thread holds the registry lock through a CleanupHold.
thread_local bool t_holding = false;
// Whether this thread is cleaning up: a failure inside the clean-up ends the
// process without starting it again.
thread_local bool t_cleaning = false;

// Test seams (set_abort_cleanup_seams).
std::atomic<void (*)()> g_removing_seam{nullptr};
std::atomic<void (*)()> g_waiting_seam{nullptr};

void call(const std::atomic<void (*)()>& seam) {
    if (void (*f)() = seam.load()) f();
}

// Kills and reaps the children, then removes the registered paths newest
// first. The caller holds the registry lock for good.
void clean_up_everything(Registry& r) {
    for (const ChildEntry& child : r.children) kill_child(child.pid, child.pidfd);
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

void register_child(const CleanupHold&, pid_t pid, int pidfd) {
    registry().children.push_back(ChildEntry{pid, pidfd});
}

int open_pidfd(pid_t pid) noexcept {
    // By the system call: the C library's wrapper is not declared for C++ here.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void kill_child(pid_t pid, int pidfd) noexcept {
    if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return;
    // Without a pidfd (or where the kernel has none to give), by the pid: the
    // child is unreaped, so the pid is still its own.
    if (pidfd < 0 || errno == ENOSYS) (void)::kill(pid, SIGKILL);
}

void clean_up_for_good() noexcept {
    Registry& r = registry();
    r.mutex.lock();  // for good: nothing is made, started or written any more
    t_holding = true;
    t_cleaning = true;
    clean_up_everything(r);
}

void forget_child(const CleanupHold&, pid_t pid) {
    std::erase_if(registry().children, [&](const ChildEntry& c) { return c.pid == pid; });
}

namespace {

// The fatal path's clean-up: done once, by the thread that has the registry;
// every other failing thread waits for it before its process ends.
std::atomic<bool> g_abort_cleaned{false};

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

}  // namespace quelmar
