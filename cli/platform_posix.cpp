// The front end's system calls on Linux (and other POSIX systems).
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cli/platform.hpp"

namespace kestrune::cli::platform {
namespace {

uintptr_t page_size() {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The live mappings, as the signal handler reads them: lock-free atomics in
// fixed storage. A slot is claimed by its start and published by its end, and
// cleared in the opposite order, so the handler never sees half a range. A
// run maps two files; a mapping that finds no free slot is simply unguarded.
struct GuardedRange {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free);
std::array<GuardedRange, 16> g_ranges;
std::atomic<uint64_t> g_faults{0};
std::atomic<bool> g_installed{false};
uintptr_t g_page_size = 4096;
struct sigaction g_previous {};

int guard_range(const std::byte* data, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  for (size_t i = 0; i < g_ranges.size(); ++i) {
    uintptr_t free = 0;
    if (g_ranges[i].begin.compare_exchange_strong(free, begin)) {
      g_ranges[i].end.store(begin + size);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void unguard_range(int slot) {
  if (slot < 0) return;
  g_ranges[static_cast<size_t>(slot)].end.store(0);
  g_ranges[static_cast<size_t>(slot)].begin.store(0);
}

// Only async-signal-safe calls here: mmap and sigaction are plain system
// calls, raise is on the list.
void on_sigbus(int sig, siginfo_t* info, void*) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code > 0) {  // a fault, not a signal sent by someone
    for (const GuardedRange& r : g_ranges) {
      const uintptr_t begin = r.begin.load(), end = r.end.load();
      if (begin == 0 || addr < begin || addr >= end) continue;
      // The file no longer backs this page nor anything after it: zeros do.
      const uintptr_t page = addr / g_page_size * g_page_size;
      void* p = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (p == MAP_FAILED) break;
      g_faults.fetch_add(1);
      return;
    }
  }
  // Not a mapped input: the handler from before takes it. Returning from a
  // fault repeats the access, which faults again into that handler.
  ::sigaction(SIGBUS, &g_previous, nullptr);
  if (info->si_code <= 0) ::raise(sig);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_all_and_close(int fd, std::string_view text) {
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

Status write_in_place(const std::string& path, std::string_view text) {
  // Non-blocking only for the open, so that a pipe without a reader cannot
  // hold the run; the writes then wait for a reader as usual.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return std::unexpected(errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return write_all_and_close(fd, text);
}

// A regular file or a link: what a rename may put a new file in place of.
bool replaceable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode); }

void write_stream(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string error_message(ErrorCode code) { return std::strerror(code); }

std::string error_text(ErrorCode code) {
  return error_message(code) + " (os error " + std::to_string(code) + ")";
}

std::optional<std::string> env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

std::optional<std::string> executable_path() {
  std::string exe(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return std::nullopt;
  exe.resize(static_cast<size_t>(n));
  return exe;
}

size_t last_separator(std::string_view path) { return path.rfind('/'); }

std::optional<std::string> parent_directory(std::string_view path) {
  const size_t slash = last_separator(path);
  if (slash == std::string_view::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

EntryKind entry_kind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? EntryKind::Missing : EntryKind::Unknown;
  return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
}

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void remove_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && replaceable(st)) ::unlink(path.c_str());
}

bool replaceable(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 || replaceable(st);
}

Status rename_replacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<OutputFile, ErrorCode> OutputFile::create(const std::string& path) {
  OutputFile file;
  file.handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file.handle_ < 0) return std::unexpected(errno);
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Status OutputFile::write(std::string_view bytes) {
  return write_all(static_cast<int>(handle_), bytes);
}

Status OutputFile::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return std::unexpected(errno);
  return {};
}

Status OutputFile::close() {
  if (::close(static_cast<int>(std::exchange(handle_, -1))) != 0) return std::unexpected(errno);
  return {};
}

bool sync_stream(std::FILE* stream) { return ::fsync(fileno(stream)) == 0; }

std::expected<FileStamp, ErrorCode> file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return FileStamp{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

uint64_t peak_memory_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // Linux counts KiB
}

bool is_terminal(std::FILE* stream) { return ::isatty(fileno(stream)) != 0; }

void use_binary_std_streams() {}

Status replace_file(const std::string& path, std::string_view text) {
  // A device or a pipe under the name is written to, never replaced.
  if (!replaceable(path)) return write_in_place(path, text);
  // A short hidden name in the same directory (rename works only within one
  // file system), made with O_EXCL so that no existing file is ever touched.
  const size_t slash = last_separator(path);
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  static std::atomic<unsigned> serial{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + ".orvek-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    // A directory that takes no new files may still hold a writable result file.
    if (err == EACCES || err == EPERM) return write_in_place(path, text);
    return std::unexpected(err);
  }
  if (auto written = write_all_and_close(fd, text); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (auto moved = rename_replacing(temp, path); !moved) {
    ::unlink(temp.c_str());
    return moved;
  }
  return {};
}

void append_line(const std::string& path, std::string_view line,
                 bool (*refused)(const FileId& opened)) {
  // Asked before opening (an input may be a FIFO) and again of what was
  // opened, in case the name changed meanwhile.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 &&
      refused(FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}))
    return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0 ||
      refused(FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})) {
    ::close(fd);
    return;
  }
  // One write per line, so lines of concurrent runs do not interleave.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void write_stdout(std::string_view text) { write_stream(stdout, text); }
void write_stderr(std::string_view text) { write_stream(stderr, text); }

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::expected<MappedView, MapFailure> map_readonly(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer cannot hold the run at open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(MapFailure{true, errno});
  MappedView view;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(MapFailure{false, err});
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(MapFailure{false, EISDIR});
  }
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return std::unexpected(MapFailure{false, err});
    }
    view.data = static_cast<const std::byte*>(p);
    view.size = static_cast<size_t>(st.st_size);
    view.guard_slot = guard_range(view.data, view.size);
  }
  ::close(fd);
  return view;
}

void unmap(MappedView& view) {
  if (view.data == nullptr) return;
  unguard_range(view.guard_slot);
  ::munmap(const_cast<std::byte*>(view.data), view.size);
  view = MappedView{};
}

void drop_pages(const std::byte* begin, const std::byte* end) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(begin) / page_size() * page_size();
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) / page_size() * page_size();
  if (begin != nullptr && last > first)
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void guard_mapped_views() {
  if (g_installed.exchange(true)) return;
  g_page_size = page_size();
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
}

uint64_t mapped_view_faults() { return g_faults.load(); }

}  // namespace kestrune::cli::platform

#endif  // !_WIN32
