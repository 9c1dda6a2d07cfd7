// orvek_cli — solves one star-field image and reports the result (cli/run.hpp).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  // The run turns its own failures into exit codes and .ini files; this
  // catches only what happens before it knows where the results go.
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kestrune::cli::run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvek_cli: %s\n", e.what());
    return kestrune::cli::kExitImage;
  }
}
