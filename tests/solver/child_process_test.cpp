#include "lkh_parallel/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/in_child.h"
#include "util/os.h"
#include "util/private_files.h"
#include "util/process_edges.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

// Where each open descriptor of process `pid` leads, by number.
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> found;
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        found[std::stoi(entry.path().filename().string())] =
            fs::read_symlink(entry.path(), ec).string();
    }
    return found;
}

std::string target_of(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)); }

// A child holds its standard descriptors and what is handed to it, nothing
// else: not this process's own (close-on-exec or not) and not one its caller
// left open at a number no hand-over reaches. The child is cat, which opens
// nothing for good; once it has echoed a byte it only waits for more, so its
// descriptors are read in that steady state.
TEST(ChildProcess, HoldsItsStandardAndHandedDescriptorsOnly) {
    auto in = Pipe::make();
    auto out = Pipe::make();
    ASSERT_TRUE(in.has_value() && out.has_value());
    const UniqueFd problem(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The caller's file, inherited (not close-on-exec) at a high number.
    const UniqueFd caller(::fcntl(dir.get(), F_DUPFD, 100));
    ASSERT_GE(caller.get(), 100);
    ChildDescriptors handed{in->read.get(), out->write.get(), {problem.get(), -1, dir.get()}};
    auto child = start_child("/bin/cat", {"cat"}, handed);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    const std::string in_pipe = target_of(in->write.get());
    const std::string out_pipe = target_of(out->read.get());
    in->read.reset();
    out->write.reset();
    ASSERT_EQ(::write(in->write.get(), "x", 1), 1);
    char echoed = 0;
    ASSERT_EQ(::read(out->read.get(), &echoed, 1), 1);

    const std::map<int, std::string> expected = {
        {0, in_pipe}, {1, out_pipe}, {2, target_of(2)}, {3, "/dev/null"}, {5, "/"},
    };
    EXPECT_EQ(descriptors_of(child->pid), expected);
    in->write.reset();
    reap_child(*child);
}

// The mask of a /proc status line ("SigBlk:\t0000000000004000") as a set,
// without the two signals the C library keeps for itself (32 and 33, which
// its posix_spawn leaves ignored in every child).
uint64_t status_mask(const std::string& status, const std::string& key) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoull(line.substr(key.size() + 1), nullptr, 16) & ~(uint64_t{3} << 31);
        }
    }
    return ~uint64_t{0};
}

uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

// A child starts with the signal state declared to it, not the one of the
// thread that spawns it: nothing blocked (a solve's threads block the
// signals its watcher takes), SIGPIPE and SIGXFSZ at their defaults (the
// program ignores them for itself), and a signal the caller ignored still
// ignored. The child shows its own state.
TEST(ChildProcess, StartsWithTheSignalStateDeclaredToIt) {
    testing::ForkedBody body([](int report) {
        // What a caller hands: SIGHUP ignored (as nohup does), SIGPIPE and
        // SIGXFSZ at their defaults.
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
        if (!set_process_edges().has_value() || !watch_termination_signals().has_value()) {
            ::_exit(3);
        }
        auto out = Pipe::make();
        const UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!out.has_value()) ::_exit(3);
        auto child = start_child("/bin/cat", {"cat", "/proc/self/status"},
                                 ChildDescriptors{nothing.get(), out->write.get(), {}});
        if (!child.has_value()) ::_exit(4);
        out->write.reset();
        auto status = read_fd_to_end(out->read.get());
        reap_child(*child);
        if (!status.has_value()) ::_exit(3);
        testing::report_line(report, std::to_string(status_mask(*status, "SigBlk")));
        testing::report_line(report, std::to_string(status_mask(*status, "SigIgn")));
    });
    EXPECT_EQ(body.next_line(), "0");
    EXPECT_EQ(body.next_line(), std::to_string(bit(SIGHUP)));
    EXPECT_EQ(body.finish().exit_code, 0);
}

}  // namespace
}  // namespace quelmar
