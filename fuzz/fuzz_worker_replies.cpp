// The parent's side of the worker protocol: a worker's reply bytes, read as a
// start-up reply, a search or seed reply, or a candidates reply (the first
// input byte chooses which, the next two the expected dimension).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/bytes_fd.h"
#include "lkh_bridge/candidate_export.h"
#include "lkh_parallel/worker_protocol.h"

using namespace quelmar;

namespace {

void read_reply(PipeReader& reader, uint8_t kind, uint64_t expected) {
    auto status = read_protocol_u8(reader);
    if (!status.has_value()) return;
    if (*status == static_cast<uint8_t>(WorkerStatus::Failed)) {
        (void)read_protocol_string(reader);
        return;
    }
    if (*status != static_cast<uint8_t>(WorkerStatus::Ok)) return;
    switch (kind % 3) {
        case 0:
            (void)read_protocol_u32(reader);
            break;
        case 1:
            (void)read_tour_reply_body(reader, expected);
            break;
        default: {
            auto body = read_candidate_reply_body(reader, expected);
            if (body.has_value() && body->dimension == expected) {
                (void)validate_candidate_rows(expected, std::move(body->rows));
            }
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t kind = data[0];
    const uint64_t expected = data[1] | (uint64_t{data[2]} << 8);
    const int fd = bytes_fd(data + 3, size - 3);
    if (fd < 0) return 0;
    PipeReader reader(fd);
    // Replies follow one another on the same stream until it runs dry.
    for (int k = 0; k < 8; ++k) read_reply(reader, static_cast<uint8_t>(kind + k), expected);
    ::close(fd);
    return 0;
}
