/*
 * Parses a parameter file of KEY = value lines into a Parameters value, starting from the struct's
 * defaults and overwriting one field per recognised line. parse_parameters splits the text into
 * lines, skips blank and comment lines, and stops at EOF. It splits each remaining line at its
 * first '=' and hands the upper-cased key and trimmed value to set_parameter through a LineParser,
 * which converts the value and builds every error message with the origin and line number.
 * read_parameter_file and read_parameter_file_at open and read the file and pass its text on, so
 * every failure, from opening to the last value, surfaces as lk::Error.
 */
#include "lin_kernighan/params.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

#include "lin_kernighan/error.h"
#include "util/os.h"
#include "util/private_files.h"

namespace lk {
namespace {

// The six ASCII whitespace characters, tested directly so the result never depends on the locale.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Returns a view into the same characters with leading and trailing blanks dropped; an all-blank
// input gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII-only upper-casing into a fresh string: bytes outside 'a'..'z', including non-ASCII bytes
// of a path, pass through unchanged, so 'Yes' becomes 'YES' under any locale.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Holds one line's context and converts its value. origin_ and value_ are views into the caller's
// strings and must outlive the parser, while key_ is owned. Each converter either returns a value
// or throws through fail, so callers need no error checks.
class LineParser {
 public:
    LineParser(std::string_view origin, size_t line, std::string key, std::string_view value)
        : origin_(origin), line_(line), key_(std::move(key)), value_(value) {}

    [[noreturn]] void fail(std::string_view why) const {
        std::ostringstream out;
        out << origin_ << " line " << line_ << ": " << key_ << " " << why;
        throw Error(out.str());
    }

    // Accepts decimal digits with one optional leading '+'. from_chars on an unsigned type refuses
    // '-', a value past 2^64-1 reports out of range, and the end check refuses trailing text, so
    // '+12' gives 12 while '-1', '12x', '+' and '' all fail.
    uint64_t unsigned_value() const {
        std::string_view v = value_;
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        uint64_t x = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
            fail("must be a non-negative integer, got '" + std::string(value_) + "'");
        }
        return x;
    }
    // Unsigned value clamped to `cap`.
    int64_t clamped(int64_t cap) const {
        // Example with cap 2147483647: '5000000000' returns 2147483647 rather than failing, so
        // oversized counts saturate; only malformed text throws.
        uint64_t x = unsigned_value();
        return x > static_cast<uint64_t>(cap) ? cap : static_cast<int64_t>(x);
    }
    // Case-insensitive, so 'yes', 'No' and 'YES' are all accepted; fail never returns, so no
    // return statement follows it.
    bool yes_no() const {
        std::string v = upper(value_);
        if (v == "YES") return true;
        if (v == "NO") return false;
        fail("must be YES or NO, got '" + std::string(value_) + "'");
    }
    std::string_view value() const { return value_; }

 private:
    std::string_view origin_;
    size_t line_;
    std::string key_;
    std::string_view value_;
};

// Matching is on the upper-cased value, so 'delaunay pure' and 'Delaunay-Pure' both give
// DelaunayPure, but two blanks between the words do not match.
CandidateSetType parse_type(const LineParser& p) {
    std::string v = upper(p.value());
    if (v == "ALPHA") return CandidateSetType::Alpha;
    if (v == "DELAUNAY") return CandidateSetType::Delaunay;
    if (v == "DELAUNAY PURE" || v == "DELAUNAY-PURE") return CandidateSetType::DelaunayPure;
    if (v == "POPMUSIC") return CandidateSetType::Popmusic;
    if (v == "QUADRANT") return CandidateSetType::Quadrant;
    p.fail("names no known candidate-set type: '" + std::string(p.value()) + "'");
}

RecombinationType parse_recombination(const LineParser& p) {
    std::string v = upper(p.value());
    if (v == "IPT") return RecombinationType::Ipt;
    if (v == "GPX2") return RecombinationType::Gpx2;
    if (v == "CLARIST") return RecombinationType::Clarist;
    p.fail("must be IPT, GPX2 or CLARIST, got '" + std::string(p.value()) + "'");
}

// Sets the parameter `key` names from the line's value. False for an unknown
// key; throws Error for a bad value.
bool set_parameter(Parameters& params, std::string_view key, const LineParser& p) {
    // kIntCap keeps int fields in range for the static_cast<int> below; kI64Cap only keeps a large
    // uint64_t from wrapping negative in the int64_t fields.
    constexpr int64_t kIntCap = std::numeric_limits<int32_t>::max();
    constexpr int64_t kI64Cap = std::numeric_limits<int64_t>::max();
    if (key == "PROBLEM_FILE") {
        if (p.value().empty()) p.fail("must name a file");
        params.problem_file = std::string(p.value());
    } else if (key == "CANDIDATE_SET_TYPE") {
        params.candidate_set_type = parse_type(p);
    } else if (key == "MOVE_TYPE") {
        // Values from 2 up are accepted and anything above 5 is stored as 5, e.g. 9 becomes 5; 0
        // and 1 fail.
        int64_t v = p.clamped(kIntCap);
        if (v < 2) p.fail("must be at least 2");
        params.move_type = static_cast<int>(std::min<int64_t>(v, 5));
    } else if (key == "PATCHING_C") {
        params.patching_c = static_cast<int>(p.clamped(kIntCap));
    } else if (key == "PATCHING_A") {
        params.patching_a = static_cast<int>(p.clamped(kIntCap));
    } else if (key == "MAX_CANDIDATES") {
        params.max_candidates = static_cast<int>(p.clamped(kIntCap));
    } else if (key == "MAX_TRIALS") {
        params.max_trials = p.clamped(kI64Cap);
    } else if (key == "INITIAL_PERIOD") {
        int64_t v = p.clamped(kIntCap);
        if (v < 1) p.fail("must be at least 1");
        params.initial_period = v;
    } else if (key == "POPMUSIC_SOLUTIONS") {
        int64_t v = p.clamped(kIntCap);
        if (v < 1) p.fail("must be at least 1");
        params.popmusic_solutions = static_cast<int>(v);
    } else if (key == "MAX_BREADTH") {
        params.max_breadth = p.clamped(kI64Cap);
    } else if (key == "GAIN23") {
        params.gain23 = p.yes_no();
    } else if (key == "RESTRICTED_SEARCH") {
        params.restricted_search = p.yes_no();
    } else if (key == "BACKTRACKING") {
        params.backtracking = p.yes_no();
    } else if (key == "MAX_SWAPS") {
        params.max_swaps = p.clamped(kI64Cap);
    } else if (key == "PRECISION") {
        // Unlike the other counts, an out-of-range PRECISION fails instead of saturating, and 0
        // fails too.
        uint64_t v = p.unsigned_value();
        if (v < 1 || v > static_cast<uint64_t>(kIntCap)) p.fail("must be in 1..=2147483647");
        params.precision = static_cast<int64_t>(v);
    } else if (key == "RUNS") {
        params.runs = p.clamped(kI64Cap);
    } else if (key == "SEED") {
        // The full unsigned 64-bit range is kept, with no clamp.
        params.seed = p.unsigned_value();
    } else if (key == "TRACE_LEVEL") {
        params.trace_level = static_cast<int>(p.clamped(kIntCap));
    } else if (key == "RECOMBINATION") {
        params.recombination = parse_recombination(p);
    } else if (key == "TOUR_FILE" || key == "OUTPUT_TOUR_FILE") {
        // Accepted and ignored: the library writes no tour files.
    } else {
        // The caller turns false into an 'unknown key' error carrying the line number.
        return false;
    }
    return true;
}

}  // namespace

Parameters parse_parameters(std::string_view text, std::string_view origin) {
    // A later line for the same key overwrites an earlier one.
    Parameters params;
    size_t line_no = 0;
    size_t pos = 0;
    // The <= also handles a last line without a trailing newline; text ending in '\n' yields one
    // more empty line, which is skipped, and pos = end + 1 then passes size() and ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        // Counted before any skip, so messages give the 1-based physical line, blank and comment
        // lines included.
        ++line_no;
        if (line.empty()) continue;
        std::string upper_line = upper(line);
        // An EOF line ends reading; nothing after it is parsed, not even malformed lines.
        if (upper_line == "EOF") break;
        // Any line whose upper-cased text begins with COMMENT is skipped whatever follows,
        // including one that holds an '='.
        if (upper_line.rfind("COMMENT", 0) == 0) continue;
        // Only the first '=' splits, so a value may itself hold '=': 'problem_file = a=b.tsp' sets
        // the path 'a=b.tsp'. The key is upper-cased, the value keeps its case.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            std::ostringstream out;
            out << origin << " line " << line_no << ": expected KEY = value";
            throw Error(out.str());
        }
        std::string key = upper(trim(line.substr(0, eq)));
        LineParser p(origin, line_no, key, trim(line.substr(eq + 1)));
        if (!set_parameter(params, key, p)) {
            std::ostringstream out;
            out << origin << " line " << line_no << ": unknown key " << key;
            throw Error(out.str());
        }
    }
    // Checked after the loop, so PROBLEM_FILE may appear on any line before EOF.
    if (params.problem_file.empty()) throw Error(std::string(origin) + ": PROBLEM_FILE is missing");
    return params;
}

namespace {

Parameters read_opened(quelmar::Result<quelmar::UniqueFd, quelmar::OsError> fd,
                       const std::string& shown) {
    // Both failure messages name `shown`; the text then goes to parse_parameters with `shown` as
    // its origin, so value errors name the same file.
    if (!fd.has_value()) throw Error("cannot open parameter file " + shown);
    auto text = quelmar::read_fd_to_end(fd->get());
    if (!text.has_value()) throw Error("cannot read parameter file " + shown);
    return parse_parameters(*text, shown);
}

}  // namespace

Parameters read_parameter_file(const std::string& path) {
    // In the temporary directory only a regular file of ours is read.
    return read_opened(quelmar::open_input_file(path), path);
}

Parameters read_parameter_file_at(int dir_fd, const std::string& name, const std::string& shown) {
    return read_opened(quelmar::open_owned_file_at(dir_fd, name), shown);
}

}  // namespace lk
