// The immutable problem instance of a solve: the Metric, the CandidateGraph
// built from LKH's candidate export and a 64-bit fingerprint of both. It is
// made by CandidateGraph::build and shared read-only by every thread.
#pragma once

#include "candidate_graph/candidate_graph.h"
