// The preprocessing file: what is written reads back identically for every
// candidate type, and a damaged, truncated or foreign file never reads as valid.
#include "lin_kernighan/preprocessing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lin_kernighan/candidate_sets.h"
#include "lin_kernighan/clock.h"
#include "lin_kernighan/params.h"
#include "lin_kernighan/problem.h"
#include "util/private_files.h"
#include "util/rng.h"

namespace {

namespace fs = std::filesystem;
using lk::CandidateSetType;
using lk::PreprocessingRead;

// n points of the given number of axes, each coordinate a whole number below 1000, stored point by
// point.
std::vector<double> random_coords(int n, int axes, uint64_t seed) {
    quelmar::XorShift64Star rng(seed);
    std::vector<double> v(static_cast<size_t>(n) * axes);
    for (double& x : v) x = static_cast<double>(rng.next_below(1000));
    return v;
}

// Symmetric matrix with zero diagonal and off-diagonal costs 1..500, each pair drawn once and
// written to both halves.
lk::Problem random_matrix(int n, uint64_t seed) {
    quelmar::XorShift64Star rng(seed);
    std::vector<int64_t> w(static_cast<size_t>(n) * n, 0);
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            const auto c = static_cast<int64_t>(1 + rng.next_below(500));
            w[static_cast<size_t>(i) * n + j] = c;
            w[static_cast<size_t>(j) * n + i] = c;
        }
    }
    return lk::Problem::matrix(n, std::move(w));
}

// Fixed settings so every build and key is reproducible; only the candidate type varies between
// calls.
lk::Parameters params_of(CandidateSetType type) {
    lk::Parameters p;
    p.candidate_set_type = type;
    p.max_candidates = 6;
    p.popmusic_solutions = 8;
    p.seed = 3;
    return p;
}

// Compares everything the file carries: pi, dad, every list entry's target and alpha, and three
// build statistics; the size ASSERTs stop before indexing past a shorter list.
void expect_same(const lk::CandidateBuild& a, const lk::CandidateBuild& b) {
    EXPECT_EQ(a.pi, b.pi);
    EXPECT_EQ(a.set.dad, b.set.dad);
    ASSERT_EQ(a.set.lists.size(), b.set.lists.size());
    for (size_t i = 0; i < a.set.lists.size(); ++i) {
        ASSERT_EQ(a.set.lists[i].size(), b.set.lists[i].size()) << "node " << i;
        for (size_t k = 0; k < a.set.lists[i].size(); ++k) {
            EXPECT_EQ(a.set.lists[i][k].to, b.set.lists[i][k].to);
            EXPECT_EQ(a.set.lists[i][k].alpha, b.set.lists[i][k].alpha);
        }
    }
    EXPECT_EQ(a.stats.ascent_iterations, b.stats.ascent_iterations);
    EXPECT_EQ(a.stats.lower_bound_scaled, b.stats.lower_bound_scaled);
    EXPECT_EQ(a.stats.one_tree_is_tour, b.stats.one_tree_is_tour);
}

// A small build of one type, and the key it is saved under.
struct Fixture {
    lk::CandidateBuild build;
    lk::PreprocessingKey key;
};

// A 40-point Alpha build; the key's fingerprint is a fixed value passed in, not derived from the
// problem.
Fixture small_fixture() {
    lk::Problem problem = lk::Problem::points_2d(random_coords(40, 2, 9));
    lk::Parameters params = params_of(CandidateSetType::Alpha);
    Fixture f{lk::build_candidates(problem, params, lk::process_clock()), {}};
    f.key = lk::preprocessing_key(params, 0x1234, problem.dimension());
    return f;
}

TEST(Preprocessing, EveryCandidateTypeReadsBackIdentically) {
    struct Case {
        const char* name;
        lk::Problem problem;
        std::vector<CandidateSetType> types;
    };
    const std::vector<CandidateSetType> all = {
        CandidateSetType::Alpha, CandidateSetType::Delaunay, CandidateSetType::DelaunayPure,
        CandidateSetType::Popmusic, CandidateSetType::Quadrant};
    // 3-D points leave out both Delaunay types and the matrix only takes Alpha and POPMUSIC, so
    // each type is tried only on inputs listed for it.
    const Case cases[] = {
        {"2-D points", lk::Problem::points_2d(random_coords(60, 2, 1)), all},
        {"2-D sparse path", lk::Problem::points_2d(random_coords(220, 2, 2)), all},
        {"3-D points",
         lk::Problem::points_3d(random_coords(170, 3, 3)),
         {CandidateSetType::Alpha, CandidateSetType::Popmusic, CandidateSetType::Quadrant}},
        {"matrix", random_matrix(50, 4), {CandidateSetType::Alpha, CandidateSetType::Popmusic}},
    };
    for (const Case& c : cases) {
        for (CandidateSetType type : c.types) {
            SCOPED_TRACE(std::string(c.name) + " / " +
                         std::string(lk::candidate_set_type_name(type)));
            const lk::Parameters params = params_of(type);
            const lk::CandidateBuild fresh =
                lk::build_candidates(c.problem, params, lk::process_clock());
            const lk::PreprocessingKey key =
                lk::preprocessing_key(params, 77, c.problem.dimension());
            // Starting at Absent means the Valid seen afterwards was set by decode itself.
            PreprocessingRead status = PreprocessingRead::Absent;
            auto back =
                lk::decode_preprocessing(lk::encode_preprocessing(key, fresh), key, &status);
            EXPECT_EQ(status, PreprocessingRead::Valid);
            ASSERT_TRUE(back.has_value());
            expect_same(*back, fresh);
        }
    }
}

TEST(Preprocessing, TruncatedOrFlippedBytesNeverReadAsValid) {
    const Fixture f = small_fixture();
    const std::string bytes = lk::encode_preprocessing(f.key, f.build);
    // The step 1 + len / 7 tries every length up to 7, then 9, 11, 13, 15, 18 and so on, so short
    // prefixes are all tried and long ones sampled.
    for (size_t len = 0; len < bytes.size(); len += 1 + len / 7) {
        // Starting at Valid means a Damaged result is decode's own verdict.
        PreprocessingRead status = PreprocessingRead::Valid;
        EXPECT_FALSE(lk::decode_preprocessing(bytes.substr(0, len), f.key, &status).has_value())
            << "length " << len;
        EXPECT_EQ(status, PreprocessingRead::Damaged) << "length " << len;
    }
    EXPECT_FALSE(lk::decode_preprocessing(bytes + "x", f.key).has_value());
    // Bit 0x10 of every third byte is flipped in turn, header, body and checksum alike.
    for (size_t at = 0; at < bytes.size(); at += 3) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        PreprocessingRead status = PreprocessingRead::Valid;
        EXPECT_FALSE(lk::decode_preprocessing(damaged, f.key, &status).has_value()) << at;
        EXPECT_EQ(status, PreprocessingRead::Damaged) << "byte " << at;
    }
}

// `bytes` with the little-endian value `v` of `size` bytes at `at`, and the
// trailing checksum made right again, so that only the field's value is wrong.
std::string with_field(std::string bytes, size_t at, uint64_t v, size_t size) {
    // Requires at + size <= bytes.size() - 8; the last 8 bytes are replaced by hash_bytes of
    // everything before them, written little-endian.
    for (size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    const size_t body = bytes.size() - 8;
    const uint64_t checksum = lk::hash_bytes(std::string_view(bytes).substr(0, body));
    for (size_t i = 0; i < 8; ++i)
        bytes[body + i] = static_cast<char>((checksum >> (8 * i)) & 0xFF);
    return bytes;
}

// A header field out of its range is refused even under a correct checksum:
// a flag byte is 0 or 1, nothing else.
TEST(Preprocessing, HeaderFieldsOutOfRangeAreRefused) {
    const Fixture f = small_fixture();
    const std::string bytes = lk::encode_preprocessing(f.key, f.build);
    // Offsets of the file layout: magic (8), version (4), then the key
    // (fingerprint 8, dimension 4, type 4, precision 8, max candidates 4,
    // initial-period flag 1, initial period 8, POPMUSIC solutions 4, seed 8),
    // then the build statistics (six 8-byte values, the one-tree flag 1).
    constexpr size_t kVersionAt = 8;
    // 24 = magic 8 + version 4 + fingerprint 8 + dimension 4.
    constexpr size_t kTypeAt = 24;
    // 40 = 24 + type 4 + precision 8 + max candidates 4.
    constexpr size_t kPeriodFlagAt = 40;
    // 109 = 40 + flag 1 + period 8 + POPMUSIC solutions 4 + seed 8 (to 61) + six 8-byte
    // statistics.
    constexpr size_t kTourFlagAt = 109;
    // The offsets are right: each field written by hand is what the writer writes.
    ASSERT_FALSE(f.key.initial_period.has_value());
    lk::PreprocessingKey other = f.key;
    other.initial_period = 0;
    other.candidate_set_type = CandidateSetType::Quadrant;
    EXPECT_EQ(with_field(with_field(bytes, kPeriodFlagAt, 1, 1), kTypeAt, 4, 4),
              lk::encode_preprocessing(other, f.build));
    struct Case {
        const char* name;
        size_t at;
        uint64_t value;
        size_t size;
    };
    const Case cases[] = {
        {"magic", 0, 'X', 1},
        {"version", kVersionAt, 2, 4},
        {"candidate type past the last", kTypeAt, 5, 4},
        {"initial-period flag 2", kPeriodFlagAt, 2, 1},
        {"initial-period flag 255", kPeriodFlagAt, 255, 1},
        {"one-tree flag 2", kTourFlagAt, 2, 1},
        {"one-tree flag 128", kTourFlagAt, 128, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreprocessingRead status = PreprocessingRead::Valid;
        EXPECT_FALSE(
            lk::decode_preprocessing(with_field(bytes, c.at, c.value, c.size), f.key, &status)
                .has_value());
        EXPECT_EQ(status, PreprocessingRead::Damaged);
    }
    // Flags within range are read as they are.
    lk::CandidateBuild on_tour = f.build;
    // The other valid flag value must give exactly the writer's bytes for that build and decode to
    // it.
    on_tour.stats.one_tree_is_tour = !f.build.stats.one_tree_is_tour;
    const std::string flipped = with_field(bytes, kTourFlagAt, on_tour.stats.one_tree_is_tour, 1);
    EXPECT_EQ(flipped, lk::encode_preprocessing(f.key, on_tour));
    auto back = lk::decode_preprocessing(flipped, f.key);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->stats.one_tree_is_tour, on_tour.stats.one_tree_is_tour);
}

// Each key field is changed alone; the same bytes must read as Foreign, not Damaged, and the
// changed key must give a different file name.
TEST(Preprocessing, AnotherProblemOrOptionsReadAsForeign) {
    const Fixture f = small_fixture();
    const std::string bytes = lk::encode_preprocessing(f.key, f.build);
    struct Case {
        const char* name;
        std::function<void(lk::PreprocessingKey&)> change;
    };
    const Case cases[] = {
        {"problem", [](auto& k) { k.problem_fingerprint ^= 1; }},
        {"dimension", [](auto& k) { k.dimension += 1; }},
        {"type", [](auto& k) { k.candidate_set_type = CandidateSetType::Popmusic; }},
        {"precision", [](auto& k) { k.precision += 1; }},
        {"max candidates", [](auto& k) { k.max_candidates += 1; }},
        {"initial period given", [](auto& k) { k.initial_period = 100; }},
        {"popmusic solutions", [](auto& k) { k.popmusic_solutions += 1; }},
        {"seed", [](auto& k) { k.seed += 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lk::PreprocessingKey other = f.key;
        c.change(other);
        PreprocessingRead status = PreprocessingRead::Valid;
        EXPECT_FALSE(lk::decode_preprocessing(bytes, other, &status).has_value());
        EXPECT_EQ(status, PreprocessingRead::Foreign);
        EXPECT_NE(lk::preprocessing_path("p.", other), lk::preprocessing_path("p.", f.key));
    }
}

// Contents that break the candidate-set invariants are refused even under a
// correct checksum.
TEST(Preprocessing, ContentsBreakingTheInvariantsAreRefused) {
    // encode writes each broken build with a correct checksum, so the refusal can only come from
    // decode's checks of the contents.
    const Fixture f = small_fixture();
    const int n = f.key.dimension;
    struct Case {
        const char* name;
        std::function<void(lk::CandidateBuild&)> change;
    };
    const Case cases[] = {
        {"candidate is the node itself", [](auto& b) { b.set.lists[3][0].to = 3; }},
        {"candidate out of range", [n](auto& b) { b.set.lists[3][0].to = n; }},
        {"negative candidate", [](auto& b) { b.set.lists[3][0].to = -1; }},
        {"repeated candidate", [](auto& b) { b.set.lists[3][1].to = b.set.lists[3][0].to; }},
        {"list longer than n - 1",
         [n](auto& b) {
             // Node 0's list grows to n entries, one more than n - 1, the padding all pointing at
             // node 1.
             b.set.lists[0].resize(n, lk::Candidate{1, 0});
         }},
        {"Dad out of range", [n](auto& b) { b.set.dad[5] = n; }},
        {"Dad is the node itself", [](auto& b) { b.set.dad[5] = 5; }},
        {"two roots",
         [](auto& b) {
             // The first node with a parent loses it, leaving two -1 entries where the fixture's
             // tree had one.
             for (int& d : b.set.dad) {
                 if (d != -1) {
                     d = -1;
                     break;
                 }
             }
         }},
        {"Dad cycle",
         [](auto& b) {
             // Example: root 0 and its child 7 point at each other, then other is 1 (neither 0 nor
             // 7) and becomes the single root, so one root remains while 0 and 7 form a cycle.
             int root = 0;
             while (b.set.dad[root] != -1) ++root;
             int child = 0;
             while (b.set.dad[child] != root) ++child;
             b.set.dad[root] = child;  // no root left, child <-> root
             int other = (root == 0 || child == 0) ? ((root == 1 || child == 1) ? 2 : 1) : 0;
             b.set.dad[other] = -1;  // one root again, elsewhere
         }},
        {"short pi", [](auto& b) { b.pi.pop_back(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lk::CandidateBuild bad = f.build;
        c.change(bad);
        PreprocessingRead status = PreprocessingRead::Valid;
        EXPECT_FALSE(lk::decode_preprocessing(lk::encode_preprocessing(f.key, bad), f.key, &status)
                         .has_value());
        EXPECT_EQ(status, PreprocessingRead::Damaged);
    }
}

// A scratch directory with its descriptor: the files are reached from it.
struct ScratchDirectory {
    // mkdtemp fills in the XXXXXX of pattern in place; a failure is recorded but construction goes
    // on.
    explicit ScratchDirectory(const char* stem) {
        std::string pattern =
            (fs::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        path = pattern;
        fd = quelmar::open_directory(path);
    }
    // Removes the whole tree, including files a test planted.
    ~ScratchDirectory() { fs::remove_all(path); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // Directory order is unspecified; the tests compare only listings of one entry.
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
        return out;
    }

    fs::path path;
    quelmar::UniqueFd fd;
};

TEST(Preprocessing, FileIsWrittenWholeAndReadBack) {
    const ScratchDirectory dir("quelmar_prep");
    const Fixture f = small_fixture();
    const std::string name = lk::preprocessing_path("req.lkc-", f.key);
    // Before any write the name reads as Absent, not Damaged.
    EXPECT_EQ(lk::read_preprocessing(dir.fd.get(), name, f.key).status, PreprocessingRead::Absent);
    ASSERT_TRUE(lk::write_preprocessing(dir.fd.get(), name, f.key, f.build));
    // Only the target is left: the temporary file was renamed into place.
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    lk::PreprocessingLoad load = lk::read_preprocessing(dir.fd.get(), name, f.key);
    EXPECT_EQ(load.status, PreprocessingRead::Valid);
    ASSERT_TRUE(load.build.has_value());
    expect_same(*load.build, f.build);
    // A directory removed meanwhile: nothing written, nothing thrown.
    const ScratchDirectory gone("quelmar_gone");
    // The empty directory is removed while its descriptor stays open, so a write through the
    // descriptor must fail and report false.
    fs::remove(gone.path);
    EXPECT_FALSE(lk::write_preprocessing(gone.fd.get(), name, f.key, f.build));
}

// A claim is exclusive, names its holder and goes with it, leaving nothing
// else behind; a marker that holds no process id names nobody.
TEST(Preprocessing, AClaimIsExclusiveAndNamesItsHolder) {
    const ScratchDirectory dir("quelmar_claim");
    const int d = dir.fd.get();
    const std::string name = "req.lkc-";
    const std::string marker = lk::preprocessing_claim_path(name);
    // The marker name is the given name plus ".claim", and with no marker there is no owner.
    EXPECT_EQ(marker, name + ".claim");
    EXPECT_EQ(lk::preprocessing_claim_owner(d, name), std::nullopt);
    {
        lk::PreprocessingClaim first(d, name);
        ASSERT_TRUE(first.held());
        EXPECT_EQ(lk::preprocessing_claim_owner(d, name), static_cast<int64_t>(getpid()));
        {
            // A second claim fails even in the same process, so holding is decided by the marker,
            // not by the process.
            lk::PreprocessingClaim second(d, name);
            EXPECT_FALSE(second.held());
        }
        // The failed claim took nothing away and left nothing behind.
        EXPECT_EQ(dir.names(), std::vector<std::string>{marker});
        first.release();
        EXPECT_FALSE(fs::exists(dir.path / marker));
    }
    // An empty marker, trailing letters, a minus sign and a 19-digit value all name nobody.
    for (const char* text : {"", "12x", "-5", "1234567890123456789"}) {
        SCOPED_TRACE(text);
        std::ofstream(dir.path / marker) << text;
        EXPECT_EQ(lk::preprocessing_claim_owner(d, name), std::nullopt);
    }
    // A well-formed id from another process is read back as it is.
    std::ofstream(dir.path / marker) << "4194304";
    EXPECT_EQ(lk::preprocessing_claim_owner(d, name), 4194304);
    // A marker made by someone else is not ours to remove.
    { lk::PreprocessingClaim taken(d, name); }
    EXPECT_TRUE(fs::exists(dir.path / marker));
    // Nor is one put in place of ours after we made it.
    fs::remove(dir.path / marker);
    {
        lk::PreprocessingClaim ours(d, name);
        ASSERT_TRUE(ours.held());
        // Our marker is moved away and a new one with another id put under its name; leaving the
        // scope must not remove it.
        fs::rename(dir.path / marker, dir.path / "moved");
        std::ofstream(dir.path / marker) << "4194304";
    }
    EXPECT_EQ(lk::preprocessing_claim_owner(d, name), 4194304);
}

// Only a regular file reached without a link is read: a FIFO under the name
// of a file or a marker reads as absent at once (an open would block), and a
// link to a valid file or marker as absent too.
TEST(Preprocessing, OnlyRegularFilesAreRead) {
    // A real file and a marker holding our id sit beside a FIFO and a symlink under each kind of
    // name, so only the kind of entry differs.
    const ScratchDirectory dir("quelmar_plant");
    const int d = dir.fd.get();
    const Fixture f = small_fixture();
    const std::string real = lk::preprocessing_path("real-", f.key);
    ASSERT_TRUE(lk::write_preprocessing(d, real, f.key, f.build));
    std::ofstream(dir.path / lk::preprocessing_claim_path("real")) << getpid();
    // The real marker reads as ours, so the nullopt results below come from the entry kind, not
    // from its contents.
    ASSERT_EQ(lk::preprocessing_claim_owner(d, "real"), static_cast<int64_t>(getpid()));

    const std::string fifo = lk::preprocessing_path("fifo-", f.key);
    ASSERT_EQ(mkfifo((dir.path / fifo).c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir.path / lk::preprocessing_claim_path("fifo")).c_str(), 0600), 0);
    fs::create_symlink(dir.path / real, dir.path / lk::preprocessing_path("link-", f.key));
    fs::create_symlink(dir.path / lk::preprocessing_claim_path("real"),
                       dir.path / lk::preprocessing_claim_path("link"));
    for (const std::string name : {"fifo", "link"}) {
        SCOPED_TRACE(name);
        const std::string file = lk::preprocessing_path(name + "-", f.key);
        EXPECT_EQ(lk::read_preprocessing(d, file, f.key).status, PreprocessingRead::Absent);
        EXPECT_EQ(lk::preprocessing_claim_owner(d, name), std::nullopt);
    }
}

}  // namespace
