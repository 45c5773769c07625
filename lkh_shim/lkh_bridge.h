// The bridge API over the Lin-Kernighan library: one instance per process, kept
// in process-global state, initialised from a parameter file (bridge.par), then
// asked for candidate sets, seed tours and polished tours, and finally reset.
// Plain values only; node ids are 0-based. The shim takes no lock: every caller
// holds the process-wide LKH lock.
//
// Message buffers: when present with a length above 0 they receive a
// NUL-terminated text cut to the length (the last byte is always NUL); the text
// is empty on success.
//
// Status codes: 0 success, 1 invalid arguments, 2 no instance, 3 an instance
// exists already, 4 the library reported an error, 5 tour length differs from
// the dimension, 6 input tour is no permutation, 7 input cost differs from the
// library's cost of that tour, 8 no complete tour produced.
#pragma once

#include <cstdint>

extern "C" {

// Reads the parameter file and the problem it names, builds the candidate sets.
// Status 0, 1, 3 or 4.
int32_t lkh_bridge_initialize(const char* parameter_file, int32_t* dimension_out, char* message,
                              int32_t message_length);

// As lkh_bridge_initialize, sharing the ascent and the candidate sets through a
// preprocessing file in `companion`, named by a hash of the problem and
// the options (null or empty: no file). The directory is used only while it is
// private to this user (a directory of the effective user, not a link, mode
// 0700): no other user can have put anything there. A valid file is used
// instead of building; otherwise the sets are built and saved there for the
// next process. A missing, damaged or foreign file is never an error, and the
// instance is the same either way. While the file is absent and this
// process's parent claims it, or claims the whole set-up
// (lkh_bridge_claim_setup), the call waits for it; status 4 when the parent
// ends meanwhile.
int32_t lkh_bridge_initialize_cached(const char* parameter_file, const char* companion,
                                     int32_t* dimension_out, char* message, int32_t message_length);

// Claims the set-up of every preprocessing file in the open directory
// `companion` for this process: processes it starts wait for the files
// it builds instead of building their own, until
// lkh_bridge_release_setup_claim. 1 when the claim is held; 0 when it cannot
// be made (no private directory, a claim exists, the file cannot be written),
// and the set-up goes ahead unannounced.
int32_t lkh_bridge_claim_setup(int companion);
// Ends the claim of lkh_bridge_claim_setup; does nothing without one.
void lkh_bridge_release_setup_claim(void);

// Runs `runs` runs (each over its trials) within `time_limit_seconds` (<= 0 or
// NaN: no limit) and writes the best tour and its cost. Status 0, 1, 2, 4 or 8.
int32_t lkh_bridge_find_seed(double time_limit_seconds, int32_t runs, int32_t* tour_out,
                             int32_t capacity, int64_t* cost_out, char* message,
                             int32_t message_length);

// Improves `tour` (count ids, cost `cost`) with search mode 0 (full), 2 (2-opt)
// or 3 (3-opt). Status 0, 1, 2, 4, 5, 6, 7 or 8.
int32_t lkh_bridge_polish(const int32_t* tour, int32_t count, int64_t cost, int32_t mode,
                          double time_limit_seconds, int32_t* tour_out, int64_t* cost_out,
                          char* message, int32_t message_length);

// Number of candidates of `node`; -1 when not initialised or out of range.
int32_t lkh_bridge_candidate_count(int32_t node);

// Writes the node's Dad (when dad_out is given; -1 for none), then its
// candidates and alpha values; returns the count written or -1.
int32_t lkh_bridge_export_candidates(int32_t node, int32_t* dad_out, int32_t* ids_out,
                                     int32_t* alphas_out, int32_t capacity);

// Frees the instance; does nothing when none exists.
void lkh_bridge_reset(void);

// Error printer of the library: formats into the error text; inside a guarded
// entry it makes that entry return status 4, outside one it ends the process.
void lkh_bridge_error_printer(const char* format, ...);
// Trace printer of the library: prints nothing.
void lkh_bridge_trace_printer(const char* format, ...);
// Elapsed process time in seconds (milliseconds / 1000.0).
double lkh_bridge_clock_seconds(void);
}

namespace quelmar {
class Metric;
}

// As lkh_bridge_initialize_cached, reading bridge.par and (without `metric`)
// problem.tsp through `directory_fd`, the LKH directory held open by its
// maker, never through a name: what another user may have put under the
// directory's name since it was made is never read. `metric`, when given, is
// the problem the caller read already from the same bytes: the file is not
// read again, and the instance is the same either way. `parameter_file`
// names bridge.par in messages only. `companion` is the open companion
// directory (-1: none), used as lkh_bridge_initialize_cached uses its path.
// Status 1 for a negative LKH directory descriptor.
int32_t lkh_bridge_initialize_in(int directory_fd, const char* parameter_file, int companion,
                                 const quelmar::Metric* metric, int32_t* dimension_out,
                                 char* message, int32_t message_length);
