/*
 * Serialises a CandidateBuild with the key it was made for into a checked little-endian byte
 * string, and reads it back only after every field and invariant checks out. It also manages the
 * claim marker that announces a build in progress. Writer and Reader do the byte encoding;
 * write_key and read_key share the key's field order, and encode_preprocessing and
 * decode_preprocessing extend that order to the whole file, so a change to one side must be
 * mirrored in the other and in kVersion. hash_bytes serves both as the file checksum and, over the
 * key bytes alone, as the file name in preprocessing_path. read_preprocessing and
 * write_preprocessing reach files through a directory descriptor, and PreprocessingClaim publishes
 * and removes the marker.
 */
#include "lin_kernighan/preprocessing.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "util/numbers.h"
#include "util/os.h"
#include "util/private_files.h"
#include "util/rng.h"

namespace lk {
namespace {

// File layout, all integers little-endian:
//   magic "QLKPREP\0", u32 version,
//   key: u64 fingerprint, i32 dimension, u32 type, i64 precision,
//        i32 max_candidates, u8 has_initial_period, i64 initial_period,
//        i32 popmusic_solutions, u64 seed,
//   stats: f64 ascent_seconds, f64 candidate_seconds, i64 ascent_iterations,
//          i64 lower_bound_scaled, f64 lower_bound, i64 ascent_graph_edges,
//          u8 one_tree_is_tour,
//   pi: n x i64, dad: n x i32,
//   lists: per node u32 count, then count x (i32 to, i64 alpha),
//   u64 checksum of every byte before it.
constexpr std::string_view kMagic{"QLKPREP\0", 8};
// decode_preprocessing refuses every other version, so a layout change needs a new value here or
// old files would be misread.
constexpr uint32_t kVersion = 1;
// Starting state of hash_bytes; changing it changes every checksum and every file name, so
// existing files are no longer found or no longer decode.
constexpr uint64_t kHashSeed = 0x51E1'A2B3'C4D5'E6F7ULL;

// Appends values to a growing string in the layout above: u32(0x01020304) appends bytes 04 03 02
// 01, i32(-1) appends four FF bytes, and f64 stores the double's bit pattern. take() moves the
// buffer out, so view() after it no longer shows the written bytes.
class Writer {
 public:
    void bytes(std::string_view b) { out_.append(b); }
    void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
    std::string take() { return std::move(out_); }
    std::string_view view() const { return out_; }

 private:
    std::string out_;
};

// Reads past the end set `ok` to false and yield zeros.
class Reader {
 public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool ok() const { return ok_; }
    size_t left() const { return in_.size() - pos_; }
    // The view points into the input, so it stays valid only as long as the caller's bytes do.
    std::string_view bytes(size_t n) {
        if (!take(n)) return {};
        return in_.substr(pos_ - n, n);
    }
    uint8_t u8() { return take(1) ? static_cast<uint8_t>(in_[pos_ - 1]) : 0; }
    uint32_t u32() { return static_cast<uint32_t>(word(4)); }
    uint64_t u64() { return word(8); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    double f64() { return std::bit_cast<double>(u64()); }

 private:
    // Failure is sticky: once a read falls short, every later read fails too, even one that would
    // fit, so a run of reads can be checked with a single ok() at the end.
    bool take(size_t n) {
        if (!ok_ || left() < n) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }
    // Assembles `size` bytes least significant first, mirroring Writer::u32 and u64.
    uint64_t word(int size) {
        if (!take(static_cast<size_t>(size))) return 0;
        uint64_t v = 0;
        for (int i = 0; i < size; ++i) {
            v |= static_cast<uint64_t>(static_cast<unsigned char>(in_[pos_ - size + i])) << (8 * i);
        }
        return v;
    }

    std::string_view in_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// An absent initial period is written as flag 0 with value 0, so every key has the same 49-byte
// encoding, in the field order read_key expects.
void write_key(Writer& w, const PreprocessingKey& key) {
    w.u64(key.problem_fingerprint);
    w.i32(key.dimension);
    w.u32(static_cast<uint32_t>(key.candidate_set_type));
    w.i64(key.precision);
    w.i32(key.max_candidates);
    w.u8(key.initial_period.has_value() ? 1 : 0);
    w.i64(key.initial_period.value_or(0));
    w.i32(key.popmusic_solutions);
    w.u64(key.seed);
}

std::optional<PreprocessingKey> read_key(Reader& r) {
    // All fields are read before ok() is checked, so a short input yields zeros that are refused
    // as a whole. The type must not exceed Quadrant's value and the flag must be 0 or 1; the
    // stored period is dropped when the flag is 0.
    PreprocessingKey key;
    key.problem_fingerprint = r.u64();
    key.dimension = r.i32();
    uint32_t type = r.u32();
    key.precision = r.i64();
    key.max_candidates = r.i32();
    uint8_t has_period = r.u8();
    int64_t period = r.i64();
    key.popmusic_solutions = r.i32();
    key.seed = r.u64();
    if (!r.ok() || type > static_cast<uint32_t>(CandidateSetType::Quadrant) || has_period > 1) {
        return std::nullopt;
    }
    key.candidate_set_type = static_cast<CandidateSetType>(type);
    if (has_period == 1) key.initial_period = period;
    return key;
}

// The Dad relation must be one tree: in range, no self parent, one root (for
// n >= 2) and every node's chain of parents reaching it.
bool valid_dad(const std::vector<int>& dad) {
    // Example: {-1, 0, 1} is the chain 2 -> 1 -> 0 and passes; {-1, 2, 1} fails because the walk
    // from 1 reaches 2 and then 1 again while both are marked 1. A node marked 2 stops later
    // walks, so each node is walked once and the check is linear.
    const int n = static_cast<int>(dad.size());
    int roots = 0;
    for (int i = 0; i < n; ++i) {
        if (dad[i] < -1 || dad[i] >= n || dad[i] == i) return false;
        if (dad[i] == -1) ++roots;
    }
    // A single node can only hold -1 here, since a self parent was refused above; zero nodes leave
    // nothing to check.
    if (n < 2) return true;
    if (roots != 1) return false;
    // 0 unseen, 1 on the current chain, 2 known to reach the root.
    std::vector<uint8_t> state(n, 0);
    std::vector<int> chain;
    for (int start = 0; start < n; ++start) {
        int v = start;
        chain.clear();
        while (v != -1 && state[v] == 0) {
            state[v] = 1;
            chain.push_back(v);
            v = dad[v];
        }
        // The walk stopped at a node of its own chain, so the parents loop; stopping at -1 or at a
        // node marked 2 means the chain reaches the root.
        if (v != -1 && state[v] == 1) return false;  // a cycle
        for (int u : chain) state[u] = 2;
    }
    return true;
}

}  // namespace

PreprocessingKey preprocessing_key(const Parameters& params, uint64_t problem_fingerprint,
                                   int dimension) {
    // Copies only the parameters held in the key, so changing one not copied here, such as
    // MOVE_TYPE, still finds the same file.
    PreprocessingKey key;
    key.problem_fingerprint = problem_fingerprint;
    key.dimension = dimension;
    key.candidate_set_type = params.candidate_set_type;
    key.precision = params.precision;
    key.max_candidates = params.max_candidates;
    key.initial_period = params.initial_period;
    key.popmusic_solutions = params.popmusic_solutions;
    key.seed = params.seed;
    return key;
}

uint64_t hash_bytes(std::string_view bytes) {
    // The length is mixed into the start, so "ab" and "ab\0", whose final partial words are equal,
    // still hash apart. Each full 8-byte word is then folded through splitmix64, and the final
    // partial word, packed least significant byte first, is folded with a constant. Words are
    // byte-swapped on big-endian hosts, so a file hashes the same on any host.
    uint64_t h = quelmar::splitmix64(kHashSeed ^ bytes.size());
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, bytes.data() + i, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        h = quelmar::splitmix64(h ^ w);
    }
    uint64_t tail = 0;
    for (size_t k = 0; i + k < bytes.size(); ++k) {
        tail |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    }
    return quelmar::splitmix64(h ^ tail ^ 0xFF);
}

std::string preprocessing_path(std::string_view prefix, const PreprocessingKey& key) {
    // Hashes the key's encoding alone. Zero-padding to 16 digits keeps every name the same length,
    // and hex holds 16 digits plus the terminating NUL. Two keys sharing a name are still told
    // apart, since the full stored key is compared on reading and a mismatch reads as Foreign.
    Writer w;
    write_key(w, key);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(hash_bytes(w.view())));
    std::string path(prefix);
    path += hex;
    return path;
}

std::string encode_preprocessing(const PreprocessingKey& key, const CandidateBuild& build) {
    // Sections follow the layout above. pi, Dad and the lists are written at whatever sizes the
    // build holds, while decoding expects key.dimension entries of each. The checksum covers every
    // byte from the magic on and is appended last.
    Writer w;
    w.bytes(kMagic);
    w.u32(kVersion);
    write_key(w, key);
    const BuildStats& s = build.stats;
    w.f64(s.ascent_seconds);
    w.f64(s.candidate_seconds);
    w.i64(s.ascent_iterations);
    w.i64(s.lower_bound_scaled);
    w.f64(s.lower_bound);
    w.i64(s.ascent_graph_edges);
    w.u8(s.one_tree_is_tour ? 1 : 0);
    for (int64_t p : build.pi) w.i64(p);
    for (int d : build.set.dad) w.i32(d);
    for (const auto& list : build.set.lists) {
        w.u32(static_cast<uint32_t>(list.size()));
        for (const Candidate& c : list) {
            w.i32(c.to);
            w.i64(c.alpha);
        }
    }
    uint64_t checksum = hash_bytes(w.view());
    w.u64(checksum);
    return w.take();
}

std::optional<CandidateBuild> decode_preprocessing(std::string_view bytes,
                                                   const PreprocessingKey& key,
                                                   PreprocessingRead* status) {
    PreprocessingRead ignored;
    PreprocessingRead& out = status != nullptr ? *status : ignored;
    // Damaged is set first, so every early return below reports Damaged except the key mismatch;
    // Absent is left to read_preprocessing, whose open and read failures never reach here.
    out = PreprocessingRead::Damaged;
    // 20 bytes are magic, version and checksum; anything shorter cannot be a file.
    if (bytes.size() < kMagic.size() + 4 + 8) return std::nullopt;
    std::string_view body = bytes.substr(0, bytes.size() - 8);
    Reader tail(bytes.substr(bytes.size() - 8));
    // The checksum is verified before any field is parsed, so a corrupted file reads as Damaged
    // whether or not its key would match.
    if (tail.u64() != hash_bytes(body)) return std::nullopt;
    Reader r(body);
    if (r.bytes(kMagic.size()) != kMagic || r.u32() != kVersion) return std::nullopt;
    std::optional<PreprocessingKey> stored = read_key(r);
    if (!stored) return std::nullopt;
    // Only an intact, well-formed file with another key is Foreign.
    if (!(*stored == key)) {
        out = PreprocessingRead::Foreign;
        return std::nullopt;
    }
    const int n = key.dimension;
    if (n < 0) return std::nullopt;
    CandidateBuild build;
    BuildStats& s = build.stats;
    s.ascent_seconds = r.f64();
    s.candidate_seconds = r.f64();
    s.ascent_iterations = r.i64();
    s.lower_bound_scaled = r.i64();
    s.lower_bound = r.f64();
    s.ascent_graph_edges = r.i64();
    uint8_t tour = r.u8();
    if (tour > 1) return std::nullopt;
    s.one_tree_is_tour = tour == 1;
    // 12 bytes of pi and Dad per node, and 4 of list count: refuse early a
    // dimension the file cannot hold.
    if (!r.ok() || r.left() / 16 < static_cast<size_t>(n)) return std::nullopt;
    // Dividing left() rather than multiplying n avoids overflow; e.g. n = 1000 needs at least
    // 16000 bytes left before any vector is sized.
    build.pi.resize(n);
    for (int i = 0; i < n; ++i) build.pi[i] = r.i64();
    build.set.dad.resize(n);
    for (int i = 0; i < n; ++i) build.set.dad[i] = r.i32();
    // Checked before the lists are read, so a bad tree is refused without parsing them.
    if (!valid_dad(build.set.dad)) return std::nullopt;
    build.set.lists.resize(n);
    // seen needs no clearing between lists: its entries hold the index of the list being read, so
    // seen[to] == i spots a duplicate within list i only.
    std::vector<int> seen(n, -1);  // node whose list last named it
    for (int i = 0; i < n; ++i) {
        uint32_t count = r.u32();
        // A list holds at most n - 1 entries, since self entries and duplicates are refused;
        // left() / 12 bounds count by the 12 bytes each entry takes, before resize allocates.
        if (!r.ok() || count > static_cast<uint32_t>(n > 0 ? n - 1 : 0) || r.left() / 12 < count) {
            return std::nullopt;
        }
        auto& list = build.set.lists[i];
        list.resize(count);
        for (uint32_t k = 0; k < count; ++k) {
            int32_t to = r.i32();
            int64_t alpha = r.i64();
            // Alpha values are taken as stored; only the target node is checked.
            if (to < 0 || to >= n || to == i || seen[to] == i) return std::nullopt;
            seen[to] = i;
            list[k] = Candidate{to, alpha};
        }
    }
    // Leftover bytes after the last list mean the lengths disagree with the key's dimension, and
    // the file is refused.
    if (!r.ok() || r.left() != 0) return std::nullopt;
    out = PreprocessingRead::Valid;
    return build;
}

PreprocessingLoad read_preprocessing(int dir_fd, const std::string& name,
                                     const PreprocessingKey& key) {
    // status keeps its default Absent when the file cannot be opened or read; otherwise decode
    // sets it, and build is set only when it reports Valid.
    PreprocessingLoad load;
    // Only a regular file of this user, and never a FIFO that would block.
    auto fd = quelmar::open_owned_file_at(dir_fd, name);
    if (!fd.has_value()) return load;
    auto bytes = quelmar::read_fd_to_end(fd->get());
    if (!bytes.has_value()) return load;
    load.build = decode_preprocessing(*bytes, key, &load.status);
    return load;
}

bool write_preprocessing(int dir_fd, const std::string& name, const PreprocessingKey& key,
                         const CandidateBuild& build) {
    // Replaced whole: readers see the old file or the whole new one.
    return quelmar::publish_file_at(dir_fd, name, encode_preprocessing(key, build),
                                    quelmar::Publish::Replace)
        .has_value();
}

std::string preprocessing_claim_path(std::string_view name) {
    // A name 'abc' gives 'abc.claim'; the claim and preprocessing_claim_owner both use this, so
    // they always look at the same marker.
    std::string marker(name);
    marker += ".claim";
    return marker;
}

std::optional<int64_t> preprocessing_claim_owner(int dir_fd, const std::string& name) {
    // A missing, unreadable, empty or unparsable marker gives no value; the id is returned as
    // written, without checking that the process still runs.
    auto fd = quelmar::open_owned_file_at(dir_fd, preprocessing_claim_path(name));
    if (!fd.has_value()) return std::nullopt;
    const auto text = quelmar::read_fd_to_end(fd->get());
    // At most 18 digits: no overflow.
    if (!text.has_value() || text->empty() || text->size() > 18) return std::nullopt;
    const std::optional<uint64_t> pid = quelmar::parse_u64(*text);
    // A leading '+' is refused here explicitly, so only plain digits count as an id.
    if (!pid || text->front() == '+') return std::nullopt;
    return static_cast<int64_t>(*pid);
}

// The descriptor is duplicated with close-on-exec, so the claim can remove its marker even after
// the caller closes dir_fd, and a program started by exec does not inherit it. A failed duplicate
// leaves held_ false and makes nothing.
PreprocessingClaim::PreprocessingClaim(int dir_fd, const std::string& name)
    : directory_(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)), marker_(preprocessing_claim_path(name)) {
    if (!directory_.valid()) return;
    // Linked into place whole, and only where no marker stands.
    auto made = quelmar::publish_file_at(directory_.get(), marker_,
                                         std::to_string(static_cast<long long>(::getpid())),
                                         quelmar::Publish::IfNameIsFree);
    // When the name is taken or publishing fails, the claim stays unheld and the build proceeds
    // unannounced; id_ records the file made, for release.
    if (!made.has_value()) return;
    id_ = *made;
    held_ = true;
}

PreprocessingClaim::~PreprocessingClaim() { release(); }

void PreprocessingClaim::release() noexcept {
    // held_ is cleared before the removal, so a second release, or the destructor after an
    // explicit release, does nothing. The removal is given id_, the marker made in the
    // constructor, and its result is discarded because release reports nothing.
    if (!held_) return;
    held_ = false;
    (void)quelmar::remove_if_same_at(directory_.get(), marker_, id_, false);
}

}  // namespace lk
