// A scripted stand-in for "quelmar --lkh-worker" that behaves by its
// candidate-set type, so one script can drive every variant of a seed race.
// The file after "--problem" holds lines "{type} {action}", type in the
// command-line form ("alpha", "delaunay", ...):
//   {type} dimension N           start-up reply: dimension N (default 5)
//   {type} startup failed TEXT   start-up failure
//   {type} startup stop          stops itself before its start-up reply
//   {type} pool stop             the same, but only when a worker of its type
//                                started before (the pool's, after the race)
//   {type} seed COST n0 n1 ...   seed reply: that tour and cost
//   {type} seed failed TEXT      seed rejected
//   {type} candidates failed TEXT
//   {type} search failed TEXT    polish rejected
// Other lines are ignored, so the script may follow the EOF line of a TSPLIB
// problem that a solve reads too. Without a seed line the tour is 0..N-1 at
// cost 0. Candidates: node i lists i+1 (mod N) with alpha 0 and has no Dad.
// A polish gets its own tour and cost back. Each started process appends its
// type to the file a line "log PATH" names (the problem comes as a held
// descriptor, without a name to put the file beside), so tests can count the
// workers.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lkh_parallel/worker_protocol.h"

using namespace quelmar;

namespace {

std::string argument(int argc, char** argv, std::string_view name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == name) return argv[i + 1];
    }
    return {};
}

void flush_or_exit(PipeWriter& out) {
    if (!out.flush().has_value()) _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string script = argument(argc, argv, "--problem");
    const std::string type = argument(argc, argv, "--candidate-set-type");
    std::string log;
    {
        std::ifstream in_script(script);
        for (std::string line; std::getline(in_script, line);) {
            if (line.rfind("log ", 0) == 0) log = line.substr(4);
        }
    }
    bool started_before = false;
    if (!log.empty()) {
        {
            std::ifstream earlier(log);
            for (std::string line; std::getline(earlier, line);) started_before |= line == type;
        }
        std::ofstream started(log, std::ios::app);
        started << type << '\n';
    }
    uint64_t dimension = 5;
    std::string startup_failure, seed_failure, candidates_failure, search_failure;
    std::vector<uint64_t> seed_order;
    uint64_t seed_cost = 0;
    bool seed_given = false;
    bool stop_at_startup = false;
    std::ifstream in_script(script);
    for (std::string line; std::getline(in_script, line);) {
        std::istringstream words(line);
        std::string who, action;
        words >> who >> action;
        if (who != type) continue;
        std::string rest;
        std::getline(words, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (action == "dimension") {
            dimension = std::stoull(rest);
        } else if (action == "startup" && rest == "stop") {
            stop_at_startup = true;
        } else if (action == "pool" && rest == "stop") {
            stop_at_startup = stop_at_startup || started_before;
        } else if (action == "startup") {
            startup_failure = rest.substr(rest.find(' ') + 1);
        } else if (action == "candidates") {
            candidates_failure = rest.substr(rest.find(' ') + 1);
        } else if (action == "search") {
            search_failure = rest.substr(rest.find(' ') + 1);
        } else if (action == "seed" && rest.rfind("failed ", 0) == 0) {
            seed_failure = rest.substr(7);
        } else if (action == "seed") {
            std::istringstream numbers(rest);
            numbers >> seed_cost;
            for (uint64_t v; numbers >> v;) seed_order.push_back(v);
            seed_given = true;
        }
    }
    if (!seed_given) {
        for (uint64_t i = 0; i < dimension; ++i) seed_order.push_back(i);
    }

    PipeReader in(STDIN_FILENO);
    PipeWriter out(STDOUT_FILENO);
    if (stop_at_startup) {
        ::raise(SIGSTOP);
        return 0;
    }
    if (!startup_failure.empty()) {
        (void)write_protocol_u8(out, 1);
        (void)write_protocol_string(out, startup_failure);
        flush_or_exit(out);
        return 0;
    }
    (void)write_protocol_u8(out, 0);
    (void)write_protocol_u32(out, static_cast<uint32_t>(dimension));
    flush_or_exit(out);

    for (;;) {
        auto command = in.read_byte_or_end();
        if (!command.has_value() || !command->has_value()) return 0;
        const uint8_t byte = **command;
        if (byte == 0xFF) return 0;
        if (byte == 0x01) {
            (void)read_protocol_u8(in);
            (void)read_protocol_u64(in);
            const auto cost = read_protocol_u64(in).value_or(0);
            std::vector<uint64_t> order(read_protocol_u32(in).value_or(0));
            for (uint64_t& node : order) node = read_protocol_u32(in).value_or(0);
            if (!search_failure.empty()) {
                (void)write_protocol_u8(out, 1);
                (void)write_protocol_string(out, search_failure);
            } else {
                (void)write_protocol_u8(out, 0);
                (void)write_tour_reply(out, order, static_cast<int64_t>(cost));
            }
        } else if (byte == 0x02) {
            (void)read_protocol_u64(in);
            if (!seed_failure.empty()) {
                (void)write_protocol_u8(out, 1);
                (void)write_protocol_string(out, seed_failure);
            } else {
                (void)write_protocol_u8(out, 0);
                (void)write_tour_reply(out, seed_order, static_cast<int64_t>(seed_cost));
            }
        } else if (byte == 0x03) {
            if (!candidates_failure.empty()) {
                (void)write_protocol_u8(out, 1);
                (void)write_protocol_string(out, candidates_failure);
            } else {
                CandidateArtifact artifact;
                artifact.dimension = dimension;
                for (uint64_t i = 0; i < dimension; ++i) {
                    CandidateRow row;
                    row.node = i;
                    row.candidates.emplace_back((i + 1) % dimension, 0);
                    artifact.rows.push_back(row);
                }
                (void)write_protocol_u8(out, 0);
                (void)write_candidate_reply(out, artifact);
            }
        } else {
            (void)write_protocol_u8(out, 1);
            (void)write_protocol_string(out, "unexpected request " + std::to_string(byte));
        }
        flush_or_exit(out);
    }
}
