#include "util/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quelmar {

namespace {

constexpr int kNoFollowRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The open directory at `path` when it is a directory of `owner` (not a
// link); -1 otherwise.
int open_owned_directory(const std::filesystem::path& path, uid_t owner, struct stat& info) {
    const int fd = ::open(path.c_str(), kNoFollowRead | O_DIRECTORY);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != owner) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Result<void, OsError> make_private_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return make_unexpected(OsError{errno});
    return {};
}

bool is_private_directory(const std::filesystem::path& path, uid_t owner) {
    struct stat info {};
    const int fd = open_owned_directory(path, owner, info);
    if (fd < 0) return false;
    ::close(fd);
    return (info.st_mode & 077) == 0;
}

bool is_private_directory(const std::filesystem::path& path) {
    return is_private_directory(path, ::geteuid());
}

int open_owned_regular_file(const std::string& path, uid_t owner) {
    const int fd = ::open(path.c_str(), kNoFollowRead);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner) {
        ::close(fd);
        return -1;
    }
    // Reads block as usual from here on.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int open_owned_regular_file(const std::string& path) {
    return open_owned_regular_file(path, ::geteuid());
}

namespace {

// The names in the open directory `fd`, but "." and "..".
std::vector<std::string> entry_names(int fd) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor it is given: a copy, kept for unlinkat.
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return names;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Unlinks every entry (`all`) or only `names` inside the directory of ours
// at `path`, then removes it.
void remove_in_owned_directory(const std::filesystem::path& path,
                               std::span<const std::string_view> names, bool all) noexcept {
    struct stat info {};
    const int fd = open_owned_directory(path, ::geteuid(), info);
    if (fd < 0) return;
    if (all) {
        // Collected first: unlinking while reading may skip entries.
        for (const std::string& name : entry_names(fd)) (void)::unlinkat(fd, name.c_str(), 0);
    } else {
        for (std::string_view name : names) (void)::unlinkat(fd, std::string(name).c_str(), 0);
    }
    ::close(fd);
    // Other users cannot rename a directory of ours in a sticky directory, and
    // rmdir never follows a final link.
    (void)::rmdir(path.c_str());
}

}  // namespace

void remove_owned_directory(const std::filesystem::path& path) noexcept {
    remove_in_owned_directory(path, {}, true);
}

void remove_owned_directory(const std::filesystem::path& path,
                            std::span<const std::string_view> names) noexcept {
    remove_in_owned_directory(path, names, false);
}

}  // namespace quelmar
