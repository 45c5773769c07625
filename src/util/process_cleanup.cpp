#include "util/process_cleanup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace quelmar {

namespace {

struct TempEntry {
    std::filesystem::path path;
    TempPathKind kind;
    std::filesystem::path owner;
};

struct ChildEntry {
    pid_t pid;
    ChildCleanup after_death;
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

void remove_entry(const TempEntry& entry) {
    switch (entry.kind) {
        case TempPathKind::File:
            (void)::unlink(entry.path.c_str());
            break;
        case TempPathKind::Directory:
            (void)::rmdir(entry.path.c_str());
            break;
        case TempPathKind::Prefix:
            remove_prefixed_files(entry.path);
            break;
    }
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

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

[[noreturn]] void clean_up_and_end(int sig) {
    Registry& r = registry();
    r.mutex.lock();  // for good: nothing is made, started or written any more
    for (const ChildEntry& child : r.children) (void)::kill(child.pid, SIGKILL);
    for (const ChildEntry& child : r.children) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        if (child.after_death != nullptr) child.after_death(child.pid);
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (auto it = r.paths.rbegin(); it != r.paths.rend(); ++it) remove_entry(*it);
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

CleanupHold::CleanupHold() : lock_(registry().mutex) {}

void register_temp_path(const CleanupHold&, const std::filesystem::path& path, TempPathKind kind,
                        const std::filesystem::path& owner) {
    registry().paths.push_back(TempEntry{path, kind, owner});
}

void forget_temp_path(const CleanupHold&, const std::filesystem::path& path) {
    auto& paths = registry().paths;
    std::erase_if(paths, [&](const TempEntry& e) { return e.path == path; });
}

void remove_prefixed_files(const std::filesystem::path& prefix) noexcept {
    const std::string start = prefix.filename().string();
    if (start.empty()) return;
    std::filesystem::path directory = prefix.parent_path();
    if (directory.empty()) directory = ".";
    // Collected first: removing while iterating may skip entries.
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().starts_with(start)) found.push_back(it->path());
    }
    for (const auto& path : found) (void)::unlink(path.c_str());
}

bool remove_temp_path(const std::filesystem::path& path) {
    CleanupHold hold;
    auto& paths = registry().paths;
    const auto self = std::find_if(paths.begin(), paths.end(),
                                   [&](const TempEntry& e) { return e.path == path; });
    if (self == paths.end()) return false;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (it->owner == path) remove_entry(*it);
    }
    remove_entry(*self);
    std::erase_if(paths, [&](const TempEntry& e) { return e.path == path || e.owner == path; });
    return true;
}

void register_child(const CleanupHold&, pid_t pid, ChildCleanup after_death) {
    registry().children.push_back(ChildEntry{pid, after_death});
}

void forget_child(const CleanupHold&, pid_t pid) {
    std::erase_if(registry().children, [&](const ChildEntry& c) { return c.pid == pid; });
}

bool termination_requested() { return g_signal.load() != 0; }

void install_termination_cleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_wake_write = wake[1];
        std::thread(watch, wake[0]).detach();
        for (int sig : kSignals) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = on_termination_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            (void)::sigaction(sig, &action, nullptr);
        }
    });
}

}  // namespace quelmar
