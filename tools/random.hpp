// random.hpp — the tools' seeded random numbers.
//
// xoshiro256** seeded by splitmix64: small, fast and the same on every
// platform, unlike the standard distributions, so that a seed renders the same
// image and generates the same catalogue everywhere.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace kestrune::tools {

class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto& word : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    const uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }
  double uniform() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  uint32_t below(uint32_t n) { return uint32_t((next() >> 32) * n >> 32); }
  bool chance(double p) { return uniform() < p; }
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u = 0;
    while (u <= 0) u = uniform();
    const double r = std::sqrt(-2.0 * std::log(u));
    const double phi = 2 * std::numbers::pi * uniform();
    spare_ = r * std::sin(phi);
    has_spare_ = true;
    return r * std::cos(phi);
  }
  // Knuth's product method; only used for small means.
  double poisson(double mean) {
    const double limit = std::exp(-mean);
    double product = uniform();
    int k = 0;
    while (product > limit) {
      ++k;
      product *= uniform();
    }
    return k;
  }
  // Any mean: the product method up to 30, a rounded normal above (counts of
  // stars, where the difference does not show).
  uint64_t count(double mean) {
    if (!(mean > 0)) return 0;
    if (mean < 30) return static_cast<uint64_t>(poisson(mean));
    const double k = std::round(mean + std::sqrt(mean) * normal());
    return k > 0 ? static_cast<uint64_t>(k) : 0;
  }

 private:
  uint64_t s_[4];
  double spare_ = 0;
  bool has_spare_ = false;
};

}  // namespace kestrune::tools
