// The tests' one source of pseudo-random cases: splitmix64 from a fixed seed, so
// that every run, platform and standard library draws the same cases.
#pragma once
#include <cstdint>
#include <vector>

namespace testrand {

class Rng {
public:
    using result_type = uint64_t;
    explicit Rng(uint64_t seed) : state_(seed) {}

    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A uniform random bit generator, for the standard distributions and for
    // `random() % n` in the tests.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return UINT64_MAX; }
    result_type operator()() { return Next(); }

    // lo .. hi, both included.
    int64_t In(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
    }
    // 0 .. n - 1 (0 when n is 0).
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
    uint32_t Bits() { return static_cast<uint32_t>(Next()); }
    unsigned char Byte() { return static_cast<unsigned char>(Next()); }
    bool Chance(int percent) { return In(0, 99) < percent; }
    template <typename T>
    T Pick(const std::vector<T>& from) {
        return from[static_cast<size_t>(In(0, static_cast<int64_t>(from.size()) - 1))];
    }

private:
    uint64_t state_;
};

// A value held to the 16-bit sample range.
inline int16_t Clamp16(int64_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Random valid detector settings (/D, /T, /R, /S) for any settings type with
// these four fields: half of the time a value from the bounds and from the
// values with exact ties in the floating-point stages, else any valid value.
template <typename Settings>
void RandomDetectorSettings(Rng& rng, Settings& s) {
    if (rng.Chance(50))
        s.minFront = static_cast<decltype(s.minFront)>(rng.Pick<int64_t>(
            {0, 1, 10, 74, 75, 76, 149, 150, 200, 500, 1000, 5000, 20000, 32767, 32768, 65534, 65535}));
    else s.minFront = static_cast<decltype(s.minFront)>(rng.In(0, rng.Pick<int64_t>({200, 3000, 65535})));
    if (rng.Chance(50))
        s.tolerance = static_cast<decltype(s.tolerance)>(
            rng.Pick<int64_t>({0, 1, 3, 7, 10, 15, 20, 25, 30, 33, 35, 45, 50, 55, 65, 70, 85, 95, 99, 100}));
    else s.tolerance = static_cast<decltype(s.tolerance)>(rng.In(0, 100));
    if (rng.Chance(50))
        s.frontRatio = static_cast<decltype(s.frontRatio)>(
            rng.Pick<int64_t>({0, 1, 5, 10, 20, 30, 33, 50, 66, 80, 99, 100}));
    else s.frontRatio = static_cast<decltype(s.frontRatio)>(rng.In(0, 100));
    if (rng.Chance(40))
        s.sideSamples = static_cast<decltype(s.sideSamples)>(rng.Pick<int64_t>({3, 4, 5, 8, 10, 16, 32, 63, 64}));
    else s.sideSamples = static_cast<decltype(s.sideSamples)>(rng.In(3, 64));
}

}  // namespace testrand
