// Time source and deadlines of the Lin-Kernighan library.
// A Clock reports seconds of elapsed process time; the library never reads the
// wall clock itself, so tests inject a fake clock and the shim injects its own.
// A Deadline is an absolute point on one clock; the default one never expires.
// expired() costs one clock read, cheap enough to test every few hundred steps
// of an inner loop.
#pragma once

#include <cmath>
#include <limits>

namespace lk {

class Clock {
 public:
    virtual ~Clock() = default;
    // Seconds since the process started (monotonic).
    virtual double seconds() const = 0;
};

// Monotonic seconds since process start (steady_clock against an anchor taken
// when the library is loaded). Not CPU time: other threads do not advance it.
class ProcessClock final : public Clock {
 public:
    double seconds() const override;
};

// The process-wide ProcessClock instance.
const Clock& process_clock();

class Deadline {
 public:
    // Never expires.
    Deadline() = default;
    Deadline(const Clock& clock, double end_seconds) : clock_(&clock), end_(end_seconds) {}

    // `limit` seconds from now on `clock`; a limit <= 0 or NaN means no limit.
    static Deadline after(const Clock& clock, double limit) {
        if (!(limit > 0.0) || std::isinf(limit)) return Deadline();
        return Deadline(clock, clock.seconds() + limit);
    }
    static Deadline never() { return Deadline(); }

    bool infinite() const { return clock_ == nullptr; }
    bool expired() const { return clock_ != nullptr && clock_->seconds() >= end_; }
    // Seconds left (infinity without a limit, 0 once expired).
    double remaining() const {
        if (clock_ == nullptr) return std::numeric_limits<double>::infinity();
        double left = end_ - clock_->seconds();
        return left > 0.0 ? left : 0.0;
    }
    double end_seconds() const { return end_; }
    const Clock* clock() const { return clock_; }

 private:
    const Clock* clock_ = nullptr;
    double end_ = std::numeric_limits<double>::infinity();
};

}  // namespace lk
