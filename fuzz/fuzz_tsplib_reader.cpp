// The TSPLIB reader on any text, and the tour and precision checks on what it
// accepts.
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

#include "lkh_bridge/lkh_files.h"
#include "tour/tour.h"
#include "tsplib/tsplib.h"

using namespace quelmar;

// Only inputs the reader accepts reach the checks; everything else ends the run after parsing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto problem = parse_tsplib(text);
    if (!problem.has_value()) return 0;
    const Metric& metric = problem->metric;
    (void)choose_lkh_precision_for(metric, std::nullopt);
    // The identity tour is built only up to 4096 nodes, which bounds the vector and tour that one
    // input can cost.
    if (metric.dimension() <= 4096) {
        std::vector<uint64_t> order(metric.dimension());
        // The order 0, 1, ..., dimension-1 visits nodes in file order; the cache check runs only
        // when from_order accepts it.
        std::iota(order.begin(), order.end(), uint64_t{0});
        if (auto tour = Tour::from_order(order, metric); tour.has_value()) {
            (void)tour->check_caches(metric);
        }
    }
    return 0;
}
