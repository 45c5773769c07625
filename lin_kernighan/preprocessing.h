// The preprocessing file: a Solver's ascent result (pi, the candidate lists
// with their alpha values, the Dad relation and the build statistics) saved
// for other processes that set up the same problem with the same options, so
// the ascent and the candidate construction run once per problem and options.
//
// A file is used only when everything in it checks out: the magic and version,
// the key (the problem's fingerprint and every parameter the construction
// reads), the payload's length and checksum, and the candidate-set invariants
// of candidates.h. Anything else (a missing, partial, stale, foreign or damaged
// file) reads as absent, and the caller builds afresh. Files are written under
// a unique temporary name beside the target and renamed into place, so a
// reader never sees a partial file under the target name.
//
// A claim marker tells that a process is building a file now, or is setting
// up and will build every file it needs under a prefix: it holds that
// process's id, appears whole (made under a temporary name and linked into
// place, which fails when one exists) and goes once the file is in place or
// the build failed. Processes started by the builder can then wait for the
// file instead of building it too.
//
// Files and markers live in a directory private to this user, which the
// caller opens once and checks (the shim does): every name is reached from
// that descriptor. They are read only when they are regular files of this
// user, opened without following a link or blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lin_kernighan/candidate_sets.h"
#include "lin_kernighan/params.h"
#include "util/private_files.h"

namespace lk {

// Everything build_candidates depends on besides the problem itself.
struct PreprocessingKey {
    uint64_t problem_fingerprint = 0;  // Problem::fingerprint
    int32_t dimension = 0;
    CandidateSetType candidate_set_type = CandidateSetType::Alpha;
    int64_t precision = 0;
    int32_t max_candidates = 0;
    std::optional<int64_t> initial_period;
    int32_t popmusic_solutions = 0;
    uint64_t seed = 0;  // POPMUSIC's randomised tours

    bool operator==(const PreprocessingKey&) const = default;
};

PreprocessingKey preprocessing_key(const Parameters& params, uint64_t problem_fingerprint,
                                   int dimension);

// A 64-bit hash of the bytes (splitmix64 over little-endian words).
uint64_t hash_bytes(std::string_view bytes);

// The file of `key`: `prefix` followed by 16 lower-case hex digits of a hash of
// the key, so files of different options live side by side (an empty prefix
// gives the name in the directory).
std::string preprocessing_path(std::string_view prefix, const PreprocessingKey& key);

enum class PreprocessingRead {
    Absent,   // no file, or unreadable
    Damaged,  // truncated, wrong magic or version, bad checksum or contents
    Foreign,  // intact, but made for another problem or other options
    Valid,
};

struct PreprocessingLoad {
    PreprocessingRead status = PreprocessingRead::Absent;
    std::optional<CandidateBuild> build;  // set only when Valid
};

// Reads the file `name` in the directory `dir_fd` for `key`. Never throws on
// a bad file.
PreprocessingLoad read_preprocessing(int dir_fd, const std::string& name,
                                     const PreprocessingKey& key);

// Writes `build` for `key` as `name` in `dir_fd` through a unique temporary
// file beside it. Returns false (and leaves no temporary file) on failure.
bool write_preprocessing(int dir_fd, const std::string& name, const PreprocessingKey& key,
                         const CandidateBuild& build);

// The claim marker of `name`, a file's name or a prefix: `name` + ".claim".
std::string preprocessing_claim_path(std::string_view name);

// The process id held by the claim marker of `name` in `dir_fd`; none when
// there is no marker or it holds no id.
std::optional<int64_t> preprocessing_claim_owner(int dir_fd, const std::string& name);

// The claim of this process on `name` in `dir_fd`, held from construction to
// release() or destruction. Nothing is held when a marker exists already or
// cannot be made: the build goes ahead unannounced.
class PreprocessingClaim {
 public:
    PreprocessingClaim(int dir_fd, const std::string& name);
    PreprocessingClaim(const PreprocessingClaim&) = delete;
    PreprocessingClaim& operator=(const PreprocessingClaim&) = delete;
    ~PreprocessingClaim();

    bool held() const { return held_; }
    // Removes the marker when held; a second call does nothing.
    void release() noexcept;

 private:
    quelmar::UniqueFd directory_;  // a copy of the caller's, for the release
    std::string marker_;
    quelmar::FileId id_;  // the marker we made
    bool held_ = false;
};

// The bytes of a file, exposed for tests that damage them on purpose.
std::string encode_preprocessing(const PreprocessingKey& key, const CandidateBuild& build);
std::optional<CandidateBuild> decode_preprocessing(std::string_view bytes,
                                                   const PreprocessingKey& key,
                                                   PreprocessingRead* status = nullptr);

}  // namespace lk
