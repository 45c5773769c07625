// Files and directories in a temporary directory that other users share (a
// sticky, world-writable /tmp). Another user can plant anything under a name
// we are about to use: a link to our own files, a FIFO that blocks an open, a
// well-formed file with hostile contents. So a name is trusted only as far as
// what stands there is checked to be ours:
// - a private directory is one this user created with mode 0700: no other
//   user can add, remove or rename anything inside it, so its contents are
//   ours. It is checked on every use (a directory, not a link, owned by the
//   effective user, no access for group or others);
// - a single file is opened without following a link and without blocking,
//   and accepted only when fstat shows a regular file of the effective user;
// - removal never goes through a link: a directory is opened with
//   O_NOFOLLOW, its owner checked, and its entries removed with unlinkat.
// Anything else is treated as absent and left alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/os.h"
#include "util/result.h"

namespace quelmar {

// Creates `path` as a directory with mode 0700; fails (EEXIST among others)
// when anything stands there already, a link included.
[[nodiscard]] Result<void, OsError> make_private_directory(const std::filesystem::path& path);

// Whether `path` is a directory, not reached through a final link, owned by
// `owner` and closed to group and others (mode 0700 or narrower).
[[nodiscard]] bool is_private_directory(const std::filesystem::path& path, uid_t owner);
[[nodiscard]] bool is_private_directory(const std::filesystem::path& path);

// A read-only descriptor (close-on-exec) of the regular file at `path` owned
// by `owner`, opened without following a final link and without blocking on
// a FIFO or device; -1 for anything else, which the caller takes as absent.
[[nodiscard]] int open_owned_regular_file(const std::string& path, uid_t owner);
[[nodiscard]] int open_owned_regular_file(const std::string& path);

// Removes every entry of the directory at `path`, then the directory, when it
// is a directory of the effective user reached without a link; anything else
// is left as it is. Entries are unlinked by name inside the opened directory,
// so a link among them is removed itself, never followed. Errors are ignored.
void remove_owned_directory(const std::filesystem::path& path) noexcept;

// The same for a directory whose entries are known: only `names` are
// unlinked, then the directory (which stays when anything else is in it).
void remove_owned_directory(const std::filesystem::path& path,
                            std::span<const std::string_view> names) noexcept;

}  // namespace quelmar
