// run.hpp — one whole run of orvek_cli, from the argument list to the exit code.
//
// The run is one straight sequence: log the arguments, scan the options, clear
// stale result files, map and validate the star database, load the image,
// solve, then write base.ini and base.wcs and print one line. Every failure
// after the option scan leaves through `fail` with its exit code. It lives in
// the front end's library so that tests can drive it in a process of their own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrune::cli {

inline constexpr uint8_t kExitExhausted = 1;
inline constexpr uint8_t kExitTooFewStars = 2;
inline constexpr uint8_t kExitImage = 16;
inline constexpr uint8_t kExitDbMissing = 32;
inline constexpr uint8_t kExitDbUnusable = 33;

// The arguments after the program name, as bytes.
uint8_t run(std::span<const std::string> args);

}  // namespace kestrune::cli
