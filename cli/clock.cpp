// clock.cpp — the monotonic clock behind StdClock.
#include "cli/clock.hpp"

namespace kestrune::cli {

double StdClock::now_ms() {
  int64_t elapsed = platform::monotonic_ns() - start_ns_;
  if (elapsed < 0) elapsed = 0;
  const int64_t secs = elapsed / 1'000'000'000, nanos = elapsed % 1'000'000'000;
  return (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

}  // namespace kestrune::cli
