#include "lkh_parallel/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/process_cleanup.h"
#include "util/process_edges.h"

extern char** environ;

namespace quelmar {

Result<Pipe, OsError> Pipe::make() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return make_unexpected(OsError{errno});
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

namespace {

// The child's start-up moves descriptors to 0, 1 and 3 onwards: a source
// below this could be overwritten by an earlier move.
constexpr int kSourcesFrom = 10;

class FileActions {
 public:
    FileActions() : rc_(posix_spawn_file_actions_init(&actions_)) {}
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (initialised_) posix_spawn_file_actions_destroy(&actions_);
    }
    // The first failure is kept; later steps do nothing.
    void dup2(int from, int to) {
        if (rc_ == 0) rc_ = posix_spawn_file_actions_adddup2(&actions_, from, to);
    }
    void close(int fd) {
        if (rc_ == 0) rc_ = posix_spawn_file_actions_addclose(&actions_, fd);
    }
    void close_from(int fd) {
        if (rc_ == 0) rc_ = posix_spawn_file_actions_addclosefrom_np(&actions_, fd);
    }
    [[nodiscard]] int rc() const { return rc_; }
    [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
    posix_spawn_file_actions_t actions_{};
    int rc_;
    bool initialised_ = rc_ == 0;
};

class SpawnAttributes {
 public:
    SpawnAttributes() : rc_(posix_spawnattr_init(&attributes_)) {
        if (rc_ != 0) return;
        initialised_ = true;
        // Declared, not inherited from whatever thread spawns.
        rc_ = declare_child_signals(attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        if (initialised_) posix_spawnattr_destroy(&attributes_);
    }
    [[nodiscard]] int rc() const { return rc_; }
    [[nodiscard]] const posix_spawnattr_t* get() const { return &attributes_; }

 private:
    posix_spawnattr_t attributes_{};
    int rc_;
    bool initialised_ = false;
};

}  // namespace

Result<Child, OsError> start_child(const std::string& image, const std::vector<std::string>& argv,
                                   const ChildDescriptors& descriptors) {
    // Sources at kSourcesFrom or above, copied there when lower (a caller
    // with its standard input closed gets pipe ends at 0 and 1).
    std::vector<UniqueFd> copies;
    auto source = [&](int fd) -> Result<int, OsError> {
        if (fd < 0 || fd >= kSourcesFrom) return fd;
        UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, kSourcesFrom));
        if (!copy.valid()) return make_unexpected(OsError{errno});
        copies.push_back(std::move(copy));
        return copies.back().get();
    };
    FileActions actions;
    TRY_ASSIGN(const int in, source(descriptors.stdin_fd));
    TRY_ASSIGN(const int out, source(descriptors.stdout_fd));
    // dup2 clears close-on-exec on the copies it makes.
    actions.dup2(in, STDIN_FILENO);
    actions.dup2(out, STDOUT_FILENO);
    int next = 3;
    for (const int fd : descriptors.handed) {
        TRY_ASSIGN(const int from, source(fd));
        if (from >= 0) {
            actions.dup2(from, next);
        } else {
            actions.close(next);
        }
        ++next;
    }
    actions.close_from(next);
    SpawnAttributes attributes;
    if (actions.rc() != 0) return make_unexpected(OsError{actions.rc()});
    if (attributes.rc() != 0) return make_unexpected(OsError{attributes.rc()});

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    Child child;
    CleanupHold hold;
    const int rc = ::posix_spawn(&child.pid, image.c_str(), actions.get(), attributes.get(),
                                 args.data(), environ);
    if (rc != 0) return make_unexpected(OsError{rc});
    // Unreaped, the pid is still this child's. Without a pidfd (an old
    // kernel, or none left) it is signalled by its pid.
    child.pidfd = UniqueFd(open_pidfd(child.pid));
    register_child(hold, child.pid, child.pidfd.get());
    return child;
}

void kill_child(const Child& child) noexcept { kill_child(child.pid, child.pidfd.get()); }

void reap_child(Child& child) noexcept {
    if (child.pid < 0) return;
    // Reaped and forgotten in one step: the clean-up after a signal never
    // kills a pid that is no longer ours, and never leaves an ended child of
    // ours unreaped. The child has ended, so the wait is short.
    {
        CleanupHold hold;
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        forget_child(hold, child.pid);
    }
    child.pid = -1;
    child.pidfd.reset();
}

}  // namespace quelmar
