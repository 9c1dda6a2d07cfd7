// solution.cpp — the texts of the not-solved reasons.
#include "core/solution.hpp"

namespace kestrune {

std::string_view to_string(NotSolvedReason reason) {
  switch (reason) {
    case NotSolvedReason::TooFewStars:
      return "too_few_stars";
    case NotSolvedReason::Exhausted:
      return "exhausted";
    case NotSolvedReason::Timeout:
      return "timeout";
    case NotSolvedReason::DamagedDatabase:
      return "damaged_database";
  }
  return "exhausted";
}

}  // namespace kestrune
