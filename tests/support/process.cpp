// Running programs and temporary directories on Linux; the file helpers for
// every system. process_windows.cpp has the Windows run_program and TempDir.
#include "tests/support/process.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/platform.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

// This process's environment, read by run_program as the base for the child's.
extern char** environ;
#endif

namespace kestrune::testing {

#ifndef _WIN32
// The environment passes through a std::map, so the child sees it sorted by name. A name repeated
// in environ keeps its last value, and kUnset in env removes a name.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env,
                      const std::filesystem::path& cwd) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto name : {"KESTRUNE_DB", "KESTRUNE_LOG", "KESTRUNE_VERIFY"}) vars.erase(name);
  for (const auto& [k, v] : env) {
    if (v == kUnset)
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into env_strings and argv_strings, which are not changed again before
  // execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the executed program. dup2 makes descriptors 1 and 2
  // without that flag, so only those survive execve.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_t pid = fork();
  // In the child, a failed chdir or execve exits with 127 through _exit, so none of the parent's
  // exit handlers or stdio buffers run in the child.
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its write ends so each read returns 0 once every writer has closed.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  // Polling both pipes keeps a child that fills one pipe from stalling while the other is idle. A
  // read of 0 (end) or an error closes that pipe.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// mkdtemp replaces XXXXXX in place and creates the directory; failure throws.
TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kestrune-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = templ;
}
#endif

std::string system_error(SystemError which) {
#ifdef _WIN32
  // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY_NOT_SUPPORTED.
  constexpr int codes[] = {2, 3, 3, 336};
#else
  // Indexed by the enum's order, so NoSuchFile and NoSuchDirectory share ENOENT here.
  constexpr int codes[] = {ENOENT, ENOENT, ENOTDIR, EISDIR};
#endif
  return cli::platform::error_text(codes[static_cast<int>(which)]);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The span views the string's own storage and is valid only while s lives unchanged; read_bytes
// copies out of it.
std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::vector<std::byte> read_bytes(const std::filesystem::path& path) {
  const std::string s = read_file(path);
  const auto b = bytes_of(s);
  return {b.begin(), b.end()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Truncates any existing file; binary mode keeps the bytes as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kestrune::testing
