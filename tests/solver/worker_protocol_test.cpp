/*
 * Pins the worker protocol's byte layout and how its readers handle short, malformed, oversized or
 * late input. Each frame is written through a PipeWriter into a real pipe and flushed, then
 * drained or read back with a PipeReader, so both directions use real file descriptors. The golden
 * cases fix little-endian integers, strings prefixed with a u32 length, and the tour and candidate
 * reply layouts. The deadline tests check that a PipeReader deadline limits only the wait for
 * bytes that have not arrived, even when the reading process was stopped.
 */
#include "lkh_parallel/worker_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lkh_parallel/worker_process.h"

namespace quelmar {
namespace {

using Bytes = std::vector<uint8_t>;

// A pipe whose both ends the test holds; small frames fit its kernel buffer.
class Pipe {
 public:
    Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    ~Pipe() {
        close_write();
        if (fds_[0] >= 0) ::close(fds_[0]);
    }
    int read_fd() const { return fds_[0]; }
    int write_fd() const { return fds_[1]; }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        // Marking the end closed makes repeat calls from drain and the destructor do nothing.
        fds_[1] = -1;
    }
    void put(const Bytes& bytes) {
        ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    Bytes drain() {
        // The write end must close first, or read would block on an empty pipe instead of
        // returning 0 at end of data.
        close_write();
        Bytes all;
        uint8_t chunk[4096];
        for (ssize_t got; (got = ::read(fds_[0], chunk, sizeof chunk)) > 0;) {
            all.insert(all.end(), chunk, chunk + got);
        }
        return all;
    }

 private:
    int fds_[2] = {-1, -1};
};

// Writes one frame into a fresh pipe and returns its bytes; the flush pushes anything still held
// by the writer into the pipe before drain reads.
template <class F>
Bytes encode(F&& write) {
    Pipe pipe;
    PipeWriter writer(pipe.write_fd());
    auto result = write(writer);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(writer.flush().has_value());
    return pipe.drain();
}

TEST(WorkerProtocol, FramesMatchGoldenBytes) {
    struct Case {
        std::string_view name;
        Bytes bytes;
        Bytes golden;
    };
    // The candidate frame carries no node index: after the u32 dimension, each row has its Dad as
    // 8 bytes (all FF when absent), a u32 count, then a u32 node and an 8-byte alpha per
    // candidate, so row 0 takes 24 bytes and row 1 takes 12.
    CandidateArtifact artifact;
    artifact.dimension = 2;
    artifact.rows.resize(2);
    artifact.rows[0].node = 0;
    artifact.rows[0].dad = 1;
    artifact.rows[0].candidates = {{1, -2}};
    artifact.rows[1].node = 1;
    const std::vector<uint64_t> order = {2, 0, 1};
    // Worked layouts: 0x01020304 goes out low byte first as 04 03 02 01; the string's length 4
    // counts bytes, since é is C3 A9; the tour reply is an 8-byte cost (-2 as FE then seven FF), a
    // u32 count 3, then each node as a u32.
    const Case cases[] = {
        {"u32",
         encode([](PipeWriter& w) { return write_protocol_u32(w, 0x01020304); }),
         {0x04, 0x03, 0x02, 0x01}},
        {"u64",
         encode([](PipeWriter& w) { return write_protocol_u64(w, 0x0102030405060708); }),
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"string",
         encode([](PipeWriter& w) { return write_protocol_string(w, "ok\xC3\xA9"); }),
         {0x04, 0, 0, 0, 'o', 'k', 0xC3, 0xA9}},
        {"tour reply with a negative cost",
         encode([&](PipeWriter& w) { return write_tour_reply(w, order, -2); }),
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0,
          2,    0,    0,    0,    0,    0,    0,    0,    1, 0, 0, 0}},
        {"candidate reply, second node without Dad",
         encode([&](PipeWriter& w) { return write_candidate_reply(w, artifact); }),
         {2,    0,    0,    0,  // dimension
          1,    0,    0,    0,    0,    0,
          0,    0,    1,    0,    0,    0,  // Dad 1, one candidate
          1,    0,    0,    0,    0xFE, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // node 1, alpha -2
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0,    0,    0,    0}},  // no Dad, none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes, c.golden);
    }
}

TEST(WorkerProtocol, CandidateReplyRoundTripsThroughTheParentReader) {
    CandidateArtifact artifact;
    artifact.dimension = 3;
    artifact.rows.resize(3);
    // The frame has no node index, so the match checked below depends on the reader rebuilding
    // node from row order.
    for (size_t j = 0; j < 3; ++j) artifact.rows[j].node = j;
    artifact.rows[0].candidates = {{1, 0}, {2, -7}};
    artifact.rows[1].dad = 0;
    artifact.rows[2].dad = 0;
    // 9000000000 needs more than 32 bits, so this checks that alpha keeps its full 8-byte width.
    artifact.rows[2].candidates = {{0, 9000000000}};
    Pipe pipe;
    PipeWriter writer(pipe.write_fd());
    ASSERT_TRUE(write_candidate_reply(writer, artifact).has_value());
    ASSERT_TRUE(writer.flush().has_value());
    pipe.close_write();
    PipeReader reader(pipe.read_fd());
    auto body = read_candidate_reply_body(reader, 3);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    ASSERT_EQ(body->rows.size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(body->rows[j].node, artifact.rows[j].node);
        EXPECT_EQ(body->rows[j].dad, artifact.rows[j].dad);
        EXPECT_EQ(body->rows[j].candidates, artifact.rows[j].candidates);
    }
}

TEST(WorkerProtocol, InvalidUtf8ArrivesAsReplacementCharacter) {
    Pipe pipe;
    // 0xFF never occurs in valid UTF-8, so it becomes U+FFFD, encoded as EF BF BD.
    pipe.put({3, 0, 0, 0, 'a', 0xFF, 'b'});
    pipe.close_write();
    PipeReader reader(pipe.read_fd());
    auto text = read_protocol_string(reader);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(WorkerProtocol, EndOfDataInsideAValueIsAnIoError) {
    Pipe pipe;
    pipe.put({1, 2, 3});
    pipe.close_write();
    PipeReader reader(pipe.read_fd());
    auto value = read_protocol_u64(reader);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind(), TspErrorKind::Io);
    EXPECT_EQ(value.error().message(), "I/O error: failed to fill whole buffer");
    // A clean end between values is no error.
    auto end = reader.read_byte_or_end();
    // Nothing is left after the failed read, so read_byte_or_end succeeds with an empty optional
    // rather than failing.
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

TEST(WorkerProtocol, MismatchedReplyCountsAreSkippedToKeepTheStreamInStep) {
    Pipe pipe;
    // A tour reply of 2 nodes where 3 are expected, then a lone marker byte.
    pipe.put({5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xAB});
    pipe.close_write();
    PipeReader reader(pipe.read_fd());
    // Told 2 nodes where 3 are expected, the reader still consumes both node fields and returns an
    // empty order. Stopping after the count would make the byte 01 the next one read instead of
    // 0xAB.
    auto body = read_tour_reply_body(reader, 3);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->cost, 5);
    EXPECT_EQ(body->count, 2u);
    EXPECT_TRUE(body->order.empty());
    auto marker = read_protocol_u8(reader);
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(*marker, 0xAB);
}

TEST(WorkerProtocol, AFalseHugeCountNeverAllocatesAhead) {
    Pipe pipe;
    // A candidates reply announcing the expected 2 rows, the first claiming
    // 4294967295 candidates, then the data ends.
    pipe.put({2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // The bytes are dimension 2, row 0's Dad as eight FF, then FF FF FF FF as a count of
    // 4294967295. The read must fail with Io when the data runs out, not size an allocation from
    // that count.
    pipe.close_write();
    PipeReader reader(pipe.read_fd());
    auto body = read_candidate_reply_body(reader, 2);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind(), TspErrorKind::Io);
}

TEST(WorkerProtocol, ValuesBeyondU32FieldsAreRefusedBeforeAnyByte) {
    const std::vector<uint64_t> order = {0, 4294967296ULL, 1};
    Pipe pipe;
    PipeWriter writer(pipe.write_fd());
    auto result = write_tour_reply(writer, order, 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "LKH bridge error: tour node exceeds the parallel worker protocol");
    // The empty drain shows the node 4294967296 (2^32) was refused before the cost, the count or
    // any node reached the writer.
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_TRUE(pipe.drain().empty());
}

TEST(WorkerProtocol, LargeWritesPassThroughTheBuffer) {
    // 20000 bytes plus the 4-byte length make 20004, which fits in the pipe of at least 65536
    // bytes set below.
    std::string text(20000, 'x');
    Pipe pipe;
    // No reader thread needed: the pipe is enlarged to hold the whole frame.
    ASSERT_GE(::fcntl(pipe.write_fd(), F_SETPIPE_SZ, 65536), 65536);
    PipeWriter writer(pipe.write_fd());
    ASSERT_TRUE(write_protocol_string(writer, text).has_value());
    ASSERT_TRUE(writer.flush().has_value());
    pipe.close_write();
    PipeReader reader(pipe.read_fd());
    auto back = read_protocol_string(reader);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, text);
}

// A reply that has arrived is read, however late: the deadline only bounds a
// wait for bytes that are not there.
TEST(WorkerProtocol, AReplyWaitingPastItsDeadlineIsRead) {
    Pipe pipe;
    pipe.put({0x2A, 0, 0, 0});
    // The write end stays open, so an empty pipe means waiting; closing it would end the second
    // read at end of data, not at the deadline.
    PipeReader reader(pipe.read_fd());
    reader.set_deadline(PipeClock::now() - std::chrono::seconds(1));
    auto value = read_protocol_u32(reader);
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(*value, 0x2Au);
    EXPECT_FALSE(reader.timed_out());

    // Nothing more to read: now the wait fails at once.
    auto next = read_protocol_u8(reader);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message(), "I/O error: " + std::string(kPipeTimeoutText));
    EXPECT_TRUE(reader.timed_out());
}

// The state letter of a process, or 0 when it cannot be read.
char state_of(pid_t pid) {
    // If the file cannot be read, getline leaves the line empty, and value_or turns a missing
    // state into 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    return process_state_in_stat(line).value_or('\0');
}

// A reader stopped while it waits, past its deadline, then continued: the
// reply that comes right after is still awaited, since the time the reader
// stood still was its own delay, not the writer's.
TEST(WorkerProtocol, TimeTheReaderStoodStillDoesNotCountAgainstTheWriter) {
    using namespace std::chrono_literals;
    Pipe reply;
    Pipe waiting;
    // The child tells the parent through waiting just before it blocks on reply with a 3-second
    // deadline; _exit skips test teardown in the forked copy. Exit code 0 means it read 0x2A, 1 a
    // wrong byte or error, 2 a failed signal.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PipeReader reader(reply.read_fd());
        reader.set_deadline(PipeClock::now() + 3s);
        const uint8_t mark = 1;
        if (::write(waiting.write_fd(), &mark, 1) != 1) ::_exit(2);
        auto byte = read_protocol_u8(reader);
        ::_exit(byte.has_value() && *byte == 0x2A ? 0 : 1);
    }
    // If an ASSERT leaves the test before status is set, this guard kills and reaps the child;
    // waitpid is retried on EINTR.
    struct Reaped {
        pid_t pid;
        int status = -1;
        ~Reaped() {
            if (status >= 0) return;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    } reaped{child};
    auto wait_for_state = [&](char state) {
        // Polls each millisecond for up to 60000 tries, about a minute.
        for (int k = 0; k < 60000 && state_of(child) != state; ++k) {
            std::this_thread::sleep_for(1ms);
        }
        return state_of(child) == state;
    };
    uint8_t mark = 0;
    ASSERT_EQ(::read(waiting.read_fd(), &mark, 1), 1);
    ASSERT_TRUE(wait_for_state('S'));  // in its wait
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    // 'T' confirms the stop took hold before the 5-second sleep begins.
    ASSERT_TRUE(wait_for_state('T'));
    // Stopped well past its deadline, then continued; the reply comes later.
    std::this_thread::sleep_for(5s);
    // Five seconds stopped is past the 3-second deadline; the 300 ms pause lets the resumed child
    // return to its wait before the byte is written.
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    std::this_thread::sleep_for(300ms);
    reply.put({0x2A});
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Setting status tells the guard the child is already reaped.
    reaped.status = status;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quelmar
