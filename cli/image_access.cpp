#include "cli/image_access.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrune::cli {
namespace {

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

std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> f;
  return f;
}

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

}  // namespace

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

void MappedFile::release() {
  if (data_ == nullptr) return;
  unguard_range(std::exchange(guard_slot_, -1));
  munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      guard_slot_(std::exchange(other.guard_slot_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    guard_slot_ = std::exchange(other.guard_slot_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

std::expected<MappedFile, CliError> map_file(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer cannot hold the run at open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(CliError{"opening " + path, os_error_text(errno)});
  MappedFile file;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(CliError{"mapping " + path, os_error_text(err)});
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(CliError{"mapping " + path, os_error_text(EISDIR)});
  }
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return std::unexpected(CliError{"mapping " + path, os_error_text(err)});
    }
    file.data_ = static_cast<const std::byte*>(p);
    file.size_ = static_cast<size_t>(st.st_size);
    file.guard_slot_ = guard_range(file.data_, file.size_);
  }
  ::close(fd);
  if (observer()) observer()(path);
  return file;
}

void guard_mapped_files() {
  if (g_installed.exchange(true)) return;
  g_page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
}

uint64_t mapped_file_faults() { return g_faults.load(); }

void set_mapping_observer(std::function<void(const std::string& path)> f) {
  observer() = std::move(f);
}

double StdClock::now_ms() {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  if (elapsed.count() < 0) return 0.0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace kestrune::cli
