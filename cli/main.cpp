// orvek_cli — solves one star-field image and reports the result (cli/run.hpp).
#include <string>
#include <vector>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestrune::cli::run(args);
}
