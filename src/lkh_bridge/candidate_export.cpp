/*
 * Checks exported candidate rows for count, node order and self-Dad, then wraps them in an
 * unlabelled artifact; label_candidate_artifact adds the type and source as a separate step.
 */
#include "lkh_bridge/candidate_export.h"

#include <string>
#include <utility>

namespace quelmar {

Result<CandidateArtifact, TspError> validate_candidate_rows(uint64_t n,
                                                            std::vector<CandidateRow> rows) {
    if (rows.size() != n) {
        return make_unexpected(TspError::invalid_candidate_file(
            1, "expected " + std::to_string(n) + " rows, got " + std::to_string(rows.size())));
    }
    for (uint64_t j = 0; j < rows.size(); ++j) {
        const CandidateRow& row = rows[j];
        if (static_cast<uint64_t>(row.node) != j) {
            return make_unexpected(TspError::invalid_candidate_file(
                j + 2, "expected node " + std::to_string(j + 1) + ", got " +
                           std::to_string(static_cast<uint64_t>(row.node) + 1)));
        }
        // Only a self-Dad is rejected here; any other Dad value passes through unchecked.
        if (row.dad && static_cast<uint64_t>(*row.dad) == j) {
            return make_unexpected(
                TspError::invalid_candidate_file(j + 2, "a node cannot be its own Dad"));
        }
    }
    CandidateArtifact artifact;
    artifact.rows = std::move(rows);
    artifact.dimension = n;
    return artifact;
}

void label_candidate_artifact(CandidateArtifact& artifact, CandidateSetType type) {
    artifact.candidate_type = std::string(candidate_set_type_name(type));
    artifact.source = std::string(kLkhCandidateSource);
}

}  // namespace quelmar
