// The bridge over one lk::Solver held in process-global state.
// Every guarded entry (initialise, find seed, polish) clears the error text,
// marks the call active and catches the library's lk::Error, which plays the
// part of the error printer's non-local return: the entry answers status 4 with
// the text. Nothing is printed, ever: a worker's standard output carries its
// binary protocol.
// No move configuration is saved and restored around a search: the solver
// derives each search's moves from its parameters, so a 2-opt, 3-opt or
// failed polish can never leave another configuration in force.
#include "lkh_shim/lkh_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lin_kernighan/clock.h"
#include "lin_kernighan/error.h"
#include "lin_kernighan/params.h"
#include "lin_kernighan/preprocessing.h"
#include "lin_kernighan/solver.h"
#include "lin_kernighan/tour_check.h"
#include "lkh_shim/problem_loader.h"
#include "util/os.h"
#include "util/private_files.h"

namespace {

constexpr size_t kErrorTextSize = 1024;

struct ShimState {
    bool initialised = false;
    bool call_active = false;
    char error_text[kErrorTextSize] = {};
    std::unique_ptr<lk::Solver> solver;
    double time_limit = DBL_MAX;  // seconds
    double start_time = 0.0;      // clock seconds when the limit was set
    std::optional<lk::PreprocessingClaim> setup_claim;
};

ShimState& state() {
    static ShimState s;
    return s;
}

class ShimClock final : public lk::Clock {
 public:
    double seconds() const override { return lkh_bridge_clock_seconds(); }
};

const ShimClock& shim_clock() {
    static const ShimClock clock;
    return clock;
}

// Raised by the error printer inside a guarded entry.
struct PrinterReturn {};

void set_error_text(std::string_view text) {
    char* dst = state().error_text;
    size_t n = std::min(text.size(), kErrorTextSize - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

void write_message(char* message, int32_t length, std::string_view text) {
    if (message == nullptr || length <= 0) return;
    size_t n = std::min(text.size(), static_cast<size_t>(length) - 1);
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
    message[length - 1] = '\0';
}

int32_t fail(char* message, int32_t length, int32_t status, std::string_view text) {
    write_message(message, length, text);
    return status;
}

void set_time_limits(double seconds) {
    ShimState& s = state();
    s.time_limit = (seconds > 0.0) ? seconds : DBL_MAX;  // NaN compares false
    s.start_time = lkh_bridge_clock_seconds();
}

// Threads for the runs of one seed request. The seed race asks up to four
// processes at once for R runs each, so each takes a quarter of the processors.
int seed_run_threads(int32_t runs) {
    const size_t processors = quelmar::available_processors();
    return static_cast<int>(std::clamp<size_t>(processors / 4, 1, static_cast<size_t>(runs)));
}

lk::Deadline current_deadline() {
    const ShimState& s = state();
    if (s.time_limit >= DBL_MAX) return lk::Deadline::never();
    return lk::Deadline(shim_clock(), s.start_time + s.time_limit);
}

// Runs `body` as a guarded entry. Library failures become status 4 with their
// text; `on_error` runs first.
template <typename Body, typename OnError>
int32_t guarded(char* message, int32_t length, Body body, OnError on_error) {
    ShimState& s = state();
    s.error_text[0] = '\0';
    s.call_active = true;
    try {
        int32_t status = body();
        s.call_active = false;
        return status;
    } catch (const PrinterReturn&) {
    } catch (const lk::Error& e) {
        set_error_text(e.what());
    } catch (const std::bad_alloc&) {
        set_error_text("out of memory");
    } catch (const std::exception& e) {
        set_error_text(e.what());
    }
    s.call_active = false;
    on_error();
    return fail(message, length, 4, s.error_text);
}

// The companion directory, when only this user can have written it: anything
// else in a shared temporary directory may be another user's, planted to feed
// us its candidate sets or to block us. Everything in it is reached from its
// descriptor, so a name swapped later changes nothing. -1: none.
int private_companion(int companion) {
    return quelmar::is_private_directory(companion) ? companion : -1;
}

// The name in a companion directory whose claim covers the whole set-up.
constexpr const char* kSetupClaimName = "setup";

// The preprocessing file at `path` as read_preprocessing finds it, waiting
// while it is absent and this process's parent claims it, or claims the whole
// set-up: a worker started before its parent's own set-up loads the file the
// parent builds. The wait ends when the file appears, when the claim goes
// without it (a failed build: the caller builds) or when the parent is gone (a
// failed start-up). A claim of any other process is not waited for, and the
// directory is private to this user, so nobody else can make one.
lk::PreprocessingLoad read_or_await(int companion, const std::string& name,
                                    const lk::PreprocessingKey& key) {
    const pid_t parent = ::getppid();
    auto parent_claims = [&] {
        return lk::preprocessing_claim_owner(companion, name) == parent ||
               lk::preprocessing_claim_owner(companion, kSetupClaimName) == parent;
    };
    for (;;) {
        lk::PreprocessingLoad load = lk::read_preprocessing(companion, name, key);
        if (load.status != lk::PreprocessingRead::Absent) return load;
        // The file is renamed into place before the claim goes: read again.
        if (!parent_claims()) return lk::read_preprocessing(companion, name, key);
        if (::getppid() != parent) {
            lkh_bridge_error_printer("the process preparing the candidate sets has ended");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A solver whose candidate sets come from the preprocessing file when it holds
// this problem's and options' sets, else are built and saved there, under a
// claim for the processes waiting for them. Saving is best effort, and an
// intact file of other options (a name collision) is left alone.
std::unique_ptr<lk::Solver> shared_solver(int companion, uint64_t fingerprint,
                                          lk::Parameters params, lk::Problem problem) {
    const lk::PreprocessingKey key =
        lk::preprocessing_key(params, fingerprint, problem.dimension());
    const std::string name = lk::preprocessing_path("", key);
    lk::PreprocessingLoad load = read_or_await(companion, name, key);
    if (load.build.has_value()) {
        return std::make_unique<lk::Solver>(std::move(params), std::move(problem), shim_clock(),
                                            std::move(*load.build));
    }
    const bool save = load.status != lk::PreprocessingRead::Foreign;
    std::optional<lk::PreprocessingClaim> claim;
    if (save) claim.emplace(companion, name);
    lk::CandidateBuild build = lk::build_candidates(problem, params, shim_clock());
    if (save) lk::write_preprocessing(companion, name, key, build);
    claim.reset();
    return std::make_unique<lk::Solver>(std::move(params), std::move(problem), shim_clock(),
                                        std::move(build));
}

}  // namespace

extern "C" {

void lkh_bridge_error_printer(const char* format, ...) {
    char buffer[kErrorTextSize];
    va_list args;
    va_start(args, format);
    if (format == nullptr) {
        buffer[0] = '\0';
    } else {
        std::vsnprintf(buffer, sizeof buffer, format, args);
    }
    va_end(args);
    buffer[kErrorTextSize - 1] = '\0';
    set_error_text(buffer);
    if (state().call_active) throw PrinterReturn{};
    std::_Exit(EXIT_FAILURE);
}

void lkh_bridge_trace_printer(const char* /*format*/, ...) {}

double lkh_bridge_clock_seconds(void) {
    double ms = std::floor(lk::process_clock().seconds() * 1000.0);
    return ms / 1000.0;
}

int32_t lkh_bridge_initialize(const char* parameter_file, int32_t* dimension_out, char* message,
                              int32_t message_length) {
    return lkh_bridge_initialize_cached(parameter_file, nullptr, dimension_out, message,
                                        message_length);
}

}  // extern "C"

namespace {

// The body of the initialising entries; `metric`, when given, is the problem
// its caller has read already from the file the parameter file names.
// `directory_fd`, when not -1, is the LKH directory holding bridge.par and
// problem.tsp: both are read through it, and `parameter_file` only names
// bridge.par in messages.
int32_t initialize(const char* parameter_file, int directory_fd, int companion,
                   const quelmar::Metric* metric, int32_t* dimension_out, char* message,
                   int32_t message_length) {
    ShimState& s = state();
    if (parameter_file == nullptr || parameter_file[0] == '\0' || dimension_out == nullptr) {
        return fail(message, message_length, 1, "parameter file and dimension output are required");
    }
    if (s.initialised) {
        return fail(message, message_length, 3, "an LKH instance is already initialized");
    }
    return guarded(
        message, message_length,
        [&]() -> int32_t {
            const bool in_directory = directory_fd >= 0;
            lk::Parameters params = in_directory ? lk::read_parameter_file_at(
                                                       directory_fd, "bridge.par", parameter_file)
                                                 : lk::read_parameter_file(parameter_file);
            params.trace_level = 0;  // forced: the library never prints anyway
            lkh_shim::LoadedProblem loaded =
                metric != nullptr ? lkh_shim::loaded_problem(*metric)
                : in_directory
                    ? lkh_shim::load_problem_at(directory_fd, "problem.tsp", params.problem_file)
                    : lkh_shim::load_problem(params.problem_file);
            lk::Problem& problem = loaded.problem;
            if (problem.dimension() < 1) {
                lkh_bridge_error_printer(
                    "the embedded bridge supports symmetric single-tour TSP only");
            }
            s.start_time = lkh_bridge_clock_seconds();
            // Built aside and installed only when complete: a failure leaves nothing.
            std::unique_ptr<lk::Solver> solver;
            if (const int checked = private_companion(companion); checked >= 0) {
                solver = shared_solver(checked, loaded.fingerprint, std::move(params),
                                       std::move(problem));
            } else {
                solver = std::make_unique<lk::Solver>(std::move(params), std::move(problem),
                                                      shim_clock());
            }
            solver->clear_best_cost();
            *dimension_out = solver->dimension();
            s.solver = std::move(solver);
            s.initialised = true;
            write_message(message, message_length, "");
            return 0;
        },
        [] {});
}

}  // namespace

extern "C" int32_t lkh_bridge_initialize_cached(const char* parameter_file, const char* companion,
                                                int32_t* dimension_out, char* message,
                                                int32_t message_length) {
    std::optional<quelmar::PrivateDirectory> opened_companion;
    if (companion != nullptr && companion[0] != '\0') {
        if (auto opened = quelmar::open_private_directory(companion); opened.has_value()) {
            opened_companion = std::move(opened).value();
        }
    }
    return initialize(parameter_file, -1, opened_companion ? opened_companion->fd.get() : -1,
                      nullptr, dimension_out, message, message_length);
}

int32_t lkh_bridge_initialize_in(int directory_fd, const char* parameter_file, int companion,
                                 const quelmar::Metric* metric, int32_t* dimension_out,
                                 char* message, int32_t message_length) {
    if (directory_fd < 0) {
        return fail(message, message_length, 1, "an LKH directory descriptor is required");
    }
    return initialize(parameter_file, directory_fd, companion, metric, dimension_out, message,
                      message_length);
}

extern "C" int32_t lkh_bridge_claim_setup(int companion) {
    ShimState& s = state();
    if (s.setup_claim.has_value()) return 0;
    const int checked = private_companion(companion);
    if (checked < 0) return 0;
    s.setup_claim.emplace(checked, kSetupClaimName);
    if (s.setup_claim->held()) return 1;
    s.setup_claim.reset();
    return 0;
}

extern "C" void lkh_bridge_release_setup_claim(void) { state().setup_claim.reset(); }

extern "C" {

int32_t lkh_bridge_find_seed(double time_limit_seconds, int32_t runs, int32_t* tour_out,
                             int32_t capacity, int64_t* cost_out, char* message,
                             int32_t message_length) {
    ShimState& s = state();
    if (!s.initialised) return fail(message, message_length, 2, "LKH is not initialized");
    lk::Solver& solver = *s.solver;
    int n = solver.dimension();
    if (runs <= 0 || tour_out == nullptr || capacity < n || cost_out == nullptr) {
        return fail(message, message_length, 1, "seed output buffer is invalid");
    }
    return guarded(
        message, message_length,
        [&]() -> int32_t {
            set_time_limits(time_limit_seconds);
            lk::Deadline deadline = current_deadline();
            solver.clear_best_cost();
            // Without a time limit the runs depend only on their seeds: made
            // side by side, they are merged below in run order as ever.
            std::vector<lk::RunTour> ahead;
            if (s.time_limit >= DBL_MAX && runs > 1) {
                ahead = solver.runs_ahead(runs, seed_run_threads(runs));
            }
            bool counted = false;
            for (int32_t run = 1; run <= runs; ++run) {
                if (s.time_limit <= lkh_bridge_clock_seconds() - s.start_time) break;
                int64_t cost = lk::kNoCost;
                if (ahead.empty()) {
                    cost = solver.run(deadline);
                } else {
                    cost = solver.adopt_run(std::move(ahead[static_cast<size_t>(run - 1)]));
                    // A run that failed leaves the generator where run() would
                    // not: go on run by run.
                    if (cost == lk::kNoCost) ahead.clear();
                }
                if (cost == lk::kNoCost) continue;
                // Merging needs a best tour of this call to merge with.
                if (solver.best_cost() != lk::kNoCost) cost = solver.merge_with_best(cost);
                solver.record_best(cost);
                counted = true;
                solver.advance_seed();
            }
            const std::vector<int>& best = solver.best_tour();
            if (!counted || solver.best_cost() == lk::kNoCost ||
                best.size() != static_cast<size_t>(n)) {
                return fail(message, message_length, 8, "LKH did not produce a complete seed tour");
            }
            for (int i = 0; i < n; ++i) {
                if (best[i] < 0 || best[i] >= n) {
                    return fail(message, message_length, 8,
                                "LKH did not produce a complete seed tour");
                }
                tour_out[i] = best[i];
            }
            *cost_out = solver.best_cost();
            write_message(message, message_length, "");
            return 0;
        },
        [] {});
}

int32_t lkh_bridge_polish(const int32_t* tour, int32_t count, int64_t cost, int32_t mode,
                          double time_limit_seconds, int32_t* tour_out, int64_t* cost_out,
                          char* message, int32_t message_length) {
    ShimState& s = state();
    if (!s.initialised) return fail(message, message_length, 2, "LKH is not initialized");
    lk::Solver& solver = *s.solver;
    int n = solver.dimension();
    if (count != n) {
        return fail(message, message_length, 5,
                    "tour dimension does not match the initialized LKH instance");
    }
    if (tour_out == nullptr || cost_out == nullptr) {
        return fail(message, message_length, 1, "polish output buffers are required");
    }
    if (mode != 0 && mode != 2 && mode != 3) {
        return fail(message, message_length, 1, "unknown LKH search mode");
    }
    return guarded(
        message, message_length,
        [&]() -> int32_t {
            constexpr std::string_view kNotPermutation =
                "input tour is not a permutation of the LKH nodes";
            if (tour == nullptr) return fail(message, message_length, 6, kNotPermutation);
            const std::span<const int32_t> order(tour, static_cast<size_t>(count));
            lk::TourFault fault = lk::TourFault::None;
            try {
                fault = lk::tour_fault(order, n);
            } catch (const std::bad_alloc&) {
                lkh_bridge_error_printer("unable to allocate permutation validation buffer");
            }
            if (fault != lk::TourFault::None) {
                return fail(message, message_length, 6, kNotPermutation);
            }
            solver.load_tour(order);
            int64_t own = solver.current_cost_via_pi();
            if (own != cost) {
                return fail(message, message_length, 7,
                            "input tour cost " + std::to_string(cost) + " differs from LKH cost " +
                                std::to_string(own));
            }
            set_time_limits(time_limit_seconds);
            int64_t result =
                solver.lin_kernighan(static_cast<lk::PolishMode>(mode), current_deadline());
            const std::vector<int>& out = solver.current_tour();
            if (out.size() != static_cast<size_t>(n)) {
                return fail(message, message_length, 8, "LKH returned an invalid tour");
            }
            for (int i = 0; i < n; ++i) {
                if (out[i] < 0 || out[i] >= n) {
                    return fail(message, message_length, 8, "LKH returned an invalid tour");
                }
                tour_out[i] = out[i];
            }
            *cost_out = result;
            write_message(message, message_length, "");
            return 0;
        },
        [] {});
}

int32_t lkh_bridge_candidate_count(int32_t node) {
    const ShimState& s = state();
    if (!s.initialised || node < 0 || node >= s.solver->dimension()) return -1;
    return static_cast<int32_t>(s.solver->candidates().lists[node].size());
}

int32_t lkh_bridge_export_candidates(int32_t node, int32_t* dad_out, int32_t* ids_out,
                                     int32_t* alphas_out, int32_t capacity) {
    const ShimState& s = state();
    if (!s.initialised || node < 0 || node >= s.solver->dimension()) return -1;
    const lk::CandidateSet& set = s.solver->candidates();
    if (dad_out != nullptr) *dad_out = set.dad[node];
    const auto& list = set.lists[node];
    auto count = static_cast<int32_t>(list.size());
    if (capacity < count) return -1;
    if (count == 0) return 0;
    if (ids_out == nullptr || alphas_out == nullptr) return -1;
    for (int32_t k = 0; k < count; ++k) {
        ids_out[k] = list[k].to;
        int64_t a = std::clamp<int64_t>(list[k].alpha, 0, INT32_MAX);
        alphas_out[k] = static_cast<int32_t>(a);
    }
    return count;
}

void lkh_bridge_reset(void) {
    ShimState& s = state();
    if (!s.initialised) return;
    s.solver.reset();
    s.initialised = false;
}

}  // extern "C"
