// Running programs and temporary directories on Windows: CreateProcessW with
// the arguments quoted as the C runtime splits them, the environment block
// built from this process's own, and both output streams read at once.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "cli/platform.hpp"
#include "tests/support/process.hpp"

namespace kestrune::testing {
namespace {

// Converts UTF-8 to UTF-16 and copies the code units into wstring, whose units are 16 bits on
// Windows.
std::wstring wide(std::string_view text) {
  const std::u16string u16 = cli::platform::utf16_from_utf8(text);
  return std::wstring(u16.begin(), u16.end());
}

// One argument as the C runtime's command-line splitter reads it back:
// quotes around it when it holds blanks or quotes (or is empty), backslashes
// doubled only where they precede a quote.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  return out + L"\"";
}

// Both ends are created inheritable, then the read end is made non-inheritable so the child
// inherits only the write end.
struct Pipe {
  HANDLE read = nullptr, write = nullptr;
  Pipe() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &sa, 0)) throw std::runtime_error("CreatePipe");
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  }
  ~Pipe() {
    if (read) CloseHandle(read);
    if (write) CloseHandle(write);
  }
  // The parent closes its copy of the write end after the child starts; otherwise reads never
  // reach end of stream.
  void close_write() {
    CloseHandle(write);
    write = nullptr;
  }
};

// ReadFile fails once every write end is closed and the pipe is empty, which ends the loop.
void drain(HANDLE h, std::string& sink) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env,
                      const std::filesystem::path& cwd) {
  // The block holds NUL-terminated entries, ended by an empty one.
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring kv(e);
      const size_t eq = kv.find(L'=', 1);  // "=C:=C:\dir" names start with '='
      if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (auto name : {L"KESTRUNE_DB", L"KESTRUNE_LOG", L"KESTRUNE_VERIFY"}) vars.erase(name);
  for (const auto& [k, v] : env) {
    if (v == kUnset)
      vars.erase(wide(k));
    else
      vars[wide(k)] = wide(v);
  }
  // With CREATE_UNICODE_ENVIRONMENT, CreateProcessW takes "name=value" entries, each ended by NUL,
  // plus one more NUL. The map keeps the names sorted by code unit.
  std::wstring block;
  for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
  block += L'\0';

  // A relative program path resolves against this process's current directory, not cwd. The same
  // absolute path is the first word of the command line.
  const std::wstring exe =
      std::filesystem::absolute(std::filesystem::path(wide(program))).wstring();
  std::wstring command = quote(exe);
  for (const auto& a : args) command += L" " + quote(wide(a));

  Pipe out, err;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out.write;
  si.hStdError = err.write;
  PROCESS_INFORMATION pi{};
  const std::wstring dir = cwd.empty() ? std::wstring() : cwd.wstring();
  RunResult result;
  // Inheriting handles passes the pipe write ends, and the command line buffer is mutable because
  // CreateProcessW may change it. Failing to start gives 127, as on Linux.
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, block.data(), dir.empty() ? nullptr : dir.c_str(),
                      &si, &pi)) {
    result.exit_code = 127;
    return result;
  }
  out.close_write();
  err.close_write();
  // stderr is drained on a second thread while stdout is read here, so a child blocked on one full
  // pipe cannot stall the other read.
  std::thread err_reader([&] { drain(err.read, result.err); });
  drain(out.read, result.out);
  err_reader.join();
  // The wait follows the end of both streams, then the exit code is taken.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  result.exit_code = static_cast<int>(code);
  return result;
}

// Tries random names under the temp directory. create_directory returns false for a name that
// exists, and after 100 such names it throws.
TempDir::TempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = base / ("kestrune-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
}

}  // namespace kestrune::testing

#endif  // _WIN32
