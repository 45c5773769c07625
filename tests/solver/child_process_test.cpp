#include "lkh_parallel/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "util/private_files.h"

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
    EXPECT_EQ(descriptors_of(*child), expected);
    in->write.reset();
    reap_child(*child);
}

}  // namespace
}  // namespace quelmar
