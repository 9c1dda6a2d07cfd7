// clock.hpp — the solver's time source in the front end: the system's
// monotonic clock, in milliseconds since the clock was made.
#pragma once

#include <cstdint>

#include "cli/platform.hpp"
#include "core/solution.hpp"

namespace kestrune::cli {

class StdClock final : public Clock {
 public:
  StdClock() : start_ns_(platform::monotonic_ns()) {}
  double now_ms() override;

 private:
  int64_t start_ns_;
};

}  // namespace kestrune::cli
