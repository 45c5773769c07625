// Operating-system helpers (Linux): error texts, the temporary directory, the
// running executable, the processors available to this process, and
// whole-file reads and writes on raw descriptors with EINTR retried and
// EAGAIN waited out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quelmar {

// "{strerror text} (os error {code})", e.g. "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int code);

// An errno value carried as a failure.
struct OsError {
    int code = 0;
    bool reading = false;        // the open succeeded and a read failed
    bool wrote_nothing = false;  // a write returned 0 (code EIO)
    [[nodiscard]] std::string text() const { return os_error_text(code); }
};

// $TMPDIR when it is set and not empty, else "/tmp". Not checked for existence.
[[nodiscard]] std::filesystem::path temp_directory();

// temp_directory(), refused with "the temporary directory path contains a
// control character" when its path holds one (a line break above all): paths
// under it are written into LKH's line-based parameter file.
[[nodiscard]] Result<std::filesystem::path, std::string> safe_temp_directory();

// 64 bits from the system's random source (getrandom); a clock-mixed value
// when it has none to give.
[[nodiscard]] uint64_t os_random_u64();

// The absolute path of the running executable (readlink of /proc/self/exe),
// as it was at the first call.
[[nodiscard]] Result<std::filesystem::path, OsError> current_executable_path();
// Whether `path` is what current_executable_path() gave: a child started from
// it should run "/proc/self/exe", the program this process runs, even after
// the file under the name was replaced or removed.
[[nodiscard]] bool is_current_executable(const std::filesystem::path& path);
// What a child runs to run this very program.
inline constexpr const char* kSelfExecutable = "/proc/self/exe";

// Sets the name ps, top and pgrep show for this process (its command name,
// at most 15 bytes) to the last component of `program`.
void name_this_process(std::string_view program);

// Processors this process may use: the CPUs of its affinity mask, capped by the CPU
// quota (floor(quota / period), at least 1) of its cgroup and every ancestor: v2
// "cpu.max", or v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us" under /sys/fs/cgroup;
// 1 when the system cannot tell. Never hardware_concurrency().
[[nodiscard]] size_t available_processors();

// The cgroup CPU limit for a /proc/self/cgroup text with the hierarchy mounted at
// `cgroup_root` (normally "/sys/fs/cgroup"); nullopt when no quota is set. Exposed for
// tests.
[[nodiscard]] std::optional<size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                                     const std::string& cgroup_root);

// Waits until `fd` is ready for `events` (or has hung up, or failed), as long
// as it takes. False when poll itself fails.
bool await_ready(int fd, short events);

// Reads the descriptor to its end. EINTR is retried, and EAGAIN waited out (a
// descriptor whose O_NONBLOCK a caller set, on a description it shares); a
// closed descriptor (EBADF) reads as empty text; any other failure is
// returned.
[[nodiscard]] Result<std::string, OsError> read_fd_to_end(int fd);

// Writes all bytes, retrying EINTR and short writes and waiting out EAGAIN.
// A closed pipe is EPIPE
// (SIGPIPE is ignored by the program); a write that writes nothing is EIO
// with `wrote_nothing`.
[[nodiscard]] Result<void, OsError> write_all_fd(int fd, std::string_view bytes);

// A whole file's bytes for reading: mapped when it is a regular file, read
// into memory otherwise. A pass that walks them forward reports its progress
// to `passed`: the mapped pages behind it leave this process (the page cache
// keeps them, and a later read maps them again), so a matrix's text, several
// times the size of its weights, is never resident whole.
class FileBytes {
 public:
    [[nodiscard]] static Result<FileBytes, OsError> open(const std::filesystem::path& path);
    // The same for an open descriptor, which it closes. A regular file is
    // read from its start without moving the descriptor's offset; anything
    // else (a pipe) from where it stands.
    [[nodiscard]] static Result<FileBytes, OsError> from_fd(int fd);
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    [[nodiscard]] std::string_view view() const {
        return map_ != nullptr ? std::string_view(map_, size_) : std::string_view(text_);
    }
    // The bytes before `offset` are not needed again soon. A hint only: they
    // stay readable.
    void passed(size_t offset) const noexcept;
    // `passed` as a callable for the parsers.
    [[nodiscard]] std::function<void(size_t)> progress() const {
        return [this](size_t offset) { passed(offset); };
    }

    FileBytes() = default;  // no bytes

 private:
    const char* map_ = nullptr;
    size_t size_ = 0;
    mutable size_t released_ = 0;  // bytes before it are dropped
    std::string text_;
};

}  // namespace quelmar
