#include "lkh_shim/problem_loader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "lin_kernighan/error.h"
#include "lin_kernighan/preprocessing.h"
#include "tsplib/tsplib.h"

namespace lkh_shim {

LoadedProblem load_problem(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw lk::Error("cannot open problem file " + path + ": " + std::strerror(errno));
    }
    // One buffer of the file's size: a matrix problem's text is large.
    std::string text;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) {
        text.resize(static_cast<size_t>(size));
        in.read(text.data(), size);
        if (in.gcount() != size) throw lk::Error("cannot read problem file " + path);
    } else if (size < 0) {  // not seekable
        in.clear();
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (in.bad()) throw lk::Error("cannot read problem file " + path);
    const uint64_t fingerprint = lk::problem_fingerprint(text);
    auto parsed = quelmar::parse_tsplib(text);
    std::string().swap(text);
    if (!parsed.has_value()) throw lk::Error(parsed.error().message());
    return LoadedProblem{lk::Problem(std::move(parsed.value().metric)), fingerprint};
}

}  // namespace lkh_shim
