// orvek_cli — solves one star-field image and reports the result (cli/run.hpp).
#include <exception>
#include <string>
#include <vector>

#include "cli/platform.hpp"
#include "cli/run.hpp"

namespace {

// The run turns its own failures into exit codes and .ini files; this
// catches only what happens before it knows where the results go.
int run_guarded(const auto& collect_args) {
  try {
    const std::vector<std::string> args = collect_args();
    return kestrune::cli::run(args);
  } catch (const std::exception& e) {
    kestrune::cli::platform::write_stderr(std::string("orvek_cli: ") + e.what() + "\n");
    return kestrune::cli::kExitImage;
  }
}

}  // namespace

#ifdef _WIN32
// Windows passes the arguments as UTF-16; inside they are UTF-8 like everywhere.
int wmain(int argc, wchar_t** argv) {
  return run_guarded([&] {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
      args.push_back(
          kestrune::cli::platform::utf8_from_utf16(reinterpret_cast<const char16_t*>(argv[i])));
    return args;
  });
}
#else
int main(int argc, char** argv) {
  return run_guarded(
      [&] { return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc); });
}
#endif
