// A scripted stand-in for "quelmar --lkh-worker", for the failure paths the
// real worker cannot be made to take. It reads the file given after
// "--problem" as a script, one action per line:
//   startup ok N | startup failed TEXT | startup raw BYTE | startup close
//   startup stop | startup sleep MS N | startup busy MS N
//   reply echo | reply failed TEXT | reply raw BYTE | reply count N
//   reply die | reply garbage | reply stop | reply half-stop
//   reply tour COST n0 n1 ...
// The start-up line is used first; then each request (read completely) takes
// the next reply line, and "reply echo" is used once the script runs out.
// "stop" stops the worker (SIGSTOP on itself) without answering; "half-stop"
// writes a status byte first, so the parent waits inside the reply.
// At start-up "stop" stops the worker before it answers; "sleep" and "busy"
// wait MS ms, off or on the CPU, then answer "ok N".
// "echo" answers a search with the same tour and cost, a seed with the tour
// 0..N-1 at cost 0 and candidates with an empty row per node; "tour" answers
// a search or seed with the given tour and cost, whatever was asked.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lkh_parallel/worker_protocol.h"

using namespace quelmar;

namespace {

std::vector<std::string> read_script(int argc, char** argv) {
    std::vector<std::string> lines;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--problem") {
            std::ifstream in(argv[i + 1]);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
    }
    return lines;
}

bool starts_with(const std::string& line, std::string_view prefix) {
    return line.rfind(prefix, 0) == 0;
}

void flush_or_exit(PipeWriter& out) {
    if (!out.flush().has_value()) _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> script = read_script(argc, argv);
    size_t next = 0;
    PipeReader in(STDIN_FILENO);
    PipeWriter out(STDOUT_FILENO);
    uint64_t dimension = 0;

    std::string startup = next < script.size() ? script[next++] : "startup ok 5";
    if (startup == "startup stop") {
        ::raise(SIGSTOP);
        return 0;
    }
    if (starts_with(startup, "startup sleep ") || starts_with(startup, "startup busy ")) {
        std::istringstream words(startup.substr(startup.find(' ', 8) + 1));
        uint64_t ms = 0;
        uint64_t n = 0;
        words >> ms >> n;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        if (starts_with(startup, "startup sleep ")) {
            std::this_thread::sleep_until(until);
        } else {
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        startup = "startup ok " + std::to_string(n);
    }
    if (starts_with(startup, "startup ok ")) {
        dimension = std::stoull(startup.substr(11));
        (void)write_protocol_u8(out, 0);
        (void)write_protocol_u32(out, static_cast<uint32_t>(dimension));
    } else if (starts_with(startup, "startup failed ")) {
        (void)write_protocol_u8(out, 1);
        (void)write_protocol_string(out, startup.substr(15));
    } else if (starts_with(startup, "startup raw ")) {
        (void)write_protocol_u8(out, static_cast<uint8_t>(std::stoul(startup.substr(12))));
    } else {
        return 0;  // "startup close"
    }
    flush_or_exit(out);

    for (;;) {
        auto command = in.read_byte_or_end();
        if (!command.has_value() || !command->has_value()) return 0;
        const uint8_t byte = **command;
        if (byte == 0xFF) return 0;
        std::vector<uint64_t> order;
        uint64_t cost = 0;
        if (byte == 0x01) {
            (void)read_protocol_u8(in);
            (void)read_protocol_u64(in);
            cost = read_protocol_u64(in).value_or(0);
            uint32_t n = read_protocol_u32(in).value_or(0);
            for (uint32_t k = 0; k < n; ++k) order.push_back(read_protocol_u32(in).value_or(0));
        } else if (byte == 0x02) {
            (void)read_protocol_u64(in);
            for (uint64_t k = 0; k < dimension; ++k) order.push_back(k);
        }
        const std::string action = next < script.size() ? script[next++] : "reply echo";
        if (action == "reply die") {
            ::raise(SIGKILL);
        } else if (action == "reply stop" || action == "reply half-stop") {
            if (action == "reply half-stop") {
                (void)write_protocol_u8(out, 0);
                flush_or_exit(out);
            }
            ::raise(SIGSTOP);
            continue;  // woken again: the request stays unanswered
        } else if (starts_with(action, "reply failed ")) {
            (void)write_protocol_u8(out, 1);
            (void)write_protocol_string(out, action.substr(13));
        } else if (starts_with(action, "reply raw ")) {
            (void)write_protocol_u8(out, static_cast<uint8_t>(std::stoul(action.substr(10))));
        } else if (starts_with(action, "reply count ")) {
            uint64_t count = std::stoull(action.substr(12));
            (void)write_protocol_u8(out, 0);
            if (byte == 0x03) {
                (void)write_protocol_u32(out, static_cast<uint32_t>(count));
                for (uint64_t k = 0; k < count; ++k) {
                    (void)write_protocol_u64(out, kNoDad);
                    (void)write_protocol_u32(out, 1);
                    (void)write_protocol_u32(out, static_cast<uint32_t>((k + 1) % count));
                    (void)write_protocol_u64(out, 0);
                }
            } else {
                (void)write_protocol_u64(out, 0);
                (void)write_protocol_u32(out, static_cast<uint32_t>(count));
                for (uint64_t k = 0; k < count; ++k) (void)write_protocol_u32(out, 0);
            }
        } else if (starts_with(action, "reply tour ")) {
            std::istringstream numbers(action.substr(11));
            int64_t scripted_cost = 0;
            numbers >> scripted_cost;
            std::vector<uint64_t> scripted;
            for (uint64_t node; numbers >> node;) scripted.push_back(node);
            (void)write_protocol_u8(out, 0);
            (void)write_tour_reply(out, scripted, scripted_cost);
        } else if (action == "reply garbage") {
            // A status byte and half a cost, then the worker ends.
            (void)write_protocol_u8(out, 0);
            (void)write_protocol_u32(out, 0);
            flush_or_exit(out);
            _exit(0);
        } else if (byte == 0x03) {
            (void)write_protocol_u8(out, 0);
            (void)write_protocol_u32(out, static_cast<uint32_t>(dimension));
            for (uint64_t k = 0; k < dimension; ++k) {
                (void)write_protocol_u64(out, kNoDad);
                (void)write_protocol_u32(out, 0);
            }
        } else if (byte == 0x01 || byte == 0x02) {
            (void)write_protocol_u8(out, 0);
            (void)write_tour_reply(out, order, static_cast<int64_t>(cost));
        } else {
            (void)write_protocol_u8(out, 1);
            (void)write_protocol_string(out, "unknown worker command " + std::to_string(byte));
        }
        flush_or_exit(out);
    }
}
