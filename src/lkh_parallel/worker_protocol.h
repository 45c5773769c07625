// The binary protocol between a solve and its "--lkh-worker" processes.
//
// Every integer is little-endian; signed 64-bit values (costs, alpha values)
// travel as their two's-complement u64; a string is a u32 byte length and that
// many bytes of UTF-8, decoded lossily on receipt. Node ids are 0-based.
// Requests are strictly sequential: one request, one reply (none for shutdown).
//
// PipeReader and PipeWriter are 8192-byte buffers over a raw file descriptor
// (retrying on EINTR, looping on partial writes); they do not own the
// descriptor. A descriptor may be non-blocking: the buffers then wait in
// poll(), and an optional deadline bounds every wait (an exchange with a worker
// that stopped answering must not block forever). Bytes that have arrived are
// read whatever the clock says, and time this process itself stood still
// (stopped, or starved of the CPU) moves the deadline on: only the peer's
// silence times out. A peer's counts are never trusted for allocation:
// readers reserve at most what the expected dimension allows and grow only as bytes arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "candidate_graph/candidate_graph.h"
#include "tsp_error/tsp_error.h"
#include "util/result.h"

namespace quelmar {

inline constexpr size_t kProtocolBufferSize = 8192;

using PipeClock = std::chrono::steady_clock;
using PipeDeadline = std::optional<PipeClock::time_point>;

// A wait on a pipe that passed its deadline.
inline constexpr std::string_view kPipeTimeoutText = "timed out waiting on the worker pipe";

// First byte of every request, parent to worker.
enum class WorkerCommand : uint8_t {
    Search = 0x01,
    Seed = 0x02,
    Candidates = 0x03,
    Shutdown = 0xFF,
};

// First byte of every reply, worker to parent; Failed is always followed by a
// string, the display text of the worker's error.
enum class WorkerStatus : uint8_t {
    Ok = 0x00,
    Failed = 0x01,
};

// Dad field of a candidates row for a node without Dad.
inline constexpr uint64_t kNoDad = 0xFFFFFFFFFFFFFFFFULL;

class PipeReader {
 public:
    explicit PipeReader(int fd, size_t capacity = kProtocolBufferSize);

    // Exactly size bytes; an end of data before the last one is an Io error
    // ("failed to fill whole buffer").
    Result<void, TspError> read_exact(void* out, size_t size);
    // One byte, or nullopt when the data ends cleanly before it.
    Result<std::optional<uint8_t>, TspError> read_byte_or_end();
    // Discards size bytes without storing them.
    Result<void, TspError> skip(uint64_t size);

    // Bounds every later wait for data; nullopt waits without limit. A wait
    // that passes it with nothing to read fails with Io kPipeTimeoutText and
    // sets timed_out(). Waits that end well after they were due (this process
    // was stopped or starved) move it on by the delay; deadline() tells where
    // it stands.
    void set_deadline(PipeDeadline deadline) { deadline_ = deadline; }
    PipeDeadline deadline() const { return deadline_; }
    bool timed_out() const { return timed_out_; }

    int fd() const { return fd_; }

 private:
    Result<bool, TspError> fill();  // false at the end of data

    int fd_;
    PipeDeadline deadline_;
    bool timed_out_ = false;
    std::vector<uint8_t> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

class PipeWriter {
 public:
    explicit PipeWriter(int fd, size_t capacity = kProtocolBufferSize);

    // Buffers the bytes, writing the buffer out whenever it fills up.
    Result<void, TspError> write(const void* data, size_t size);
    // Writes out everything buffered.
    Result<void, TspError> flush();
    // Drops what is buffered (after the descriptor failed).
    void discard() { used_ = 0; }

    // As PipeReader::set_deadline, for waits until the pipe takes more bytes.
    void set_deadline(PipeDeadline deadline) { deadline_ = deadline; }
    PipeDeadline deadline() const { return deadline_; }
    bool timed_out() const { return timed_out_; }

    int fd() const { return fd_; }

 private:
    Result<void, TspError> write_all(const uint8_t* data, size_t size);

    int fd_;
    PipeDeadline deadline_;
    bool timed_out_ = false;
    std::vector<uint8_t> buffer_;
    size_t used_ = 0;
};

Result<uint8_t, TspError> read_protocol_u8(PipeReader& reader);
Result<uint32_t, TspError> read_protocol_u32(PipeReader& reader);
Result<uint64_t, TspError> read_protocol_u64(PipeReader& reader);
// A u32 length and the bytes; invalid UTF-8 sequences become U+FFFD. The bytes
// are gathered as they arrive, so a false length cannot force an allocation.
Result<std::string, TspError> read_protocol_string(PipeReader& reader);

Result<void, TspError> write_protocol_u8(PipeWriter& writer, uint8_t value);
Result<void, TspError> write_protocol_u32(PipeWriter& writer, uint32_t value);
Result<void, TspError> write_protocol_u64(PipeWriter& writer, uint64_t value);
// Fails with Io "protocol string is too long" above 4294967295 bytes.
Result<void, TspError> write_protocol_string(PipeWriter& writer, std::string_view text);

// Narrows a count or node to a u32 field; above the range it fails with
// LkhBridge "{what} exceeds the parallel worker protocol".
Result<uint32_t, TspError> protocol_u32_field(uint64_t value, std::string_view what);

// The part of a search or seed reply after its status byte: u64 cost, u32 n,
// n nodes. Limit failures: "tour dimension ..." and "tour node exceeds the
// parallel worker protocol".
Result<void, TspError> write_tour_reply(PipeWriter& writer, std::span<const uint64_t> order,
                                        int64_t cost);

// The part of a candidates reply after its status byte: u32 dimension, then per
// row the u64 Dad (all ones when absent), u32 count and (u32 node, u64 alpha)
// pairs in the row's order.
Result<void, TspError> write_candidate_reply(PipeWriter& writer, const CandidateArtifact& artifact);

// A search or seed reply body as the parent reads it. When the announced count
// differs from the expected dimension the nodes are skipped (the stream stays
// in step) and `order` is left empty: the caller reports the mismatch.
struct TourReplyBody {
    int64_t cost = 0;
    uint64_t count = 0;
    std::vector<uint64_t> order;
};
Result<TourReplyBody, TspError> read_tour_reply_body(PipeReader& reader, uint64_t expected_count);

// A candidates reply body as the parent reads it: rows with `node` set to their
// position, Dad read as signed (negative: none). When the announced dimension
// differs from the expected one, every row is skipped and `rows` stays empty.
struct CandidateReplyBody {
    uint64_t dimension = 0;
    std::vector<CandidateRow> rows;
};
Result<CandidateReplyBody, TspError> read_candidate_reply_body(PipeReader& reader,
                                                               uint64_t expected_dimension);

}  // namespace quelmar
