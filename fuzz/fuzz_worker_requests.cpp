// The worker's serving loop on any request stream, against an in-process LKH
// for a 10-node problem. Replies go to a descriptor that is read by no one.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/bytes_fd.h"
#include "lkh_bridge/lkh_backend.h"
#include "lkh_parallel/worker_loop.h"
#include "lkh_parallel/worker_protocol.h"
#include "tsplib/tsplib.h"
#include "util/private_files.h"

using namespace quelmar;

namespace {

// A fixed ten-node EUC_2D problem; the backend is initialised once from it, so every input's
// requests meet the same instance.
constexpr const char* kProblem =
    "NAME: fuzz\nTYPE: TSP\nDIMENSION: 10\nEDGE_WEIGHT_TYPE: EUC_2D\nNODE_COORD_SECTION\n"
    "1 0 0\n2 10 0\n3 20 5\n4 30 0\n5 40 10\n6 40 30\n7 25 35\n8 10 30\n9 0 20\n10 15 15\nEOF\n";

struct Worker {
    std::unique_ptr<LkhBackend> backend;
    Metric metric;
};

// Builds the shared worker once. It writes the problem into a fresh temporary directory, sets
// TMPDIR to it, opens the file, parses the same text for the metric, initialises the backend and
// then removes the directory. Any failure aborts, because no input can run without a worker.
Worker* start_worker() {
    char pattern[] = "/tmp/quelmar_fuzz_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) abort();
    ::setenv("TMPDIR", pattern, 1);
    const std::filesystem::path problem = std::filesystem::path(pattern) / "problem.tsp";
    std::ofstream(problem) << kProblem;
    auto source = open_input_file(problem);
    if (!source.has_value()) abort();
    Metric metric = parse_tsplib(kProblem).value().metric;
    auto backend =
        LkhBackend::initialize_local(source->get(), metric, LkhOptions{}, -1, UniqueFd());
    if (!backend.has_value()) abort();
    std::filesystem::remove_all(pattern);
    return new Worker{std::move(backend).value(), std::move(metric)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Function-local statics: the worker and the /dev/null sink are created on the first input,
    // kept for the whole process and never closed.
    static Worker* worker = start_worker();
    static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Each input becomes a fresh descriptor that reads back its bytes; it is closed once the
    // serving loop returns.
    const int fd = bytes_fd(data, size);
    if (fd < 0) return 0;
    PipeReader input(fd);
    PipeWriter output(sink);
    (void)serve_worker_requests(input, output, *worker->backend, worker->metric);
    ::close(fd);
    return 0;
}
