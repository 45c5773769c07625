// Random numbers and hash mixing shared by the problem model and the engine.
// xorshift64* (Vigna 2016): every random decision of a solve comes from one of
// these, seeded from the request, so runs are reproducible draw for draw.
// splitmix64 (Steele et al. 2014) mixes tour and edge hashes.
#pragma once

#include <cstdint>

namespace quelmar {

inline constexpr uint64_t kXorShiftMultiplier = 0x2545F4914F6CDD1DULL;
inline constexpr uint64_t kZeroSeedReplacement = 0x9E3779B97F4A7C15ULL;

// One xorshift64* step on a raw state word, for code that keeps the state
// itself (the engine's runs and the adapter's kicks advance a shared word).
inline uint64_t xorshift_advance(uint64_t& state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state;
}
// The output word of the state after one step.
inline uint64_t xorshift_next(uint64_t& state) {
    return xorshift_advance(state) * kXorShiftMultiplier;
}

class XorShift64Star {
 public:
    // A zero seed would stay zero forever; it starts from a fixed odd word instead.
    explicit XorShift64Star(uint64_t seed) : state_(seed == 0 ? kZeroSeedReplacement : seed) {}

    uint64_t next_u64() { return xorshift_next(state_); }
    // A draw modulo m is the output modulo m (m == 0 gives 0 and still draws).
    uint64_t next_below(uint64_t m) {
        uint64_t x = next_u64();
        return m == 0 ? 0 : x % m;
    }
    uint64_t state() const { return state_; }

 private:
    uint64_t state_;
};

inline constexpr uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace quelmar
