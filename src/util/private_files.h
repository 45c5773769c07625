// Files and directories in a temporary directory that other users share, with
// or without the sticky bit. Another user can plant anything under a name we
// are about to use (a link to our own files, a FIFO that blocks an open, a
// well-formed file with hostile contents) and, without the sticky bit, rename
// or delete what we made and put something else in its place. So:
// - everything is created exclusively (files 0600, directories 0700) and then
//   used through its descriptor: a directory is opened once, checked, and
//   what is made in it is made with openat;
// - a private directory is one of the effective user, not a link, closed to
//   group and others: no other user can add, remove or rename anything inside
//   it, so its contents are ours;
// - a file is read only when it is a regular file of the effective user,
//   opened without following a link and without blocking;
// - a name is removed only while it still names what we made (same device
//   and inode, checked from an open directory), and never through a link.
// Anything else is treated as absent and left alone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/os.h"
#include "util/result.h"

namespace quelmar {

// A descriptor owned alone: closed on destruction.
class UniqueFd {
 public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept;

 private:
    int fd_ = -1;
};

// What a name stood for when we made or checked it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

[[nodiscard]] FileId file_id_of(int fd);

// The directory at `path` opened for *at calls, links followed (the
// temporary directory itself is the user's choice); invalid on failure.
[[nodiscard]] UniqueFd open_directory(const std::filesystem::path& path);
// The same for the directory that holds `path` ("." for a bare name).
[[nodiscard]] UniqueFd open_parent_directory(const std::filesystem::path& path);

// "/proc/self/fd/{fd}": a path that reaches what the descriptor holds (the
// kernel resolves it to the open file itself, never by name), for an
// interface that takes a path, in this process or, inherited, in a child.
[[nodiscard]] std::string descriptor_path(int fd);
// Whether `path` is such a path ("/proc/self/fd/N", possibly followed by
// names inside the directory N holds).
[[nodiscard]] bool is_descriptor_path(const std::filesystem::path& path);

// The names in the open directory `dir_fd`, but "." and "..", read through an
// open of its own: `dir_fd`'s position is neither used nor moved.
[[nodiscard]] std::vector<std::string> entry_names_at(int dir_fd);

// The counter of a family of names "{prefix}{k}": k counts up from 0, and once
// a name was found taken it jumps to a random value, so the names that follow
// cannot be planted ahead. Thread-safe.
class NameCounter {
 public:
    uint64_t next(bool after_taken) {
        if (after_taken) value_.store(os_random_u64());
        return value_.fetch_add(1);
    }
    [[nodiscard]] uint64_t peek() const { return value_.load(); }

 private:
    std::atomic<uint64_t> value_{0};
};

// A directory we made or checked, held open.
struct PrivateDirectory {
    UniqueFd fd;
    FileId id;
};

// Creates `path` as a directory with mode 0700 and opens it. Fails with the
// system's error (EEXIST when anything stands there already, a link
// included); what stands under the name once made must still be that private
// directory of ours (same device and inode), else EEXIST too (it was swapped:
// the name is taken, and what stands there is left alone). When the open
// fails for a reason of this process's own (EMFILE, ENFILE, ENOMEM...), the
// directory made is removed again and that error is returned.
[[nodiscard]] Result<PrivateDirectory, OsError> make_private_directory(
    const std::filesystem::path& path);
// The same for `name` in the directory `dir_fd`.
[[nodiscard]] Result<PrivateDirectory, OsError> make_private_directory_at(int dir_fd,
                                                                          const std::string& name);

// For tests: `hook` runs between making a private directory and opening it,
// where another user could swap it. Null: none.
using DirectoryMadeHook = void (*)(int dir_fd, const char* name);
void set_directory_made_hook(DirectoryMadeHook hook);

// Opens the directory at `path` when it is private to `owner`: a directory,
// not reached through a final link (but for a descriptor path, which reaches
// a held directory), owned by `owner`, no access for group or others.
// ENOTDIR, ELOOP or EACCES otherwise.
[[nodiscard]] Result<PrivateDirectory, OsError> open_private_directory(
    const std::filesystem::path& path, uid_t owner);
[[nodiscard]] Result<PrivateDirectory, OsError> open_private_directory(
    const std::filesystem::path& path);
// Whether the open descriptor `fd` is a directory private to the effective
// user (as open_private_directory requires).
[[nodiscard]] bool is_private_directory(int fd);
[[nodiscard]] Result<PrivateDirectory, OsError> open_private_directory_at(int dir_fd,
                                                                          const std::string& name,
                                                                          uid_t owner);

// Opens `name` in the directory `dir_fd` (AT_FDCWD: a path) for reading when it
// is a regular file of `owner`, without following a final link and without
// blocking on a FIFO or device; reads block as usual afterwards. Fails with
// ELOOP for a link, EINVAL for anything but a regular file, EACCES for another
// user's file, or the error of the open.
[[nodiscard]] Result<UniqueFd, OsError> open_owned_file_at(int dir_fd, const std::string& name,
                                                           uid_t owner);
[[nodiscard]] Result<UniqueFd, OsError> open_owned_file_at(int dir_fd, const std::string& name);

// Whether `path` lies in the temporary directory (by the components of both
// made absolute, links not followed): what stands there may be another
// user's. A descriptor path never does.
[[nodiscard]] bool in_temp_directory(const std::filesystem::path& path);

// Opens an input file (a TSPLIB problem, a parameter file) for reading: in the
// temporary directory only a regular file of ours (open_owned_file_at), a
// descriptor path or a file named elsewhere as any readable file.
[[nodiscard]] Result<UniqueFd, OsError> open_input_file(const std::filesystem::path& path);
// Its bytes (FileBytes); a failed read has `reading` set.
[[nodiscard]] Result<FileBytes, OsError> read_input_file(const std::filesystem::path& path);

// Creates `name` in `dir_fd` exclusively for writing (mode 0600, no link
// followed, close-on-exec); EEXIST when anything stands there.
[[nodiscard]] Result<UniqueFd, OsError> create_exclusive_at(int dir_fd, const std::string& name);

// Closes a file written through `fd`: 0, or the error of a failed close (a
// delayed write error). Linux releases the descriptor even on EINTR, which is
// no failure.
[[nodiscard]] int close_written(UniqueFd fd);

// Creates `name` in `dir_fd` exclusively (create_exclusive_at) and
// hands its descriptor to `write`. A failed write or close removes the file
// again. Returns what the name stands for.
using FileWriter = std::function<Result<void, OsError>(int fd)>;
[[nodiscard]] Result<FileId, OsError> create_file_at(int dir_fd, const std::string& name,
                                                     const FileWriter& write);

// How publish_file_at puts a finished file under its name.
enum class Publish {
    Replace,       // renameat: an older file under the name is replaced
    IfNameIsFree,  // linkat: fails with EEXIST when the name is taken
};

// Writes `bytes` under a unique temporary name beside `name` in `dir_fd`,
// then puts it in place whole: a reader never sees a part. Leaves no
// temporary file. Returns what the name stands for.
[[nodiscard]] Result<FileId, OsError> publish_file_at(int dir_fd, const std::string& name,
                                                      std::string_view bytes, Publish how);

// Copies the whole file `from` (from its start, by pread: its offset is
// neither used nor moved) into `to`.
[[nodiscard]] Result<void, OsError> copy_fd(int from, int to);

// Unlinks `name` in `dir_fd` (a directory with AT_REMOVEDIR) only while it is
// still `id`, of the effective user and of that kind (not followed if a link);
// false when something else stands there or the removal fails.
bool remove_if_same_at(int dir_fd, const std::string& name, FileId id, bool directory) noexcept;

// Unlinks every entry of the open directory `dir_fd` (by name: a link among
// them is removed itself, never followed). Allocates nothing.
void remove_entries_at(int dir_fd) noexcept;

}  // namespace quelmar
