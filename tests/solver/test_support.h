// Small fixtures of the solver tests: private temporary directories, TMPDIR
// redirection, file helpers and a census of this process's child processes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Passed to posix_spawn below, so each child gets this process's current environment, including
// any TMPDIR set by ScopedTmpdir.
extern char** environ;

namespace quelmar {

// Owns a fresh directory under the temporary directory and removes it with all its contents on
// destruction; copying is deleted so only one object removes it.
class TempDir {
 public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qsolver_XXXXXX").string();
        // mkdtemp replaces the six X's in place and creates the directory with mode 0700. On
        // failure the test is marked failed, but path_ still holds the unreplaced pattern.
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when the tree cannot be
        // removed.
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(std::string_view name, std::string_view text) const {
        std::filesystem::path file = path_ / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when its path is returned; binary mode writes the text byte for byte.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

 private:
    std::filesystem::path path_;
};

// Points TMPDIR at a directory for the scope.
class ScopedTmpdir {
 public:
    explicit ScopedTmpdir(const std::filesystem::path& dir) {
        // Records whether TMPDIR was set at all, so the destructor can restore an unset variable
        // by unsetting it rather than leaving an empty value.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

 private:
    std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Process ids whose parent is this process, zombies included.
inline std::vector<pid_t> child_processes() {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    // Without /proc, the list comes back empty.
    if (proc == nullptr) return children;
    const pid_t self = ::getpid();
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only all-digit names are process directories; names such as "self" or "." leave end on a
        // non-nul character and are skipped.
        if (*end != '\0' || pid <= 0) continue;
        // A process that exits between readdir and this read leaves an empty string, which the
        // npos check below skips.
        std::string stat = read_file(std::filesystem::path("/proc") / entry->d_name / "stat");
        // The command name in parentheses may itself hold spaces or ')', so the last ')' marks its
        // end, and two characters later come the state letter and the parent's id. For example,
        // "123 (a b) Z 456 ..." gives state Z and parent 456.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        if (parent == self) children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return children;
}

// A 2-D instance of n points on a circle-like spiral, as TSPLIB text.
inline std::string spiral_problem(int n) {
    std::ostringstream text;
    text << "NAME: spiral\nTYPE: TSP\nDIMENSION: " << n << "\nEDGE_WEIGHT_TYPE: EUC_2D\n"
         << "NODE_COORD_SECTION\n";
    for (int i = 0; i < n; ++i) {
        // Deterministic scattered points on a 1000 x 1000 grid.
        long x = (i * 7919L) % 1000;
        long y = (i * 104729L + 13) % 1000;
        text << i + 1 << ' ' << x << ' ' << y << '\n';
    }
    text << "EOF\n";
    return text.str();
}

}  // namespace quelmar

namespace quelmar {

// A child process with all three standard streams on pipes, for driving the
// real "--lkh-worker" byte by byte.
class RawProcess {
 public:
    explicit RawProcess(const std::vector<std::string>& argv) {
        int in[2], out[2], err[2];
        // O_CLOEXEC keeps every pipe end out of the child except the three dup2 copies, whose new
        // descriptors 0, 1 and 2 do not carry the flag. Otherwise the child would hold its own
        // stdin's write end and never see end of input.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // raw points into this local copy, which lives until posix_spawn returns. raw[0] is used
        // as the path exactly as given, with no PATH search.
        std::vector<std::string> args = argv;
        std::vector<char*> raw;
        for (std::string& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // With the child's ends closed here, only the child holds them, so stdout and stderr reach
        // end of file once it exits, and closing stdin_ ends its input.
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~RawProcess() {
        // Stdin is closed before the kill and the child is then reaped, so no zombie stays behind
        // for child_processes() to find.
        close_stdin();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (stdout_ >= 0) ::close(stdout_);
        if (stderr_ >= 0) ::close(stderr_);
    }

    void send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::write(stdin_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // Exactly n bytes of standard output (fewer only when it ends).
    std::vector<uint8_t> receive(size_t n) {
        std::vector<uint8_t> bytes(n);
        size_t got = 0;
        while (got < n) {
            // read may return fewer bytes than asked, so it loops; end of file or an error stops
            // it early.
            ssize_t r = ::read(stdout_, bytes.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        bytes.resize(got);
        return bytes;
    }
    std::string rest_of(int fd) {
        std::string text;
        char chunk[4096];
        // Blocks until the child closes that stream, normally by exiting.
        for (ssize_t r; (r = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, r);
        return text;
    }
    std::string rest_of_stdout() { return rest_of(stdout_); }
    std::string rest_of_stderr() { return rest_of(stderr_); }
    // The exit code, or -signal when killed.
    int wait() {
        int status = 0;
        // Retries waitpid when a signal interrupts it. pid_ is then cleared so the destructor
        // neither kills nor waits again.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // For example, exit(2) returns 2 and a SIGKILL returns -9.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    pid_t pid() const { return pid_; }

 private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
};

// Little-endian frame building for the raw tests.
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    // Low byte first: 4 becomes 04 00 00 00, the form of the length and dimension fields in the
    // worker frames.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint64_t get_le(const std::vector<uint8_t>& bytes, size_t at, int width) {
    uint64_t v = 0;
    // Reads width bytes starting at at, folding from the last byte, which is the most significant.
    // For 04 00 00 00 at 0 with width 4 it returns 4, and bytes.at throws std::out_of_range when
    // the frame is shorter.
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | bytes.at(at + i);
    return v;
}

}  // namespace quelmar
