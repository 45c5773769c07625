#include "lin_kernighan/problem.h"

#include <string>

#include "lin_kernighan/error.h"

namespace lk {
namespace {

void check_scale(int64_t scale) {
    if (scale < 1) throw Error("problem scale must be at least 1, got " + std::to_string(scale));
}

}  // namespace

Problem Problem::points_2d(std::vector<double> xy, int64_t scale) {
    check_scale(scale);
    if (xy.size() % 2 != 0 || xy.size() / 2 > static_cast<size_t>(INT32_MAX)) {
        throw Error("2-D coordinates must come in pairs");
    }
    Problem p;
    p.kind_ = ProblemKind::Points2d;
    p.stride_ = 2;
    p.n_ = static_cast<int>(xy.size() / 2);
    p.scale_ = scale;
    p.scale_f_ = static_cast<double>(scale);
    p.coords_ = std::move(xy);
    return p;
}

Problem Problem::points_3d(std::vector<double> xyz, int64_t scale) {
    check_scale(scale);
    if (xyz.size() % 3 != 0 || xyz.size() / 3 > static_cast<size_t>(INT32_MAX)) {
        throw Error("3-D coordinates must come in triples");
    }
    Problem p;
    p.kind_ = ProblemKind::Points3d;
    p.stride_ = 3;
    p.n_ = static_cast<int>(xyz.size() / 3);
    p.scale_ = scale;
    p.scale_f_ = static_cast<double>(scale);
    p.coords_ = std::move(xyz);
    return p;
}

Problem Problem::matrix(int n, std::shared_ptr<const int64_t> weights) {
    if (n < 0 || (n > 0 && weights == nullptr)) throw Error("matrix problem needs its weights");
    Problem p;
    p.kind_ = ProblemKind::Matrix;
    p.stride_ = 0;
    p.n_ = n;
    p.weights_ = std::move(weights);
    return p;
}

}  // namespace lk
