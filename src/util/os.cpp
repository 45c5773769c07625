#include "util/os.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "util/numbers.h"
#include "util/text.h"

namespace quelmar {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not live in buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    std::string out = to_valid_utf8(text != nullptr ? std::string_view(text) : "Unknown error");
    out.append(" (os error ");
    out.append(std::to_string(code));
    out.push_back(')');
    return out;
}

std::filesystem::path temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && dir[0] != '\0') return std::filesystem::path(dir);
    return std::filesystem::path("/tmp");
}

Result<std::filesystem::path, OsError> current_executable_path() {
    std::vector<char> buf(256);
    while (true) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return make_unexpected(OsError{errno});
        if (static_cast<size_t>(n) < buf.size()) {
            return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n)));
        }
        buf.resize(buf.size() * 2);  // possibly truncated: retry larger
    }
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
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// The process's cgroup v2 path ("0::/a/b" in /proc/self/cgroup), without the leading "/".
std::optional<std::string> cgroup_v2_path() {
    const auto text = read_small_file("/proc/self/cgroup");
    if (!text) return std::nullopt;
    size_t pos = 0;
    while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        const std::string_view line(text->data() + pos, end - pos);
        if (line.substr(0, 3) == "0::") {
            std::string_view path = line.substr(3);
            while (!path.empty() && path.front() == '/') path.remove_prefix(1);
            return std::string(path);
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// floor(quota / period) of one cpu.max file, at least 1; nullopt for "max" or no file.
std::optional<size_t> cpu_max_limit(const std::string& file) {
    const auto text = read_small_file(file);
    if (!text) return std::nullopt;
    const std::vector<std::string_view> fields = split_whitespace(*text);
    if (fields.size() < 2 || fields[0] == "max") return std::nullopt;
    const auto quota = parse_u64(fields[0]);
    const auto period = parse_u64(fields[1]);
    if (!quota || !period || *period == 0) return std::nullopt;
    const uint64_t limit = *quota / *period;
    return static_cast<size_t>(limit == 0 ? 1 : limit);
}

std::optional<size_t> cgroup_quota() {
    const auto path = cgroup_v2_path();
    if (!path) return std::nullopt;
    std::optional<size_t> best;
    std::string dir = *path;
    while (true) {
        const std::string file =
            "/sys/fs/cgroup/" + (dir.empty() ? std::string() : dir + "/") + "cpu.max";
        const auto limit = cpu_max_limit(file);
        if (limit && (!best || *limit < *best)) best = limit;
        if (dir.empty()) break;
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
    return best;
}

}  // namespace

size_t available_processors() {
    size_t count = affinity_count();
    if (count == 0) return 1;
    const auto quota = cgroup_quota();
    if (quota && *quota < count) count = *quota;
    return count == 0 ? 1 : count;
}

Result<std::string, OsError> read_fd_to_end(int fd) {
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return out;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EBADF && out.empty()) {
            return out;
        } else {
            return make_unexpected(OsError{errno});
        }
    }
}

Result<void, OsError> write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return make_unexpected(OsError{n < 0 ? errno : EIO});
        }
    }
    return {};
}

}  // namespace quelmar
