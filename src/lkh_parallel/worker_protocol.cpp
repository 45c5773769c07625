/*
 * Implements the protocol's buffered pipe reader and writer and the helpers that frame requests
 * and replies. Only PipeReader::fill and PipeWriter::write_all touch the descriptor; both wait in
 * await_pipe, which bounds each wait by the optional deadline and moves that deadline on when this
 * process itself was late. The typed readers and writers are built on read_exact and write and
 * encode every integer little-endian. The reply writers check every field against the u32 range
 * before the first byte, and the reply readers skip a body whose count disagrees with the expected
 * one, so the stream stays in step. Bytes written stay buffered until flush.
 */
#include "lkh_parallel/worker_protocol.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "lkh_bridge/bridge_errors.h"
#include "util/text.h"

namespace quelmar {

namespace {

// Integers cross the pipe little-endian, whatever the host's byte order.
template <class T>
Result<T, TspError> read_little_endian(PipeReader& reader) {
    uint8_t bytes[sizeof(T)];
    TRY(reader.read_exact(bytes, sizeof bytes));
    T value = 0;
    // Builds the value from the last byte down: for a u16 arriving as 0x34, 0x12, value is 0x12
    // after the first step and 0x1234 after the second.
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

template <class T>
Result<void, TspError> write_little_endian(PipeWriter& writer, T value) {
    uint8_t bytes[sizeof(T)];
    // Byte i is taken from bit 8*i, so the low byte goes first: 0x1234 leaves as 0x34, 0x12.
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return writer.write(bytes, sizeof bytes);
}

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// The longest single wait in poll() under a deadline: a wait that ends much
// later than asked can only tell so when it was short.
constexpr std::chrono::milliseconds kPipeLook{250};

// Waits until fd is ready for `events`; without a deadline as long as it
// takes. Readiness is always looked at before the deadline: what has arrived
// is taken however late. A wait that ends more than a look later than asked
// was this process's own delay (stopped, or starved), not the peer's: the
// deadline moves on by it, so a peer that answers right after this process
// continues is not failed for the time it stood still. Passing the deadline
// fails with Io kPipeTimeoutText and sets timed_out.
Result<void, TspError> await_pipe(int fd, short events, PipeDeadline& deadline, bool& timed_out) {
    // When the previous poll started (or, after a wait, when it ended); lateness is measured from
    // here.
    PipeClock::time_point looked = PipeClock::now();
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            // Rounded up so that 0.3 ms left waits 1 ms instead of polling with 0 again and again;
            // the clamp keeps each wait within 0..kPipeLook, and 0 once the deadline has passed,
            // so readiness is still checked one more time.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - looked);
            timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kPipeLook.count()));
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, timeout_ms);
        // A hang-up or error also counts as ready: the following read or write reports it.
        if (ready > 0) return {};  // readiness, hang-up or error: the I/O call tells
        if (ready < 0 && errno != EINTR) return make_unexpected(io_error_from_errno(errno));
        // Only EINTR gets here without a deadline (an infinite poll never returns 0), so it just
        // polls again.
        if (!deadline) continue;
        const PipeClock::time_point now = PipeClock::now();
        // Time beyond what was asked. Example: asked 250 ms and woke after 900 ms, late is 650 ms,
        // which exceeds kPipeLook, so the deadline moves 650 ms later.
        const auto late = now - looked - std::chrono::milliseconds(timeout_ms);
        looked = now;
        if (late > kPipeLook) {
            *deadline += std::chrono::duration_cast<PipeClock::duration>(late);
        } else if (ready == 0 && now >= *deadline) {
            timed_out = true;
            return make_unexpected(io_error_message(std::string(kPipeTimeoutText)));
        }
    }
}

}  // namespace

// A capacity of 0 becomes 1, because a read() into an empty buffer would return 0 and look like
// the end of data.
PipeReader::PipeReader(int fd, size_t capacity) : fd_(fd), buffer_(capacity == 0 ? 1 : capacity) {}

Result<bool, TspError> PipeReader::fill() {
    // Only called once everything buffered has been consumed, so the buffer restarts from the
    // front.
    begin_ = 0;
    end_ = 0;
    for (;;) {
        // With a deadline the wait comes first, so that even a blocking
        // descriptor never blocks in read() past it.
        if (deadline_) TRY(await_pipe(fd_, POLLIN, deadline_, timed_out_));
        ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got > 0) {
            end_ = static_cast<size_t>(got);
            return true;
        }
        // The writing end was closed: a clean end of data, left to the caller to judge.
        if (got == 0) return false;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor with nothing yet: without a deadline it waits here; with
            // one, the wait at the top of the loop comes next.
            if (!deadline_) TRY(await_pipe(fd_, POLLIN, deadline_, timed_out_));
            continue;
        }
        // EINTR retries the read.
        if (errno != EINTR) return make_unexpected(io_error_from_errno(errno));
    }
}

Result<void, TspError> PipeReader::read_exact(void* out, size_t size) {
    auto* dst = static_cast<uint8_t*>(out);
    while (size > 0) {
        if (begin_ == end_) {
            TRY_ASSIGN(bool more, fill());
            if (!more) return make_unexpected(io_error_unexpected_end());
        }
        size_t take = std::min(size, end_ - begin_);
        std::memcpy(dst, buffer_.data() + begin_, take);
        begin_ += take;
        dst += take;
        size -= take;
    }
    return {};
}

Result<std::optional<uint8_t>, TspError> PipeReader::read_byte_or_end() {
    if (begin_ == end_) {
        TRY_ASSIGN(bool more, fill());
        // Unlike read_exact, an end before the first byte is a normal result, so a caller can tell
        // a closed peer from a broken frame.
        if (!more) return std::optional<uint8_t>{};
    }
    return std::optional<uint8_t>{buffer_[begin_++]};
}

Result<void, TspError> PipeReader::skip(uint64_t size) {
    while (size > 0) {
        if (begin_ == end_) {
            TRY_ASSIGN(bool more, fill());
            if (!more) return make_unexpected(io_error_unexpected_end());
        }
        // The narrowing fits because the amount is at most what is buffered.
        size_t take = static_cast<size_t>(std::min<uint64_t>(size, end_ - begin_));
        begin_ += take;
        size -= take;
    }
    return {};
}

PipeWriter::PipeWriter(int fd, size_t capacity) : fd_(fd), buffer_(capacity == 0 ? 1 : capacity) {}

Result<void, TspError> PipeWriter::write_all(const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t put = ::write(fd_, data, size);
        if (put > 0) {
            data += put;
            size -= static_cast<size_t>(put);
            continue;
        }
        // A write of zero bytes is an error, otherwise the loop could spin forever.
        if (put == 0) return make_unexpected(io_error_write_zero());
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A full pipe on a non-blocking descriptor: wait for room, under the writer's
            // deadline.
            TRY(await_pipe(fd_, POLLOUT, deadline_, timed_out_));
            continue;
        }
        if (errno != EINTR) return make_unexpected(io_error_from_errno(errno));
    }
    return {};
}

Result<void, TspError> PipeWriter::write(const void* data, size_t size) {
    const auto* src = static_cast<const uint8_t*>(data);
    // Example with 8192 bytes: used 8000 plus 500 more flushes the 8000 and then buffers the 500;
    // 9000 more flushes and writes the 9000 straight through, without copying.
    if (used_ + size > buffer_.size()) {
        TRY(flush());
        if (size >= buffer_.size()) return write_all(src, size);
    }
    std::memcpy(buffer_.data() + used_, src, size);
    used_ += size;
    return {};
}

Result<void, TspError> PipeWriter::flush() {
    // The buffer counts as empty even when the write fails, so a failed flush drops its bytes
    // rather than resending them.
    size_t used = std::exchange(used_, 0);
    return write_all(buffer_.data(), used);
}

Result<uint8_t, TspError> read_protocol_u8(PipeReader& reader) {
    uint8_t value = 0;
    TRY(reader.read_exact(&value, 1));
    return value;
}

Result<uint32_t, TspError> read_protocol_u32(PipeReader& reader) {
    return read_little_endian<uint32_t>(reader);
}

Result<uint64_t, TspError> read_protocol_u64(PipeReader& reader) {
    return read_little_endian<uint64_t>(reader);
}

Result<std::string, TspError> read_protocol_string(PipeReader& reader) {
    TRY_ASSIGN(uint32_t length, read_protocol_u32(reader));
    std::string bytes;
    // Reading 512 bytes at a time means a false length of four billion only ends in an
    // unexpected-end error once the data runs out.
    char chunk[512];
    uint64_t left = length;
    while (left > 0) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk));
        TRY(reader.read_exact(chunk, take));
        bytes.append(chunk, take);
        left -= take;
    }
    return to_valid_utf8(bytes);
}

Result<void, TspError> write_protocol_u8(PipeWriter& writer, uint8_t value) {
    return writer.write(&value, 1);
}

Result<void, TspError> write_protocol_u32(PipeWriter& writer, uint32_t value) {
    return write_little_endian(writer, value);
}

Result<void, TspError> write_protocol_u64(PipeWriter& writer, uint64_t value) {
    return write_little_endian(writer, value);
}

Result<void, TspError> write_protocol_string(PipeWriter& writer, std::string_view text) {
    // The length must fit its u32 prefix.
    if (text.size() > kU32Max)
        return make_unexpected(io_error_message("protocol string is too long"));
    TRY(write_protocol_u32(writer, static_cast<uint32_t>(text.size())));
    return writer.write(text.data(), text.size());
}

Result<uint32_t, TspError> protocol_u32_field(uint64_t value, std::string_view what) {
    if (value > kU32Max) {
        return make_unexpected(
            lkh_bridge_error(std::string(what) + " exceeds the parallel worker protocol"));
    }
    return static_cast<uint32_t>(value);
}

Result<void, TspError> write_tour_reply(PipeWriter& writer, std::span<const uint64_t> order,
                                        int64_t cost) {
    TRY_ASSIGN(uint32_t count, protocol_u32_field(order.size(), "tour dimension"));
    // Checked before the first byte so that a failure leaves no half frame.
    for (uint64_t node : order) TRY(protocol_u32_field(node, "tour node"));
    // Negative costs travel as two's complement: -1 goes out as all ones.
    TRY(write_protocol_u64(writer, static_cast<uint64_t>(cost)));
    TRY(write_protocol_u32(writer, count));
    for (uint64_t node : order) TRY(write_protocol_u32(writer, static_cast<uint32_t>(node)));
    return {};
}

Result<void, TspError> write_candidate_reply(PipeWriter& writer,
                                             const CandidateArtifact& artifact) {
    // As in write_tour_reply, every field is checked before any byte is written; the row count is
    // checked but not sent, since the reader takes one row per dimension.
    TRY_ASSIGN(uint32_t dimension, protocol_u32_field(artifact.dimension, "candidate dimension"));
    TRY(protocol_u32_field(artifact.rows.size(), "candidate row"));
    for (const CandidateRow& row : artifact.rows) {
        if (row.dad) TRY(protocol_u32_field(*row.dad, "candidate node"));
        TRY(protocol_u32_field(row.candidates.size(), "candidate row"));
        for (const auto& candidate : row.candidates) {
            TRY(protocol_u32_field(candidate.first, "candidate node"));
        }
    }
    TRY(write_protocol_u32(writer, dimension));
    for (const CandidateRow& row : artifact.rows) {
        // A missing Dad goes out as kNoDad.
        TRY(write_protocol_u64(writer, row.dad ? static_cast<uint64_t>(*row.dad) : kNoDad));
        TRY(write_protocol_u32(writer, static_cast<uint32_t>(row.candidates.size())));
        for (const auto& [node, alpha] : row.candidates) {
            TRY(write_protocol_u32(writer, static_cast<uint32_t>(node)));
            TRY(write_protocol_u64(writer, static_cast<uint64_t>(alpha)));
        }
    }
    return {};
}

Result<TourReplyBody, TspError> read_tour_reply_body(PipeReader& reader, uint64_t expected_count) {
    TourReplyBody body;
    TRY_ASSIGN(uint64_t cost, read_protocol_u64(reader));
    body.cost = static_cast<int64_t>(cost);
    TRY_ASSIGN(body.count, read_protocol_u32(reader));
    // Count mismatch: the 4 bytes of each announced node are skipped (the product fits u64 for any
    // u32 count) and order stays empty.
    if (body.count != expected_count) {
        TRY(reader.skip(body.count * 4));
        return body;
    }
    body.order.resize(body.count);
    for (uint64_t& node : body.order) {
        TRY_ASSIGN(node, read_protocol_u32(reader));
    }
    return body;
}

namespace {

// One row: u64 Dad, u32 count, count pairs. Pairs are appended as they arrive.
Result<void, TspError> read_candidate_row(PipeReader& reader, uint64_t dimension,
                                          CandidateRow* row) {
    TRY_ASSIGN(uint64_t dad, read_protocol_u64(reader));
    TRY_ASSIGN(uint32_t count, read_protocol_u32(reader));
    // Without a row the pairs are skipped, 12 bytes each (u32 node + u64 alpha).
    if (row == nullptr) return reader.skip(static_cast<uint64_t>(count) * 12);
    // kNoDad reads as -1, so it leaves dad empty; so does any value with its top bit set.
    if (static_cast<int64_t>(dad) >= 0) row->dad = static_cast<size_t>(dad);
    // The reserve is capped by the expected dimension, so an inflated count cannot force a large
    // allocation.
    row->candidates.reserve(std::min<uint64_t>(count, dimension));
    for (uint32_t k = 0; k < count; ++k) {
        TRY_ASSIGN(uint32_t node, read_protocol_u32(reader));
        TRY_ASSIGN(uint64_t alpha, read_protocol_u64(reader));
        row->candidates.emplace_back(node, static_cast<int64_t>(alpha));
    }
    return {};
}

}  // namespace

Result<CandidateReplyBody, TspError> read_candidate_reply_body(PipeReader& reader,
                                                               uint64_t expected_dimension) {
    CandidateReplyBody body;
    TRY_ASSIGN(body.dimension, read_protocol_u32(reader));
    if (body.dimension != expected_dimension) {
        // The peer's dimension sets how many rows are read and dropped, each header then its
        // pairs.
        for (uint64_t j = 0; j < body.dimension; ++j) {
            TRY(read_candidate_row(reader, expected_dimension, nullptr));
        }
        return body;
    }
    body.rows.resize(body.dimension);
    for (uint64_t j = 0; j < body.dimension; ++j) {
        // Rows are numbered by their position in the reply.
        body.rows[j].node = static_cast<size_t>(j);
        TRY(read_candidate_row(reader, expected_dimension, &body.rows[j]));
    }
    return body;
}

}  // namespace quelmar
