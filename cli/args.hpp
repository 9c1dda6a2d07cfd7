// args.hpp — orvek_cli's command line: the lenient option scan and the
// arguments' debug form for the log.
//
// The scan never fails: an unknown option is skipped with the argument after
// it, so that a caller's extra options never stop a run.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace kestrune::cli {

enum class InfoRequest { None, Help, Version };

struct Args {
  std::optional<std::string> image;  // after the last -f
  std::optional<std::string> out;    // after the last -o
  // The first -h, --help or --version read as an option name. Like any other
  // unlisted option it swallows the argument after it; the run acts on it
  // only where it would otherwise print the usage line (help.hpp).
  InfoRequest info = InfoRequest::None;
  bool has_f = false;  // some argument is exactly "-f", wherever it stands
};

// The lenient option scan: -f and -o take values, nine bare switches are
// skipped, every other "-..." swallows the argument after it.
Args scan_args(std::span<const std::string> args);

// The argument list in its debug form: ["-f", "a b", "q\"x"]. Arguments are
// bytes: what is not well-formed UTF-8 shows byte by byte as \x{ff}, control
// and invisible characters as \u{1b}.
std::string debug_args(std::span<const std::string> args);

}  // namespace kestrune::cli
