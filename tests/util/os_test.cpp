/*
 * Checks the operating system helpers against real processes, files, pipes and environment
 * variables, restoring TMPDIR after the tests that change it. The cgroup test builds a fake
 * controller tree in a temp directory and passes cgroup text and that root directly, so no real
 * cgroup is read. The FileBytes test covers mapped regular files, empty files, pipes read through
 * /proc, a zero-size regular file read without moving a shared offset, and the errors for a
 * missing path and a directory.
 */
#include "util/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quelmar {
namespace {

TEST(Os, ErrorTextCarriesTheCode) {
    // Error text is the system message followed by the raw errno value in parentheses.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EPIPE), "Broken pipe (os error 32)");
}

TEST(Os, TempDirectoryFollowsTmpdir) {
    const char* old = std::getenv("TMPDIR");
    // Copied because later setenv calls can invalidate the pointer getenv returned.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(temp_directory(), "/var/tmp/x");
    ::setenv("TMPDIR", "", 1);
    // An empty TMPDIR is treated like an unset one and falls back to /tmp.
    EXPECT_EQ(temp_directory(), "/tmp");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temp_directory(), "/tmp");
    // When TMPDIR was unset before, the earlier unsetenv already restored it.
    if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(Os, SafeTempDirectoryRefusesControlCharacters) {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    struct Case {
        std::string_view tmpdir;
        bool safe;
    };
    // Spaces and multi-byte UTF-8 letters pass. ASCII control bytes, DEL and the two-byte sequence
    // in the last case are refused, so multi-byte sequences are judged as well as single bytes.
    const Case cases[] = {
        {"/var/tmp/x y", true},
        {"/var/tmp/\xC3\xA9t\xC3\xA9", true},
        {"/var/tmp/x\nMOVE_TYPE = 2", false},
        {"/var/tmp/\tx", false},
        {"/var/tmp/\x7F", false},
        {"/var/tmp/\xC2\x85", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir);
        ::setenv("TMPDIR", std::string(c.tmpdir).c_str(), 1);
        const auto dir = safe_temp_directory();
        ASSERT_EQ(dir.has_value(), c.safe);
        if (c.safe) {
            EXPECT_EQ(*dir, std::filesystem::path(c.tmpdir));
        } else {
            EXPECT_EQ(dir.error(), "the temporary directory path contains a control character");
        }
    }
    if (old != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

TEST(Os, ExecutablePathIsThisProgram) {
    const auto path = current_executable_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_absolute());
    // Relies on the test binary being built under this name.
    EXPECT_EQ(path->filename(), "util_tests");
}

TEST(Os, ProcessorCountIsAtLeastOneAndWithinAffinity) {
    const size_t count = available_processors();
    EXPECT_GE(count, 1u);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // The count may be lowered by other limits but must never exceed the CPUs this process may run
    // on.
    EXPECT_LE(count, static_cast<size_t>(CPU_COUNT(&set)));
}

TEST(Os, CgroupQuotaOfTheGroupAndItsAncestors) {
    namespace fs = std::filesystem;
    const fs::path root =
        fs::temp_directory_path() / ("quelmar_cgroup_" + std::to_string(getpid()));
    // Writes a fixture file, creating its parent directories first.
    const auto put = [&](const fs::path& file, std::string_view text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    put(root / "cpu.max", "max 100000\n");
    put(root / "a" / "cpu.max", "250000 100000\n");
    put(root / "a" / "b" / "cpu.max", "max 100000\n");
    put(root / "small" / "cpu.max", "50000 100000\n");
    put(root / "cpu,cpuacct" / "job" / "cpu.cfs_quota_us", "300000\n");
    put(root / "cpu,cpuacct" / "job" / "cpu.cfs_period_us", "100000\n");
    put(root / "cpu,cpuacct" / "free" / "cpu.cfs_quota_us", "-1\n");
    put(root / "cpu,cpuacct" / "free" / "cpu.cfs_period_us", "100000\n");
    struct Case {
        std::string_view name;
        std::string cgroup;
        std::optional<size_t> limit;
    };
    // Limits are quota over period rounded down with a minimum of one, and a group without a quota
    // inherits from its ancestors. For /a/b, "max" defers to /a: 250000/100000 = 2.5 gives 2.
    // 50000/100000 = 0.5 is raised to 1. The v1 job gives 300000/100000 = 3, and with both
    // versions present the smaller, 2, wins.
    const Case cases[] = {
        {"v2 limit inherited from the parent", "0::/a/b\n", 2},
        {"v2 quota below one processor", "0::/small\n", 1},
        {"v2 without a quota", "0::/\n", std::nullopt},
        {"v1 quota", "4:cpu,cpuacct:/job\n1:name=systemd:/\n", 3},
        {"v1 unlimited", "4:cpu,cpuacct:/free\n", std::nullopt},
        {"both: the smaller wins", "4:cpu,cpuacct:/job\n0::/a\n", 2},
        {"no cgroup file text", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cgroup_cpu_limit(c.cgroup, root.string()), c.limit);
    }
    // The fixture tree sits under a per-process name so parallel runs do not collide.
    fs::remove_all(root);
}

TEST(Os, ReadAndWriteWholePipes) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The write end is closed next so the read sees end of file instead of blocking.
    ASSERT_TRUE(write_all_fd(fds[1], "hello\n").has_value());
    ::close(fds[1]);
    const auto text = read_fd_to_end(fds[0]);
    ::close(fds[0]);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "hello\n");

    // A closed descriptor reads as empty; writing to a pipe without reader is EPIPE.
    const auto closed = read_fd_to_end(fds[0]);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(*closed, "");
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // With SIGPIPE ignored, a write with no reader fails with EPIPE instead of ending the test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // 100000 bytes are written so the failure comes from the write loop and its code reaches the
    // result.
    const auto wrote = write_all_fd(fds[1], std::string(100000, 'q'));
    ::close(fds[1]);
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error().code, EPIPE);
}

TEST(Os, FileBytesMapsFilesAndReadsWhatCannotBeMapped) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("quelmar_os_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string content;
    // Builds more than 300000 bytes of distinct text, so the file spans many pages and any lost or
    // shifted page would change it.
    for (int k = 0; content.size() < 300000; ++k) content += std::to_string(k) + ' ';
    std::ofstream(dir / "big", std::ios::binary) << content;
    std::ofstream(dir / "empty", std::ios::binary).close();

    auto big = FileBytes::open(dir / "big");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->view(), content);
    // Dropped pages read back: the bytes stay what they were.
    big->passed(100000);
    big->passed(content.size());
    EXPECT_EQ(big->view(), content);
    big->passed(4096);  // a second pass from the start
    EXPECT_EQ(big->view(), content);

    auto empty = FileBytes::open(dir / "empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->view(), "");

    // Not a regular file: read, not mapped.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(write_all_fd(fds[1], "piped").has_value());
    ::close(fds[1]);
    // Opening the pipe through its /proc path gives a descriptor that is not a regular file, so
    // its bytes must be read.
    auto piped = FileBytes::open("/proc/self/fd/" + std::to_string(fds[0]));
    ::close(fds[0]);
    ASSERT_TRUE(piped.has_value());
    EXPECT_EQ(piped->view(), "piped");

    // A regular file that cannot be mapped (its size reads 0) is read from
    // its start through a shared descriptor whose offset stays where it was:
    // the other readers of that open file do not move.
    const int shared = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(shared, 0);
    char first = 0;
    // Moves the shared offset to 1 so that any seek or read from the current position by FileBytes
    // would show.
    ASSERT_EQ(::read(shared, &first, 1), 1);
    // The duplicate shares the open file and its offset with shared, so the lseek check below sees
    // any movement it causes.
    auto unmapped = FileBytes::from_fd(::fcntl(shared, F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(unmapped.has_value());
    EXPECT_FALSE(unmapped->view().empty());
    EXPECT_EQ(unmapped->view().front(), first);
    EXPECT_EQ(::lseek(shared, 0, SEEK_CUR), 1);
    ::close(shared);

    const auto missing = FileBytes::open(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
    // reading is false when the open itself failed and true when opening worked but reading did
    // not, as with a directory.
    EXPECT_FALSE(missing.error().reading);
    const auto directory = FileBytes::open(dir);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().code, EISDIR);
    EXPECT_TRUE(directory.error().reading);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quelmar
