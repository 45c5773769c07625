#include "util/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/process_cleanup.h"

namespace quelmar {

namespace {

constexpr int kNoFollowRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

OsError os_error(int code) { return OsError{code}; }

// The open directory `fd` when it is private to `owner`.
Result<PrivateDirectory, OsError> checked_private(UniqueFd fd, uid_t owner) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return make_unexpected(os_error(errno));
    if (!S_ISDIR(info.st_mode)) return make_unexpected(os_error(ENOTDIR));
    if (info.st_uid != owner || (info.st_mode & 077) != 0) return make_unexpected(os_error(EACCES));
    return PrivateDirectory{std::move(fd), FileId{info.st_dev, info.st_ino}};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileId file_id_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {};
    return FileId{info.st_dev, info.st_ino};
}

UniqueFd open_directory(const std::filesystem::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd open_parent_directory(const std::filesystem::path& path) {
    return open_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool is_descriptor_path(const std::filesystem::path& path) {
    // Only the form descriptor_path makes: /dev/fd may be missing or point
    // elsewhere in a container.
    constexpr std::string_view kPrefix = "/proc/self/fd/";
    const std::string& text = path.native();
    if (!text.starts_with(kPrefix)) return false;
    const size_t end = std::min(text.find_first_not_of("0123456789", kPrefix.size()), text.size());
    return end > kPrefix.size() && (end == text.size() || text[end] == '/');
}

std::vector<std::string> entry_names_at(int dir_fd) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor it is given and reads from its position:
    // a copy would share that position, so a second listing would find the
    // end. An open of its own starts at the beginning.
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

namespace {

std::atomic<DirectoryMadeHook> g_directory_made_hook{nullptr};

}  // namespace

void set_directory_made_hook(DirectoryMadeHook hook) { g_directory_made_hook.store(hook); }

namespace {

// Open failures that what stands under the name can cause: something put in
// place of what we made. Any other (EMFILE, ENFILE, ENOMEM...) is this
// process's own.
bool explained_by_a_swap(int err) {
    switch (err) {
        case ENOENT:
        case ELOOP:
        case ENOTDIR:
        case EACCES:
        case EPERM:
            return true;
        default:
            return false;
    }
}

}  // namespace

Result<PrivateDirectory, OsError> make_private_directory_at(int dir_fd, const std::string& name) {
    if (::mkdirat(dir_fd, name.c_str(), 0700) != 0) return make_unexpected(os_error(errno));
    // Without the sticky bit another user may rename what we made away and put
    // something else there at any time: what the name stands for right after
    // the making is what we made, unless it already is not a directory of ours.
    struct stat made {};
    if (::fstatat(dir_fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(made.st_mode) || made.st_uid != ::geteuid()) {
        return make_unexpected(os_error(EEXIST));
    }
    const FileId id{made.st_dev, made.st_ino};
    if (const DirectoryMadeHook hook = g_directory_made_hook.load()) hook(dir_fd, name.c_str());
    auto opened = open_private_directory_at(dir_fd, name, ::geteuid());
    if (!opened.has_value()) {
        const int err = opened.error().code;
        if (explained_by_a_swap(err)) return make_unexpected(os_error(EEXIST));
        // Ours, made but not opened: it goes again, and the real error is told.
        (void)remove_if_same_at(dir_fd, name, id, true);
        return make_unexpected(os_error(err));
    }
    if (opened->id != id) return make_unexpected(os_error(EEXIST));
    return opened;
}

Result<PrivateDirectory, OsError> make_private_directory(const std::filesystem::path& path) {
    return make_private_directory_at(AT_FDCWD, path.string());
}

Result<PrivateDirectory, OsError> open_private_directory_at(int dir_fd, const std::string& name,
                                                            uid_t owner) {
    UniqueFd fd(::openat(dir_fd, name.c_str(), kNoFollowRead | O_DIRECTORY));
    if (!fd.valid()) return make_unexpected(os_error(errno));
    return checked_private(std::move(fd), owner);
}

Result<PrivateDirectory, OsError> open_private_directory(const std::filesystem::path& path,
                                                         uid_t owner) {
    if (is_descriptor_path(path)) {
        // The final link is the held directory itself: it is to be followed.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid()) return make_unexpected(os_error(errno));
        return checked_private(std::move(fd), owner);
    }
    return open_private_directory_at(AT_FDCWD, path.string(), owner);
}

Result<PrivateDirectory, OsError> open_private_directory(const std::filesystem::path& path) {
    return open_private_directory(path, ::geteuid());
}

bool is_private_directory(int fd) {
    struct stat info {};
    return fd >= 0 && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

Result<UniqueFd, OsError> open_owned_file_at(int dir_fd, const std::string& name, uid_t owner) {
    UniqueFd fd(::openat(dir_fd, name.c_str(), kNoFollowRead));
    if (!fd.valid()) return make_unexpected(os_error(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return make_unexpected(os_error(errno));
    if (!S_ISREG(info.st_mode)) return make_unexpected(os_error(EINVAL));
    if (info.st_uid != owner) return make_unexpected(os_error(EACCES));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<UniqueFd, OsError> open_owned_file_at(int dir_fd, const std::string& name) {
    return open_owned_file_at(dir_fd, name, ::geteuid());
}

bool in_temp_directory(const std::filesystem::path& path) {
    if (is_descriptor_path(path)) return false;
    // Both absolute: a relative TMPDIR ("." above all) must not read as a
    // directory that nothing lies in.
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::absolute(temp_directory(), error).lexically_normal();
    if (error) return true;
    const std::filesystem::path normal = std::filesystem::absolute(path, error).lexically_normal();
    if (error) return true;
    auto b = base.begin();
    auto p = normal.begin();
    for (; b != base.end(); ++b, ++p) {
        // A trailing separator of TMPDIR reads as an empty last component.
        if (b->empty() && std::next(b) == base.end()) break;
        if (p == normal.end() || *p != *b) return false;
    }
    return p != normal.end();
}

Result<UniqueFd, OsError> open_input_file(const std::filesystem::path& path) {
    if (in_temp_directory(path)) return open_owned_file_at(AT_FDCWD, path.string());
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return make_unexpected(os_error(errno));
    return fd;
}

Result<FileBytes, OsError> read_input_file(const std::filesystem::path& path) {
    TRY_ASSIGN(UniqueFd fd, open_input_file(path));
    return FileBytes::from_fd(fd.release());
}

Result<UniqueFd, OsError> create_exclusive_at(int dir_fd, const std::string& name) {
    UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return make_unexpected(os_error(errno));
    return fd;
}

int close_written(UniqueFd fd) {
    if (::close(fd.release()) != 0 && errno != EINTR) return errno;
    return 0;
}

Result<FileId, OsError> create_file_at(int dir_fd, const std::string& name,
                                       const FileWriter& write) {
    auto created = [&] {
        const NameHold hold;
        return create_exclusive_at(dir_fd, name);
    }();
    TRY_ASSIGN(UniqueFd fd, std::move(created));
    const FileId id = file_id_of(fd.get());
    Result<void, OsError> written = write(fd.get());
    if (const int err = close_written(std::move(fd)); err != 0 && written.has_value()) {
        written = make_unexpected(os_error(err));
    }
    if (!written.has_value()) {
        (void)remove_if_same_at(dir_fd, name, id, false);
        return make_unexpected(written.error());
    }
    return id;
}

namespace {

std::atomic<uint64_t> g_publish_counter{0};

}  // namespace

Result<FileId, OsError> publish_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                                        Publish how) {
    const std::string temp = name + ".tmp-" + std::to_string(static_cast<long long>(::getpid())) +
                             "-" + std::to_string(g_publish_counter.fetch_add(1));
    TRY_ASSIGN(const FileId id,
               create_file_at(dir_fd, temp, [&](int fd) { return write_all_fd(fd, bytes); }));
    int err = 0;
    {
        const NameHold hold;
        if (how == Publish::Replace) {
            if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0) return id;
            err = errno;
        } else if (::linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0) != 0) {
            err = errno;
        }
    }
    (void)remove_if_same_at(dir_fd, temp, id, false);
    if (err != 0) return make_unexpected(os_error(err));
    return id;
}

Result<void, OsError> copy_fd(int from, int to) {
    std::vector<char> buffer(size_t{1} << 20);
    // pread: `from` may be shared with other readers (threads, inherited
    // copies), whose offset must neither matter nor move.
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return make_unexpected(OsError{errno, true});
        }
        if (got == 0) return {};
        offset += got;
        TRY(write_all_fd(to, std::string_view(buffer.data(), static_cast<size_t>(got))));
    }
}

bool remove_if_same_at(int dir_fd, const std::string& name, FileId id, bool directory) noexcept {
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // The owner too: an inode number freed by another user's removal of ours
    // may come back with a file of theirs.
    if (FileId{info.st_dev, info.st_ino} != id || info.st_uid != ::geteuid() ||
        S_ISDIR(info.st_mode) != directory) {
        return false;
    }
    return ::unlinkat(dir_fd, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
}

void remove_entries_at(int dir_fd) noexcept {
    // Nothing allocated (the clean-up before an abort runs this when memory
    // may have run out): names are read into a buffer on the stack, through an
    // open of its own so that `dir_fd`'s position stays. Unlinking while
    // reading may skip entries, so the listing starts over until a pass
    // removes nothing; a bounded number of times, as a thread of ours may
    // still be adding files.
    const UniqueFd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // At the descriptor limit (other threads may hold what this one freed)
    // what is to be removed is still listed: through `dir_fd` itself, whose
    // position nothing else uses by then.
    if (!own.valid() && errno != EMFILE && errno != ENFILE) return;
    const int listing = own.valid() ? own.get() : dir_fd;
    alignas(dirent64) char buffer[4096];
    for (int pass = 0; pass < 8; ++pass) {
        if (::lseek(listing, 0, SEEK_SET) != 0) return;
        bool removed = false;
        ssize_t got = 0;
        while ((got = ::getdents64(listing, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                    continue;
                if (::unlinkat(dir_fd, entry->d_name, 0) == 0) removed = true;
            }
        }
        if (!removed) return;
    }
}

}  // namespace quelmar
