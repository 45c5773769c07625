#include "lkh_shim/problem_loader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lin_kernighan/error.h"
#include "tsplib/tsplib.h"

namespace lkh_shim {

lk::Problem load_problem(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw lk::Error("cannot open problem file " + path + ": " + std::strerror(errno));
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw lk::Error("cannot read problem file " + path);
    auto parsed = quelmar::parse_tsplib(buffer.str());
    if (!parsed.has_value()) throw lk::Error(parsed.error().message());
    return lk::Problem(std::move(parsed.value().metric));
}

}  // namespace lkh_shim
