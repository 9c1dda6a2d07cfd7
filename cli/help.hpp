// help.hpp — what orvek_cli says about itself: its help and version texts.
//
// The help text is also the one source of the program's manual page (help2man
// reads it from the built program), so it keeps help2man's shape: a usage
// line, a description, then sections whose headings end with a colon and
// option lines that start with two spaces and a dash. When the texts are
// printed is the run's decision (run.cpp): only where the usage line would be.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::cli {

std::string_view help_text();
// "orvek_cli (Kestrune) {version}\nreads star database format {n}\n"
std::string version_text();

}  // namespace kestrune::cli
