// Checks and labels of LKH's candidate export (in-process or from a worker's
// candidates reply) before it becomes the candidate graph.
#pragma once

#include <cstdint>
#include <vector>

#include "candidate_graph/candidate_graph.h"
#include "settings/lkh_options.h"
#include "tsp_error/tsp_error.h"
#include "util/result.h"

namespace quelmar {

// The label every LKH export carries as its source.
inline constexpr const char* kLkhCandidateSource = "LKH_3_0_10_FFI";

// One row per node in node order, no row its own Dad. Failures are
// InvalidCandidateFile: line 1 "expected {n} rows, got {count}"; line j+2
// "expected node {j+1}, got {node+1}" or "a node cannot be its own Dad".
// Dad and candidate ranges are left to the candidate graph. The artifact has
// no scale, no type, no source and dimension n.
Result<CandidateArtifact, TspError> validate_candidate_rows(uint64_t n,
                                                            std::vector<CandidateRow> rows);

// Sets the type's upper-case name and the source "LKH_3_0_10_FFI".
void label_candidate_artifact(CandidateArtifact& artifact, CandidateSetType type);

}  // namespace quelmar
