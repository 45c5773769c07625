/*
 * Runs the worker side of the pipe protocol. It reads one command byte, reads that command's body,
 * asks the backend for the work, then writes a status byte followed by either a result or a
 * message, and flushes. Search requests are decoded and checked against the metric before any
 * polishing. Seed and candidate requests go straight to the backend. Errors that belong to one
 * request become Failed frames, while errors from reading or writing the pipe leave the loop
 * through TRY.
 */
#include "lkh_parallel/worker_loop.h"

#include <string>
#include <utility>
#include <vector>

#include "lkh_bridge/bridge_errors.h"

namespace quelmar {

namespace {

// A Failed frame is the Failed status byte followed by a length-framed string. If writing the
// status byte fails, the string is never written.
Result<void, TspError> write_failed(PipeWriter& output, std::string_view text) {
    TRY(write_protocol_u8(output, static_cast<uint8_t>(WorkerStatus::Failed)));
    return write_protocol_string(output, text);
}

Result<void, TspError> write_failed(PipeWriter& output, const TspError& error) {
    return write_failed(output, display_text(error));
}

// Seed replies and search replies share this framing. An Ok reply is the status byte, then the
// order and cost from write_tour_reply.
Result<void, TspError> write_tour(PipeWriter& output, const Result<WorkerTour, TspError>& reply) {
    if (!reply.has_value()) return write_failed(output, reply.error());
    TRY(write_protocol_u8(output, static_cast<uint8_t>(WorkerStatus::Ok)));
    return write_tour_reply(output, reply->order, reply->cost);
}

}  // namespace

Result<uint64_t, TspError> read_seed_request(PipeReader& input) { return read_protocol_u64(input); }

Result<WorkerTour, TspError> serve_search_request(PipeReader& input, const LkhBackend& backend,
                                                  const Metric& metric) {
    TRY_ASSIGN(uint8_t mode_code, read_protocol_u8(input));
    TRY_ASSIGN(uint64_t time_limit_ms, read_protocol_u64(input));
    TRY_ASSIGN(uint64_t sent_cost, read_protocol_u64(input));
    TRY_ASSIGN(uint32_t count, read_protocol_u32(input));
    std::optional<LkhSearchMode> mode = search_mode_from_code(mode_code);
    const uint64_t dimension = metric.dimension();
    // A bad request is still read to its end so the next one is understood.
    if (!mode || count != dimension) TRY(input.skip(static_cast<uint64_t>(count) * 4));
    // The mode is checked first, so when both the mode and the count are bad, only the unknown
    // mode is reported.
    if (!mode) {
        return make_unexpected(
            lkh_bridge_error("unknown parallel LKH search mode " + std::to_string(mode_code)));
    }
    if (count != dimension) {
        return make_unexpected(
            lkh_bridge_error("parallel request dimension " + std::to_string(count) +
                             " differs from problem dimension " + std::to_string(dimension)));
    }
    // This point is only reached when count equals the dimension, so the vector is sized by the
    // problem and never by an unchecked count. Each node arrives as a u32.
    std::vector<uint64_t> order(count);
    for (uint64_t& node : order) {
        TRY_ASSIGN(node, read_protocol_u32(input));
    }
    // from_order rejects an order that is not a valid tour for this metric and computes the tour's
    // real cost. That cost is compared with the one the parent sent.
    TRY_ASSIGN(Tour tour, Tour::from_order(std::move(order), metric));
    const auto cost = static_cast<int64_t>(sent_cost);
    if (tour.cost() != cost) {
        return make_unexpected(lkh_bridge_error("parallel request cost " + std::to_string(cost) +
                                                " differs from recomputed cost " +
                                                std::to_string(tour.cost())));
    }
    // Only a tour that passed both checks is polished. The reply carries the polished order and
    // its own cost.
    TRY_ASSIGN(PolishOutcome outcome, backend.polish(tour, metric, *mode, time_limit_ms));
    return WorkerTour{outcome.tour.order(), outcome.tour.cost()};
}

Result<void, TspError> serve_worker_requests(PipeReader& input, PipeWriter& output,
                                             const LkhBackend& backend, const Metric& metric) {
    for (;;) {
        // A clean end of input is an empty optional and ends serving with success. A read error is
        // returned as an error instead.
        TRY_ASSIGN(std::optional<uint8_t> command, input.read_byte_or_end());
        if (!command) return {};
        switch (*command) {
            case static_cast<uint8_t>(WorkerCommand::Search):
                TRY(write_tour(output, serve_search_request(input, backend, metric)));
                break;
            case static_cast<uint8_t>(WorkerCommand::Seed): {
                TRY_ASSIGN(uint64_t time_limit_ms, read_seed_request(input));
                auto seed = backend.seed_tour(metric, time_limit_ms);
                // The seed Tour is reshaped into a WorkerTour so that write_tour frames it exactly
                // like a search reply.
                Result<WorkerTour, TspError> reply =
                    seed.has_value()
                        ? Result<WorkerTour, TspError>(WorkerTour{seed->order(), seed->cost()})
                        : Result<WorkerTour, TspError>(make_unexpected(std::move(seed).error()));
                TRY(write_tour(output, reply));
                break;
            }
            // A candidate request has no body after its command byte.
            case static_cast<uint8_t>(WorkerCommand::Candidates): {
                auto artifact = backend.candidate_artifact();
                if (artifact.has_value()) {
                    TRY(write_protocol_u8(output, static_cast<uint8_t>(WorkerStatus::Ok)));
                    TRY(write_candidate_reply(output, *artifact));
                } else {
                    TRY(write_failed(output, artifact.error()));
                }
                break;
            }
            case static_cast<uint8_t>(WorkerCommand::Shutdown):
                return {};
            default:
                // The bare text, not an error's display text: the frame is fixed so.
                TRY(write_failed(output, "unknown worker command " + std::to_string(*command)));
                break;
        }
        // Every reply is flushed before the next command is read, because the parent blocks on the
        // status byte. Shutdown returns before this point since it writes nothing.
        TRY(output.flush());
    }
}

}  // namespace quelmar
