#include "tsplib/tsplib.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/checked.h"
#include "util/numbers.h"
#include "util/os.h"
#include "util/private_files.h"
#include "util/text.h"

namespace quelmar {

namespace {

struct HeaderValue {
    // The line field is the 1-based line of the header and is used to place errors about its
    // value.
    std::string_view value;  // trimmed, as written
    uint64_t line = 0;
};

struct CoordRow {
    uint64_t line = 0;
    std::string_view text;  // trimmed, as written
};

// A run of consecutive EDGE_WEIGHT_SECTION data lines, kept as text: its tokens
// are read once, straight into the matrix, when the header is known.
struct WeightLines {
    // The end offset excludes the line feed of the run's last line, and a run can span blank
    // lines.
    size_t begin = 0;  // byte offsets into the file text
    size_t end = 0;
    uint64_t first_line = 0;
};

using HeaderMap = std::map<std::string, HeaderValue, std::less<>>;

// Tells a forward pass's progress to the reader's caller every few megabytes.
class PassProgress {
 public:
    // Only a reference to the callback is kept, so the std::function must outlive this object. It
    // is passed by value into each pass, so every pass starts its own thresholds.
    explicit PassProgress(const std::function<void(size_t)>& passed) : passed_(passed) {}
    void at(size_t pos) {
        // The first report comes at 8 MiB, and each later one comes at least 8 MiB after the last.
        // For example, a report at 9 MiB moves the next threshold to 17 MiB. An empty callback
        // turns reporting off.
        if (pos < next_ || !passed_) return;
        passed_(pos);
        next_ = pos + kStep;
    }

 private:
    static constexpr size_t kStep = size_t{8} << 20;
    const std::function<void(size_t)>& passed_;
    size_t next_ = kStep;
};

Unexpected<TspError> problem_error(uint64_t line, std::string reason) {
    return make_unexpected(TspError::invalid_problem_file(line, std::move(reason)));
}

// is_unicode_whitespace for a byte below 0x80, inline for the weight loop.
constexpr bool is_ascii_space(unsigned char byte) {
    // These are space, tab, line feed, vertical tab, form feed and carriage return.
    return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
}

// Length of the white-space character at text[pos], or 0 when there is none.
size_t whitespace_at(std::string_view text, size_t pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // A sequence that decode_utf8 cannot read (length 0) counts as non-white-space.
    if (byte < 0x80) return is_unicode_whitespace(byte) ? 1 : 0;
    char32_t cp = 0;
    const size_t len = decode_utf8(text, pos, cp);
    return len != 0 && is_unicode_whitespace(cp) ? len : 0;
}

// Calls f(token) for each token between runs of white space, in order.
template <class F>
void for_each_token(std::string_view text, F&& f) {
    size_t pos = 0;
    const size_t n = text.size();
    while (pos < n) {
        size_t ws;
        while (pos < n && (ws = whitespace_at(text, pos)) != 0) pos += ws;
        if (pos >= n) break;
        const size_t start = pos;
        while (pos < n && whitespace_at(text, pos) == 0) {
            const auto byte = static_cast<unsigned char>(text[pos]);
            char32_t cp = 0;
            const size_t len = byte < 0x80 ? 1 : decode_utf8(text, pos, cp);
            // An undecodable byte advances by one, so the loop always makes progress.
            pos += len == 0 ? 1 : len;
        }
        f(text.substr(start, pos - start));
    }
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           eq_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Splits a header line at its first ':', else its first '=', else its first
// white-space character. nullopt when there is no separator.
std::optional<std::pair<std::string_view, std::string_view>> split_header(std::string_view line) {
    // The ':' search covers the whole line before '=' is tried, so "A = b:c" splits into key "A =
    // b" and value "c".
    size_t at = line.find(':');
    size_t width = 1;
    if (at == std::string_view::npos) at = line.find('=');
    if (at == std::string_view::npos) {
        for (size_t pos = 0; pos < line.size();) {
            const size_t ws = whitespace_at(line, pos);
            if (ws != 0) {
                at = pos;
                width = ws;
                break;
            }
            char32_t cp = 0;
            const auto byte = static_cast<unsigned char>(line[pos]);
            const size_t len = byte < 0x80 ? 1 : decode_utf8(line, pos, cp);
            pos += len == 0 ? 1 : len;
        }
    }
    if (at == std::string_view::npos) return std::nullopt;
    // Adding width skips the separator, which for white space is the character's UTF-8 length.
    return std::make_pair(trim(line.substr(0, at)), trim(line.substr(at + width)));
}

struct Scan {
    HeaderMap headers;
    std::vector<CoordRow> rows;
    std::vector<WeightLines> weights;
    size_t weight_bytes = 0;  // total length of the weight lines
};

Result<Scan, TspError> scan_lines(std::string_view text, PassProgress progress) {
    Scan scan;
    SectionMode mode = SectionMode::Header;
    uint64_t line_no = 0;
    size_t pos = 0;
    bool extend_weights = false;  // the last non-empty line was a weight line
    // The "<=" visits a final line with no line feed, and also the single empty line of empty
    // text. Setting pos to size + 1 ends the loop.
    while (pos <= text.size()) {
        const size_t lf = text.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? text.size() : lf;
        const size_t line_begin = pos;
        std::string_view raw = text.substr(pos, end - pos);
        // A carriage return is stripped only before a line feed.
        if (lf != std::string_view::npos && !raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        ++line_no;
        pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
        progress.at(pos);

        const std::string_view line = trim(raw);
        // Blank lines leave extend_weights as it was, so a blank line between weight lines does
        // not break their run.
        if (line.empty()) continue;
        const bool was_weight_line = extend_weights;
        extend_weights = false;
        // Everything after EOF is ignored.
        if (eq_ignore_ascii_case(line, "EOF")) break;
        if (eq_ignore_ascii_case(line, "NODE_COORD_SECTION")) {
            mode = SectionMode::NodeCoords;
            continue;
        }
        if (eq_ignore_ascii_case(line, "EDGE_WEIGHT_SECTION")) {
            mode = SectionMode::EdgeWeights;
            continue;
        }
        if (eq_ignore_ascii_case(line, "TOUR_SECTION") ||
            eq_ignore_ascii_case(line, "DEPOT_SECTION") ||
            eq_ignore_ascii_case(line, "DISPLAY_DATA_SECTION")) {
            mode = SectionMode::Skipped;
            continue;
        }
        switch (mode) {
            case SectionMode::Header: {
                // Any line whose key starts with COMMENT, in any case, is skipped without being
                // split.
                if (starts_with_ignore_case(line, "COMMENT")) break;
                const auto kv = split_header(line);
                if (!kv || kv->first.empty() || kv->second.empty()) {
                    return problem_error(line_no, "expected a KEY: VALUE header");
                }
                // Keys are uppercased before they are stored. A repeated key keeps its last value
                // and line.
                scan.headers.insert_or_assign(to_ascii_upper(kv->first),
                                              HeaderValue{kv->second, line_no});
                break;
            }
            case SectionMode::NodeCoords:
                scan.rows.push_back(CoordRow{line_no, line});
                break;
            case SectionMode::EdgeWeights:
                // Empty lines between weight lines hold only white space: the
                // run takes them in.
                if (was_weight_line) {
                    // The run's end moves to this line's end, so any blank lines in between are
                    // counted in weight_bytes as well.
                    scan.weight_bytes += end - scan.weights.back().end;
                    scan.weights.back().end = end;
                } else {
                    // A new run starts after a section keyword, for example a second
                    // EDGE_WEIGHT_SECTION, since only weight lines set extend_weights.
                    scan.weights.push_back(WeightLines{line_begin, end, line_no});
                    scan.weight_bytes += end - line_begin;
                }
                extend_weights = true;
                break;
            case SectionMode::Skipped:
                break;
        }
    }
    return scan;
}

Result<HeaderValue, TspError> required_header(const HeaderMap& headers, std::string_view key) {
    const auto it = headers.find(key);
    if (it == headers.end()) {
        return problem_error(1, "required header " + std::string(key) + " is missing");
    }
    return it->second;
}

Result<int64_t, TspError> parse_scale(std::string_view value, uint64_t line) {
    const auto scale = parse_i64(value);
    if (!scale) return problem_error(line, "SCALE must be a positive integer");
    // A value that does not parse and a value below 1 get different messages. SCALE 0, for
    // example, reports "SCALE must be positive".
    if (*scale < 1) return problem_error(line, "SCALE must be positive");
    return *scale;
}

// Reads the coordinate rows of an n-node problem with `axes` coordinates per
// row. Memory stays proportional to the rows until they are known to cover
// all n ids.
template <class Point>
Result<std::vector<Point>, TspError> parse_node_coords(const std::vector<CoordRow>& rows,
                                                       uint64_t n, int axes) {
    if (rows.empty()) return problem_error(1, "NODE_COORD_SECTION is missing or empty");
    // With fewer rows than n, a hash set bounded by the row count is used, so a huge DIMENSION
    // over a few rows never allocates n flags.
    const bool dense = rows.size() >= n;  // only then is an n-sized array justified
    std::vector<bool> seen_dense;
    std::unordered_set<uint64_t> seen_sparse;
    if (dense) {
        seen_dense.assign(n, false);
    } else {
        seen_sparse.reserve(rows.size());
    }
    std::vector<std::pair<uint64_t, Point>> parsed;
    parsed.reserve(rows.size());
    std::vector<std::string_view> tokens;
    for (const CoordRow& row : rows) {
        tokens.clear();
        for_each_token(row.text, [&](std::string_view t) { tokens.push_back(t); });
        // Tokens beyond the id and the axes are ignored.
        if (tokens.size() < static_cast<size_t>(axes) + 1) {
            return problem_error(
                row.line, "expected node id followed by " + std::to_string(axes) + " coordinates");
        }
        const auto id = parse_u64(tokens[0]);
        if (!id || *id < 1 || *id > n) {
            return problem_error(row.line, "node id must be in 1..=" + std::to_string(n));
        }
        // Ids are checked against 1..n first, so the index id - 1 is in range.
        const bool repeated = dense ? seen_dense[*id - 1] : !seen_sparse.insert(*id).second;
        if (repeated) {
            return problem_error(row.line,
                                 "node " + std::to_string(*id) + " appears more than once");
        }
        if (dense) seen_dense[*id - 1] = true;
        double values[3] = {0, 0, 0};
        for (int a = 0; a < axes; ++a) {
            const std::string_view token = tokens[static_cast<size_t>(a) + 1];
            const auto v = parse_f64(token);
            if (!v) {
                return problem_error(row.line,
                                     "coordinate " + std::string(token) + " is not a number");
            }
            values[a] = *v;
        }
        Point p;
        p.x = values[0];
        p.y = values[1];
        // For Point2d the third value stays unused.
        if constexpr (std::is_same_v<Point, Point3d>) p.z = values[2];
        parsed.emplace_back(*id, p);
    }
    // Distinct ids within 1..n mean that parsed.size() equals n exactly when every id is covered.
    // For ids {1, 2, 4} with n = 4, the sorted scan stops at 4 and reports node 3.
    if (parsed.size() < n) {
        // Ids are distinct and within 1..n: the smallest gap is the answer.
        std::vector<uint64_t> ids;
        ids.reserve(parsed.size());
        for (const auto& entry : parsed) ids.push_back(entry.first);
        std::sort(ids.begin(), ids.end());
        uint64_t missing = 1;
        for (const uint64_t id : ids) {
            if (id != missing) break;
            ++missing;
        }
        return problem_error(1,
                             "coordinate row for node " + std::to_string(missing) + " is missing");
    }
    // The n-sized array is made only after every id is known to be present.
    std::vector<Point> points(n);
    for (const auto& [id, p] : parsed) points[id - 1] = p;
    return points;
}

Result<int64_t, TspError> parse_edge_weight(std::string_view token, uint64_t line, int64_t scale) {
    const auto v = parse_f64(token);
    if (!v) {
        return problem_error(line, "edge weight '" + std::string(token) + "' is not a number");
    }
    // The value is scaled before rounding. For example, 1.2345 with scale 1000 gives 1234.5, which
    // std::round turns into 1235. NaN and infinity fail isfinite, and negative values are
    // rejected.
    const double scaled = *v * static_cast<double>(scale);
    if (!std::isfinite(scaled) || scaled < 0.0 || scaled > static_cast<double>(MAX_SAFE_COST)) {
        return problem_error(line,
                             "edge weight '" + std::string(token) + "' is outside the safe range");
    }
    return static_cast<int64_t>(std::round(scaled));
}

enum class Traversal : uint8_t { RowMajor, ColumnMajor };

struct FormatShape {
    Traversal traversal;
    // Inner index l for outer index k: all of 0..n-1, after k (k+1..n-1),
    // before k (0..k-1), from k (k..n-1) or through k (0..k).
    enum class Range : uint8_t { All, AfterK, BeforeK, FromK, ThroughK } range;
    bool full;  // FULL_MATRIX: copy as it stands, no mirroring
};

std::optional<FormatShape> format_shape(std::string_view format) {
    using R = FormatShape::Range;
    // Formats are matched by exact case, so callers pass them uppercased.
    if (format == "FULL_MATRIX") return FormatShape{Traversal::RowMajor, R::All, true};
    if (format == "UPPER_ROW") return FormatShape{Traversal::RowMajor, R::AfterK, false};
    if (format == "LOWER_ROW") return FormatShape{Traversal::RowMajor, R::BeforeK, false};
    // Column-major BeforeK reads column k from rows 0..k-1, so UPPER_COL lists the upper triangle
    // one column at a time.
    if (format == "UPPER_COL") return FormatShape{Traversal::ColumnMajor, R::BeforeK, false};
    if (format == "LOWER_COL") return FormatShape{Traversal::ColumnMajor, R::AfterK, false};
    if (format == "UPPER_DIAG_ROW") return FormatShape{Traversal::RowMajor, R::FromK, false};
    if (format == "LOWER_DIAG_ROW") return FormatShape{Traversal::RowMajor, R::ThroughK, false};
    if (format == "UPPER_DIAG_COL") {
        return FormatShape{Traversal::ColumnMajor, R::ThroughK, false};
    }
    if (format == "LOWER_DIAG_COL") {
        return FormatShape{Traversal::ColumnMajor, R::FromK, false};
    }
    // Any other name yields nullopt, which explicit_entry_count turns into UnsupportedProblem.
    return std::nullopt;
}

// The weight lines' tokens in order with their line numbers: f(token, line)
// for each. Tokens are split at white space as in for_each_token; a line
// number counts the line feeds before the token. No allocation.
template <class F>
void for_each_weight_token(std::string_view text, const std::vector<WeightLines>& runs,
                           PassProgress progress, F&& f) {
    for (const WeightLines& run : runs) {
        // Each run restarts at its first line number. Line feeds inside the run, including those
        // of blank lines, advance the count.
        uint64_t line = run.first_line;
        size_t pos = run.begin;
        const size_t end = run.end;
        while (pos < end) {
            // White space; ASCII bytes without decoding.
            while (pos < end) {
                const auto byte = static_cast<unsigned char>(text[pos]);
                if (byte < 0x80) {
                    if (!is_ascii_space(byte)) break;
                    if (byte == '\n') ++line;
                    ++pos;
                    continue;
                }
                // Non-ASCII white space is never a line feed, so it skips ahead without touching
                // the line count.
                const size_t ws = whitespace_at(text, pos);
                if (ws == 0) break;
                pos += ws;
            }
            if (pos >= end) break;
            const size_t start = pos;
            while (pos < end) {
                const auto byte = static_cast<unsigned char>(text[pos]);
                if (byte < 0x80) {
                    if (is_ascii_space(byte)) break;
                    ++pos;
                    continue;
                }
                if (whitespace_at(text, pos) != 0) break;
                char32_t cp = 0;
                const size_t len = decode_utf8(text, pos, cp);
                // An undecodable byte advances by one inside a token, as in for_each_token.
                pos += len == 0 ? 1 : len;
            }
            f(text.substr(start, pos - start), line);
            // Progress is reported after each token, at the byte offset reached.
            progress.at(pos);
        }
    }
}

// One pass over the weight lines: counts the tokens and, when the count can
// match, converts each straight into its matrix cells. The count is checked
// before any conversion failure is reported, as the file format demands.
Result<std::vector<int64_t>, TspError> expand_explicit_weights(std::string_view text,
                                                               const Scan& scan, uint64_t n,
                                                               std::string_view format,
                                                               int64_t scale,
                                                               PassProgress progress) {
    // The matrix is always n × n, even for triangular formats, so the square is checked for
    // overflow first.
    if (!checked_mul_u64(n, n)) {
        return problem_error(
            1, "DIMENSION " + std::to_string(n) + " squared overflows the unsigned machine word");
    }
    // explicit_entry_count rejects unknown formats, so format_shape cannot return nullopt on the
    // next line.
    TRY_ASSIGN(const uint64_t needed, explicit_entry_count(format, n));
    const FormatShape shape = *format_shape(format);
    // Every token takes at least one byte of the weight lines: the matrix is
    // only made when the count can match, so a huge DIMENSION over a few
    // weights fails on the count without asking for its memory.
    const bool may_match = needed <= scan.weight_bytes;
    std::vector<int64_t> m;
    if (may_match) m.assign(n * n, 0);
    uint64_t count = 0;
    uint64_t last_line = 1;
    // Only the first conversion failure is kept. Tokens are still counted after it, so a count
    // mismatch takes precedence.
    std::optional<Unexpected<TspError>> failure;
    // Outer index k, inner index l within [lo, hi); (row, col) = (k, l) for
    // row-major traversals and (l, k) for column-major ones.
    uint64_t k = 0;
    uint64_t l = 0;
    uint64_t hi = 0;
    // The lambda computes the inner bounds [lo, hi) for an outer index as given by shape.range.
    auto range_of = [&](uint64_t outer, uint64_t& lo_out, uint64_t& hi_out) {
        lo_out = 0;
        hi_out = n;
        switch (shape.range) {
            case FormatShape::Range::All:
                break;
            case FormatShape::Range::AfterK:
                lo_out = outer + 1;
                break;
            case FormatShape::Range::BeforeK:
                hi_out = outer;
                break;
            case FormatShape::Range::FromK:
                lo_out = outer;
                break;
            case FormatShape::Range::ThroughK:
                hi_out = outer + 1;
                break;
        }
    };
    // Moves (k, l) to the next cell of the traversal at or after (k, l).
    auto settle = [&]() {
        // Settling skips outer indices whose range is empty. For LOWER_ROW, k = 0 has range [0,
        // 0), so the first cell is (1, 0). After the last cell, k reaches n and settling stops.
        while (k < n && l >= hi) {
            ++k;
            uint64_t lo = 0;
            if (k < n) range_of(k, lo, hi);
            l = lo;
        }
    };
    {
        uint64_t lo = 0;
        range_of(0, lo, hi);
        l = lo;
        settle();
    }
    for_each_weight_token(text, scan.weights, progress, [&](std::string_view token, uint64_t line) {
        ++count;
        last_line = line;
        // Tokens past the needed count are only counted, so the cursor is never used beyond the
        // last cell.
        if (!may_match || failure || count > needed) return;
        auto w = parse_edge_weight(token, line, scale);
        if (!w.has_value()) {
            failure.emplace(make_unexpected(std::move(w).error()));
            return;
        }
        const uint64_t i = shape.traversal == Traversal::RowMajor ? k : l;
        const uint64_t j = shape.traversal == Traversal::RowMajor ? l : k;
        m[i * n + j] = *w;
        // Triangular formats write both (i, j) and (j, i). FULL_MATRIX writes each cell once, as
        // given.
        if (!shape.full) m[j * n + i] = *w;
        ++l;
        settle();
    });
    if (count != needed) {
        return problem_error(count == 0 ? 1 : last_line,
                             "EDGE_WEIGHT_FORMAT " + std::string(format) + " requires " +
                                 std::to_string(needed) + " weights, got " + std::to_string(count));
    }
    if (failure) return std::move(*failure);
    return m;
}

// validate_utf8 over pieces of about a megabyte, each ending before a lead
// byte, so the pass can report its progress.
bool validate_utf8_in_pieces(std::string_view text, PassProgress progress) {
    // The pieces are 1 MiB long.
    constexpr size_t kPiece = size_t{1} << 20;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = std::min(text.size(), pos + kPiece);
        // A sequence is at most 4 bytes: 4 continuation bytes in a row are
        // invalid wherever they stand.
        for (int back = 0; end < text.size() && back < 4; ++back, --end) {
            if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) break;
            if (back == 3) return false;
        }
        if (!validate_utf8(text.substr(pos, end - pos))) return false;
        pos = end;
        progress.at(pos);
    }
    return true;
}

}  // namespace

Result<uint64_t, TspError> explicit_entry_count(std::string_view format, uint64_t n) {
    const auto shape = format_shape(format);
    if (!shape) {
        return make_unexpected(TspError::unsupported_problem(
            "EDGE_WEIGHT_FORMAT " + std::string(format) + " is not implemented"));
    }
    const auto overflow = [&] {
        return problem_error(1, "explicit matrix entry count for DIMENSION " + std::to_string(n) +
                                    " overflows the unsigned machine word");
    };
    if (shape->full) {
        // FULL_MATRIX needs n × n entries.
        const auto count = checked_mul_u64(n, n);
        if (!count) return overflow();
        return *count;
    }
    const bool with_diagonal =
        shape->range == FormatShape::Range::FromK || shape->range == FormatShape::Range::ThroughK;
    // Triangles need n(n-1)/2 entries without the diagonal or n(n+1)/2 with it. A product of
    // consecutive integers is even, so the halving is exact. For n = 4 that is 6 or 10.
    const uint64_t other = with_diagonal ? n + 1 : (n == 0 ? 0 : n - 1);
    // Only n = UINT64_MAX makes n + 1 wrap to 0.
    if (with_diagonal && other == 0) return overflow();  // n + 1 wrapped
    const auto product = checked_mul_u64(n, other);
    if (!product) return overflow();
    return *product / 2;
}

Result<TsplibProblem, TspError> parse_tsplib(std::string_view text) {
    // The null callback turns progress reporting off.
    return parse_tsplib(text, nullptr);
}

Result<TsplibProblem, TspError> parse_tsplib(std::string_view text,
                                             const std::function<void(size_t)>& passed) {
    // The Scan's views point into text, which stays alive for the whole call.
    TRY_ASSIGN(const Scan scan, scan_lines(text, PassProgress(passed)));
    const HeaderMap& headers = scan.headers;

    TRY_ASSIGN(const HeaderValue type, required_header(headers, "TYPE"));
    if (!eq_ignore_ascii_case(type.value, "TSP")) {
        return make_unexpected(TspError::unsupported_problem("TYPE " + std::string(type.value) +
                                                             " is not a symmetric TSP"));
    }
    TRY_ASSIGN(const HeaderValue dim, required_header(headers, "DIMENSION"));
    const auto parsed_n = parse_u64(dim.value);
    if (!parsed_n) return problem_error(dim.line, "DIMENSION must be a non-negative integer");
    const uint64_t n = *parsed_n;
    // DIMENSION 2, for example, parses but yields DimensionTooSmall instead of a line error.
    if (n < 3) return make_unexpected(TspError::dimension_too_small(n));
    TRY_ASSIGN(const HeaderValue ewt, required_header(headers, "EDGE_WEIGHT_TYPE"));
    std::string weight_type = to_ascii_upper(ewt.value);
    const auto name_it = headers.find("NAME");
    // NAME defaults to "unnamed" and, unlike the types, is kept as written.
    std::string name = name_it == headers.end() ? "unnamed" : std::string(name_it->second.value);
    std::optional<int64_t> given_scale;
    if (const auto it = headers.find("SCALE"); it != headers.end()) {
        // SCALE is parsed and checked whatever the weight type.
        TRY_ASSIGN(given_scale, parse_scale(it->second.value, it->second.line));
    }

    TsplibProblem problem;
    if (weight_type == "EUC_2D" || weight_type == "EXACT_2D") {
        // The EUC types default to scale 1 and the EXACT types to 1000, unless SCALE is given.
        const int64_t scale = given_scale.value_or(weight_type == "EUC_2D" ? 1 : 1000);
        TRY_ASSIGN(auto points, parse_node_coords<Point2d>(scan.rows, n, 2));
        TRY_ASSIGN(problem.metric, Metric::euclidean_2d(std::move(points), scale));
    } else if (weight_type == "EUC_3D" || weight_type == "EXACT_3D") {
        const int64_t scale = given_scale.value_or(weight_type == "EUC_3D" ? 1 : 1000);
        TRY_ASSIGN(auto points, parse_node_coords<Point3d>(scan.rows, n, 3));
        TRY_ASSIGN(problem.metric, Metric::euclidean_3d(std::move(points), scale));
    } else if (weight_type == "EXPLICIT") {
        const int64_t scale = given_scale.value_or(1);
        TRY_ASSIGN(const HeaderValue fmt, required_header(headers, "EDGE_WEIGHT_FORMAT"));
        // The uppercased format is stored in the problem only for EXPLICIT.
        std::string format = to_ascii_upper(fmt.value);
        TRY_ASSIGN(auto weights,
                   expand_explicit_weights(text, scan, n, format, scale, PassProgress(passed)));
        TRY_ASSIGN(problem.metric, Metric::explicit_matrix(n, std::move(weights), scale));
        problem.edge_weight_format = std::move(format);
    } else {
        return make_unexpected(TspError::unsupported_problem(
            "EDGE_WEIGHT_TYPE " + weight_type +
            " is not implemented; supported types are EUC_2D, EXACT_2D, EUC_3D, EXACT_3D, and "
            "symmetric EXPLICIT"));
    }
    problem.name = std::move(name);
    problem.edge_weight_type = std::move(weight_type);
    return problem;
}

namespace {

Result<TsplibProblem, TspError> read_tsplib_bytes(Result<FileBytes, OsError> bytes) {
    // A failed read becomes an Io error that carries the OS code.
    if (!bytes) return make_unexpected(TspError::io(IoError::from_os(bytes.error().code)));
    // The callback is held in a local, so the references kept by each PassProgress stay valid
    // through both passes.
    const auto progress = bytes->progress();
    if (!validate_utf8_in_pieces(bytes->view(), PassProgress(progress))) {
        return make_unexpected(TspError::io(IoError::custom("stream did not contain valid UTF-8")));
    }
    // Parsing starts only after the whole text has been validated as UTF-8.
    return parse_tsplib(bytes->view(), progress);
}

}  // namespace

Result<TsplibProblem, TspError> read_tsplib_file(const std::filesystem::path& path) {
    // In the temporary directory only a regular file of ours is read.
    return read_tsplib_bytes(read_input_file(path));
}

Result<TsplibProblem, TspError> read_tsplib_held(const HeldProblem& problem) {
    // Held bytes go through the same UTF-8 check and parsing as a file's bytes.
    return read_tsplib_bytes(problem.bytes());
}

}  // namespace quelmar
