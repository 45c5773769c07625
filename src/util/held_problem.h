// What a solve reads, held from its making to the end of its last worker: the
// problem file and, when it could be made, the private directory beside it
// where the solve's processes share their LKH preprocessing.
//
// Both are open descriptors, and everything of the solve reaches them through
// those: its own reading of the problem, its LKH set-up, and every worker,
// which inherits them. No name is looked up again, so another user who swaps
// a name in a shared temporary directory changes nothing that is read. The
// names the two were made under serve only to remove them, once, and only
// while they still stand for what was made (the clean-up registry's rule).
#pragma once

#include <filesystem>
#include <memory>

#include "util/os.h"
#include "util/private_files.h"
#include "util/result.h"

namespace quelmar {

class HeldProblem {
 public:
    // Takes over a problem file open for reading and its companion directory
    // (invalid: none). `name`, when not empty, is the name both were
    // registered under for the clean-up (the companion as belonging to it).
    HeldProblem(UniqueFd file, UniqueFd companion, std::filesystem::path name);
    HeldProblem(const HeldProblem&) = delete;
    HeldProblem& operator=(const HeldProblem&) = delete;
    ~HeldProblem() { close_and_remove(); }

    // The problem file, open for reading; -1 once released. Shared: read it
    // with pread or map it, never through its offset.
    [[nodiscard]] int file() const { return file_.get(); }
    // The companion directory; -1 when there is none.
    [[nodiscard]] int companion() const { return companion_.get(); }
    // The name the file was made under; empty when it has none or once
    // removed.
    [[nodiscard]] const std::filesystem::path& name() const { return name_; }
    // The companion's name ("{stem}.lkc" beside the file); empty when there
    // is none or once removed.
    [[nodiscard]] std::filesystem::path companion_name() const;

    // The whole problem text (mapped), read from the held file.
    [[nodiscard]] Result<FileBytes, OsError> bytes() const;

    // Removes the names now, the companion's with everything in it; the
    // descriptors stay usable. Later calls do nothing.
    void remove_names() noexcept;

    // Closes both descriptors, then removes the names: closed first, so that
    // a process at its descriptor limit can still open what the removal
    // needs. Later calls do nothing.
    void close_and_remove() noexcept;

 private:
    UniqueFd file_;
    UniqueFd companion_;
    std::filesystem::path name_;  // empty once removed
};

}  // namespace quelmar
