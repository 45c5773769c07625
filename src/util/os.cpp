/*
 * Wraps the Linux calls the program needs: error texts, the temporary directory, random seeds, the
 * executable's path, process naming, processor counting, and whole-descriptor reads and writes.
 * available_processors combines the affinity mask with CPU quotas, found by parsing
 * /proc/self/cgroup and walking the v1 and v2 cgroup trees from the process's group up to the
 * root. FileBytes holds a file's bytes either as a private read-only mapping or as a string read
 * by pread or read, and it closes the descriptor it is given. read_fd_to_end and write_all_fd
 * retry on EINTR and wait with poll on a non-blocking descriptor.
 */
#include "util/os.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "util/numbers.h"
#include "util/rng.h"
#include "util/text.h"

namespace quelmar {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not live in buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    // A null text falls back to "Unknown error". The result is made valid UTF-8 and ends with the
    // code, e.g. "No such file or directory (os error 2)".
    std::string out = to_valid_utf8(text != nullptr ? std::string_view(text) : "Unknown error");
    out.append(" (os error ");
    out.append(std::to_string(code));
    out.push_back(')');
    return out;
}

std::filesystem::path temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; the value itself is not checked here.
    if (dir != nullptr && dir[0] != '\0') return std::filesystem::path(dir);
    return std::filesystem::path("/tmp");
}

Result<std::filesystem::path, std::string> safe_temp_directory() {
    std::filesystem::path dir = temp_directory();
    // A path that has_control_character flags is refused before any caller can build paths on it.
    if (has_control_character(dir.native())) {
        return make_unexpected(
            std::string("the temporary directory path contains a control character"));
    }
    return dir;
}

uint64_t os_random_u64() {
    uint64_t value = 0;
    // GRND_NONBLOCK makes the call fail rather than wait while the kernel pool is not yet ready. A
    // short or failed result falls through to the fallback.
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
        return value;
    }
    // The fallback mixes the steady clock count with the process id shifted into the high half and
    // passes the result through splitmix64; nothing here is drawn from the kernel.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return splitmix64(static_cast<uint64_t>(now) ^ (static_cast<uint64_t>(::getpid()) << 32));
}

namespace {

Result<std::filesystem::path, OsError> read_executable_link() {
    std::vector<char> buf(256);
    while (true) {
        // readlink adds no NUL and reports only the bytes that fit, so a result filling the whole
        // buffer may be cut short. The buffer grows 256, 512, 1024 and so on until the result is
        // strictly smaller.
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return make_unexpected(OsError{errno});
        if (static_cast<size_t>(n) < buf.size()) {
            return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n)));
        }
        buf.resize(buf.size() * 2);  // possibly truncated: retry larger
    }
}

}  // namespace

Result<std::filesystem::path, OsError> current_executable_path() {
    // The first answer stays: once the file is replaced or removed the link
    // reads "... (deleted)", while the program running is still the same.
    static const Result<std::filesystem::path, OsError> first = read_executable_link();
    return first;
}

bool is_current_executable(const std::filesystem::path& path) {
    const auto self = current_executable_path();
    // Paths are compared as std::filesystem::path values without resolving links; a failed lookup
    // gives false.
    return self.has_value() && *self == path;
}

namespace {

size_t affinity_count() {
    // Sized with CPU_ALLOC so that machines with more than 1024 CPUs are counted.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<size_t>(count) : 0;
        }
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return 0;  // EINVAL: mask too small, try a larger one
    }
    return 0;
}

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The whole content is read into one string in binary mode. Here it serves only the small
    // kernel files: the cgroup limit files and /proc/self/cgroup.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// The process's cgroup paths from /proc/self/cgroup ("0::/a/b" for v2,
// "4:cpu,cpuacct:/a/b" for v1), without the leading "/".
struct CgroupPaths {
    std::optional<std::string> v2;
    std::optional<std::string> v1_cpu;  // path in the v1 cpu hierarchy
    std::string v1_controllers;         // its mount name, e.g. "cpu,cpuacct"
};

// Each line is split at its first two colons into hierarchy id, controller list and path. A line
// with id "0" and no controllers is the v2 entry. Any other line whose comma-separated list
// contains exactly "cpu" becomes the v1 entry: "4:cpu,cpuacct:/a/b" records path "a/b" and
// controllers "cpu,cpuacct", while "cpuacct" alone does not match. Lines with fewer than two
// colons are ignored, and a later match replaces an earlier one.
CgroupPaths cgroup_paths(std::string_view proc_self_cgroup) {
    CgroupPaths paths;
    const std::string_view text = proc_self_cgroup;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        // pos moves past the newline. A final line without one ends the loop, because pos then
        // exceeds the size.
        pos = end + 1;
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string_view path = line.substr(second + 1);
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            paths.v2 = std::string(path);
            continue;
        }
        size_t start = 0;
        // The <= lets the item after the final comma be tested as well; an empty list is tested
        // once, as an empty name.
        while (start <= controllers.size()) {
            size_t comma = controllers.find(',', start);
            if (comma == std::string_view::npos) comma = controllers.size();
            if (controllers.substr(start, comma - start) == "cpu") {
                paths.v1_cpu = std::string(path);
                paths.v1_controllers = std::string(controllers);
            }
            start = comma + 1;
        }
    }
    return paths;
}

std::optional<uint64_t> read_u64_file(const std::string& file) {
    const auto text = read_small_file(file);
    if (!text) return std::nullopt;
    return parse_u64(trim(*text));
}

size_t quota_limit(uint64_t quota, uint64_t period) {
    // The limit counts whole CPUs, rounded down but never below one. Quota 250000 over period
    // 100000 gives 2, and 50000 over 100000 gives 1 rather than 0.
    const uint64_t limit = quota / period;
    return static_cast<size_t>(limit == 0 ? 1 : limit);
}

// v2: floor(quota / period) of one cpu.max file; nullopt for "max" or no file.
std::optional<size_t> cpu_max_limit(const std::string& dir) {
    const auto text = read_small_file(dir + "cpu.max");
    if (!text) return std::nullopt;
    const std::vector<std::string_view> fields = split_whitespace(*text);
    // cpu.max holds "quota period", and a quota of "max" means no limit. A missing period or an
    // unparsable number is also treated as no limit.
    if (fields.size() < 2 || fields[0] == "max") return std::nullopt;
    const auto quota = parse_u64(fields[0]);
    const auto period = parse_u64(fields[1]);
    // A zero period would make quota_limit divide by zero, so it counts as no limit.
    if (!quota || !period || *period == 0) return std::nullopt;
    return quota_limit(*quota, *period);
}

// v1: cpu.cfs_quota_us (-1 when unlimited, which parse_u64 rejects) over cpu.cfs_period_us.
std::optional<size_t> cfs_limit(const std::string& dir) {
    // The unlimited -1 and any unreadable file both give nullopt through parse_u64, so that level
    // sets no limit.
    const auto quota = read_u64_file(dir + "cpu.cfs_quota_us");
    const auto period = read_u64_file(dir + "cpu.cfs_period_us");
    if (!quota || !period || *period == 0) return std::nullopt;
    return quota_limit(*quota, *period);
}

// The smallest limit of the cgroup at `path` under `root` and of its ancestors.
template <class Limit>
std::optional<size_t> smallest_limit(const std::string& root, std::string path, Limit limit_of) {
    std::optional<size_t> best;
    while (true) {
        // Directories carry a trailing slash so the limit readers can append file names. For path
        // "a/b" under "/sys/fs/cgroup/", the checks run on "/sys/fs/cgroup/a/b/", then
        // "/sys/fs/cgroup/a/", then the root itself.
        const auto limit = limit_of(root + (path.empty() ? std::string() : path + "/"));
        // A level without a limit leaves best unchanged, so the tightest limit anywhere up the
        // chain wins.
        if (limit && (!best || *limit < *best)) best = limit;
        if (path.empty()) break;
        const size_t slash = path.rfind('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    return best;
}

}  // namespace

std::optional<size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                       const std::string& cgroup_root) {
    const CgroupPaths paths = cgroup_paths(proc_self_cgroup);
    std::optional<size_t> best;
    // The v2 tree is read at the root itself. The v1 cpu tree is read under a directory named by
    // its controller list, e.g. "/sys/fs/cgroup/cpu,cpuacct/". When both are present the smaller
    // limit is kept.
    if (paths.v2) best = smallest_limit(cgroup_root + "/", *paths.v2, cpu_max_limit);
    if (paths.v1_cpu) {
        const auto v1 = smallest_limit(cgroup_root + "/" + paths.v1_controllers + "/",
                                       *paths.v1_cpu, cfs_limit);
        if (v1 && (!best || *v1 < *best)) best = v1;
    }
    return best;
}

void name_this_process(std::string_view program) {
    const size_t slash = program.rfind('/');
    // Only the part after the last slash names the process; an empty result leaves the name
    // unchanged.
    if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
    if (program.empty()) return;
    // The kernel keeps 15 bytes and a NUL.
    const std::string name(program.substr(0, 15));
    (void)::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

size_t available_processors() {
    // The affinity count is lowered by any cgroup quota and never drops below one: 8 allowed CPUs
    // under a quota of 2.5 CPUs give 2.
    size_t count = affinity_count();
    if (count == 0) return 1;
    const auto cgroup = read_small_file("/proc/self/cgroup");
    // Without a readable /proc/self/cgroup, no quota applies.
    const auto quota = cgroup ? cgroup_cpu_limit(*cgroup, "/sys/fs/cgroup") : std::nullopt;
    if (quota && *quota < count) count = *quota;
    return count == 0 ? 1 : count;
}

namespace {

// Reads are taken this much at a time, into the text itself: no buffer on
// the stack, which a small RLIMIT_STACK may not have room for.
constexpr size_t kReadChunk = 65536;

}  // namespace

bool await_ready(int fd, short events) {
    for (;;) {
        // A timeout of -1 waits without limit. EINTR restarts the wait, and any other poll error
        // returns false.
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, -1);
        if (ready > 0) return true;  // readiness, hang-up or error: the I/O call tells
        if (ready < 0 && errno != EINTR) return false;
    }
}

Result<std::string, OsError> read_fd_to_end(int fd) {
    std::string out;
    for (;;) {
        const size_t had = out.size();
        // The string grows by one chunk, read fills the new space, and the resize trims it back to
        // the bytes actually read. A short or failed read therefore leaves no unfilled bytes in
        // the text.
        out.resize(had + kReadChunk);
        const ssize_t n = ::read(fd, out.data() + had, kReadChunk);
        // errno is taken right after read, before any other call can change it, and it is
        // consulted only when n is negative.
        const int code = errno;
        out.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) continue;
        // End of file returns the text gathered so far. A descriptor that is not open (EBADF)
        // before anything was read also yields an empty text rather than an error.
        if (n == 0 || (code == EBADF && out.empty())) return out;
        if (code == EINTR) continue;
        // A descriptor the caller made non-blocking (the flag is shared with it).
        if ((code == EAGAIN || code == EWOULDBLOCK) && await_ready(fd, POLLIN)) continue;
        return make_unexpected(OsError{code});
    }
}

Result<FileBytes, OsError> FileBytes::open(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec; from_fd then owns it and
    // closes it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_unexpected(OsError{errno});
    return from_fd(fd);
}

namespace {

// A regular file's whole text from its start, by pread: the descriptor may be
// shared (a worker's inherited problem), and its offset must not move.
Result<std::string, OsError> pread_whole(int fd) {
    std::string out;
    for (;;) {
        const size_t had = out.size();
        out.resize(had + kReadChunk);
        // Each chunk is read at the offset equal to the bytes gathered so far, never through the
        // descriptor's own position.
        const ssize_t n = ::pread(fd, out.data() + had, kReadChunk, static_cast<off_t>(had));
        const int code = errno;
        out.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) continue;
        if (n == 0) return out;
        // EINTR retries at the same offset; any other error ends the read.
        if (code != EINTR) return make_unexpected(OsError{code});
    }
}

}  // namespace

Result<FileBytes, OsError> FileBytes::from_fd(int fd) {
    FileBytes bytes;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Only non-empty regular files are mapped. An empty file, a pipe or a failed mmap falls back
    // to reading into text_.
    if (regular && st.st_size > 0) {
        void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            ::close(fd);
            bytes.map_ = static_cast<const char*>(map);
            bytes.size_ = static_cast<size_t>(st.st_size);
            return bytes;
        }
    }
    // Regular files are read by pread from offset 0, which leaves a shared descriptor's offset
    // untouched. Other descriptors are read from their current position to the end.
    auto text = regular ? pread_whole(fd) : read_fd_to_end(fd);
    ::close(fd);
    // The descriptor has already been closed on both outcomes when the error is returned.
    if (!text.has_value()) return make_unexpected(OsError{text.error().code, true});
    bytes.text_ = std::move(text).value();
    return bytes;
}

// The source is left with no mapping and size 0, so its destructor cannot unmap the pages now
// owned here.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      released_(std::exchange(other.released_, 0)),
      text_(std::move(other.text_)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        // The mapping held before is unmapped first. Self-assignment is skipped so that a mapping
        // still in use is not released.
        if (map_ != nullptr) ::munmap(const_cast<char*>(map_), size_);
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
        released_ = std::exchange(other.released_, 0);
        text_ = std::move(other.text_);
    }
    return *this;
}

FileBytes::~FileBytes() {
    if (map_ != nullptr) ::munmap(const_cast<char*>(map_), size_);
}

void FileBytes::passed(size_t offset) const noexcept {
    if (map_ == nullptr) return;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // The offset is rounded down to a whole page, so only pages lying fully before it are dropped:
    // with 4096-byte pages, offset 10000 gives 8192. A text read into a string is left alone.
    const size_t end = std::min(offset, size_) / page * page;
    if (end < released_) released_ = 0;  // a new pass from the start
    // A private read-only mapping is never written: dropped pages read back
    // from the file.
    if (end > released_) {
        ::madvise(const_cast<char*>(map_ + released_), end - released_, MADV_DONTNEED);
        released_ = end;
    }
}

Result<void, OsError> write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes, so the rest are retried until none remain.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        // A write of zero bytes while bytes remain is reported as EIO.
        if (n == 0) return make_unexpected(OsError{EIO, false, true});
        const int code = errno;
        if (code == EINTR) continue;
        // A full non-blocking descriptor waits for POLLOUT and tries again. If poll fails, the
        // write's own error is returned.
        if ((code == EAGAIN || code == EWOULDBLOCK) && await_ready(fd, POLLOUT)) continue;
        return make_unexpected(OsError{code});
    }
    return {};
}

}  // namespace quelmar
