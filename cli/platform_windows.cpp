// The front end's system calls on Windows: wide-character APIs throughout,
// with every UTF-8 path converted at the call.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h: it needs the types.
#include <psapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "cli/platform.hpp"

namespace kestrune::cli::platform {
namespace {

std::wstring wide(std::string_view text) {
  const std::u16string u16 = utf16_from_utf8(text);
  return std::wstring(u16.begin(), u16.end());
}

std::string narrow(std::wstring_view text) {
  return utf8_from_utf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The wide form of a path for the file APIs. Names from MAX_PATH on are only
// reachable in the \\?\ form, which takes a full path.
std::wstring wide_path(std::string_view path) {
  std::wstring w = wide(path);
  if (w.size() < 240 || w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return w;
  full.resize(got);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

ErrorCode last_error() { return static_cast<ErrorCode>(GetLastError()); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ERROR_DIRECTORY_NOT_SUPPORTED, newer than mingw-w64's headers.
constexpr DWORD kErrorDirectoryNotSupported = 336;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h);
  }
  bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

// Opens an existing entry of any kind (directories too) only to ask about it.
HANDLE open_to_query(const std::string& path) {
  return CreateFileW(wide_path(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<FileId> id_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

Status write_all(HANDLE h, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, text.data() + done, chunk, &n, nullptr)) return std::unexpected(last_error());
    done += n;
  }
  return {};
}

Status write_in_place(const std::string& path, std::string_view text) {
  Handle file(CreateFileW(wide_path(path).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(last_error());
  if (GetFileType(file.h) == FILE_TYPE_DISK && !SetEndOfFile(file.h))
    return std::unexpected(last_error());
  if (auto written = write_all(file.h, text); !written) return written;
  if (!CloseHandle(std::exchange(file.h, INVALID_HANDLE_VALUE)))
    return std::unexpected(last_error());
  return {};
}

// A device (NUL, a COM port) or a pipe under the name, or a directory: what a
// replacement must not take the place of.
bool replaceable_or_missing(const std::string& path) {
  Handle h(open_to_query(path));
  if (!h.valid()) return true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h.h) != FILE_TYPE_DISK) return false;
  return !GetFileInformationByHandle(h.h, &info) ||
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The live views, as the exception handler reads them (see the POSIX
// counterpart). A view whose pages could not be read is replaced, whole, by
// zero pages: `replaced` then tells unmap to free memory, not a view.
struct GuardedView {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> replaced{false};
};
std::array<GuardedView, 16> g_views;
std::atomic<uint64_t> g_faults{0};
std::atomic<bool> g_installed{false};
SRWLOCK g_replace_lock = SRWLOCK_INIT;

int guard_view(const std::byte* data, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  for (size_t i = 0; i < g_views.size(); ++i) {
    uintptr_t free = 0;
    if (g_views[i].begin.compare_exchange_strong(free, begin)) {
      g_views[i].replaced.store(false);
      g_views[i].end.store(begin + size);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A read of a mapped page that the system could not bring in arrives as
// EXCEPTION_IN_PAGE_ERROR. Windows keeps a mapped file from shrinking, so
// this is a disk or network failure (or another system under a compatibility
// layer truncating the file). The view gives way to zero pages at the same
// address. Another thread that reads the view in the moment between the two
// steps faults too, waits here and then reads the zeros.
LONG CALLBACK on_fault(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* rec = info->ExceptionRecord;
  const DWORD code = rec->ExceptionCode;
  // Only reads: nothing writes to a view, and a write to the zeros that
  // replaced one must not come back here for ever.
  if ((code != EXCEPTION_IN_PAGE_ERROR && code != EXCEPTION_ACCESS_VIOLATION) ||
      rec->NumberParameters < 2 || rec->ExceptionInformation[0] != 0)
    return EXCEPTION_CONTINUE_SEARCH;
  const uintptr_t addr = rec->ExceptionInformation[1];
  for (GuardedView& v : g_views) {
    const uintptr_t begin = v.begin.load(), end = v.end.load();
    if (begin == 0 || addr < begin || addr >= end) continue;
    AcquireSRWLockExclusive(&g_replace_lock);
    LONG verdict = EXCEPTION_CONTINUE_SEARCH;
    if (v.replaced.load()) {
      verdict = EXCEPTION_CONTINUE_EXECUTION;
    } else if (code == EXCEPTION_IN_PAGE_ERROR) {
      void* base = reinterpret_cast<void*>(begin);
      if (UnmapViewOfFile(base)) {
        void* zeros = VirtualAlloc(base, end - begin, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
        if (zeros == base) {
          v.replaced.store(true);
          g_faults.fetch_add(1);
          verdict = EXCEPTION_CONTINUE_EXECUTION;
        } else if (zeros != nullptr) {
          VirtualFree(zeros, 0, MEM_RELEASE);
        }
      }
    }
    ReleaseSRWLockExclusive(&g_replace_lock);
    return verdict;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void write_std(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || h == nullptr || text.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console takes characters, not bytes in some code page.
    const std::wstring w = wide(text);
    DWORD n = 0;
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &n, nullptr);
    return;
  }
  write_all(h, text);
}

}  // namespace

std::string error_message(ErrorCode code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 && buffer != nullptr ? narrow(std::wstring_view(buffer, n)) : "";
  if (buffer != nullptr) LocalFree(buffer);
  // "Access is denied.\r\n" reads "Access is denied", like the texts of Linux.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) text = "Unknown error";
  return text;
}

std::string error_text(ErrorCode code) {
  return error_message(code) + " (os error " + std::to_string(code) + ")";
}

std::optional<std::string> env(const char* name) {
  const std::wstring wname = wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

std::optional<std::string> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

size_t last_separator(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos) return sep;
  // "C:frame.fits": the file is in the current directory of drive C.
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive ? 1 : std::string_view::npos;
}

std::optional<std::string> parent_directory(std::string_view path) {
  const size_t sep = last_separator(path);
  if (sep == std::string_view::npos) return std::nullopt;
  const bool after_drive = sep >= 1 && path[sep - 1] == ':' && sep == 2;
  if (path[sep] == ':' || sep == 0 || after_drive) return std::string(path.substr(0, sep + 1));
  return std::string(path.substr(0, sep));
}

bool exists(const std::string& path) {
  return GetFileAttributesW(wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

EntryKind entry_kind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? EntryKind::Missing
                                                                      : EntryKind::Unknown;
  }
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? EntryKind::Directory : EntryKind::Other;
}

std::optional<FileId> file_id(const std::string& path) {
  Handle h(open_to_query(path));
  if (!h.valid()) return std::nullopt;
  return id_of(h.h);
}

void remove_file(const std::string& path) {
  if (!replaceable_or_missing(path)) return;
  DeleteFileW(wide_path(path).c_str());
}

bool replaceable(const std::string& path) { return replaceable_or_missing(path); }

Status rename_replacing(const std::string& from, const std::string& to) {
  // A reader that opened the old file without delete sharing (a virus
  // scanner, an indexer, the client itself) holds the name for a moment.
  const std::wstring wfrom = wide_path(from), wto = wide_path(to);
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD err = GetLastError();
    const bool busy = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
    if (!busy || attempt == 20) return std::unexpected(static_cast<ErrorCode>(err));
    Sleep(50);
  }
}

std::expected<OutputFile, ErrorCode> OutputFile::create(const std::string& path) {
  HANDLE h = CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  if (GetFileType(h) == FILE_TYPE_DISK && !SetEndOfFile(h)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return std::unexpected(static_cast<ErrorCode>(err));
  }
  OutputFile file;
  file.handle_ = reinterpret_cast<intptr_t>(h);
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Status OutputFile::write(std::string_view bytes) {
  return write_all(reinterpret_cast<HANDLE>(handle_), bytes);
}

Status OutputFile::sync() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return std::unexpected(last_error());
  return {};
}

Status OutputFile::close() {
  if (!CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1))))
    return std::unexpected(last_error());
  return {};
}

bool sync_stream(std::FILE* stream) { return _commit(_fileno(stream)) == 0; }

std::expected<FileStamp, ErrorCode> file_stamp(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide_path(path).c_str(), GetFileExInfoStandard, &data))
    return std::unexpected(last_error());
  // FILETIME counts 100 ns from 1601; 11644473600 s lie between 1601 and 1970.
  const int64_t ticks = static_cast<int64_t>((uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                             data.ftLastWriteTime.dwLowDateTime);
  const int64_t unix_ticks = ticks - int64_t{11644473600} * 10'000'000;
  FileStamp stamp;
  stamp.size = static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  stamp.mtime_s = unix_ticks / 10'000'000;
  stamp.mtime_ns = unix_ticks % 10'000'000 * 100;
  return stamp;
}

uint64_t peak_memory_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
}

bool is_terminal(std::FILE* stream) {
  // _isatty also says yes for NUL; only a console can redraw a line.
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

void use_binary_std_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

Status replace_file(const std::string& path, std::string_view text) {
  if (!replaceable_or_missing(path)) return write_in_place(path, text);
  const size_t sep = last_separator(path);
  const std::string dir = sep == std::string::npos ? "" : path.substr(0, sep + 1);
  static std::atomic<unsigned> serial{0};
  std::string temp;
  Handle file(INVALID_HANDLE_VALUE);
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    temp = dir + ".orvek-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(serial++) + ".tmp";
    file.h = CreateFileW(wide_path(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file.valid() && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file.valid()) {
    const DWORD err = GetLastError();
    // A directory that takes no new files may still hold a writable result file.
    if (err == ERROR_ACCESS_DENIED) return write_in_place(path, text);
    return std::unexpected(static_cast<ErrorCode>(err));
  }
  const std::wstring wtemp = wide_path(temp);
  auto written = write_all(file.h, text);
  if (written && !CloseHandle(std::exchange(file.h, INVALID_HANDLE_VALUE)))
    written = std::unexpected(last_error());
  if (!written) {
    if (file.valid()) CloseHandle(std::exchange(file.h, INVALID_HANDLE_VALUE));
    DeleteFileW(wtemp.c_str());
    return written;
  }
  if (auto moved = rename_replacing(temp, path); !moved) {
    DeleteFileW(wtemp.c_str());
    return moved;
  }
  return {};
}

void append_line(const std::string& path, std::string_view line,
                 bool (*refused)(const FileId& opened)) {
  // Appending access alone: every write lands at the end, whoever else writes.
  Handle file(CreateFileW(wide_path(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return;
  const auto id = id_of(file.h);
  if (!id || refused(*id)) return;
  write_all(file.h, line);
}

void write_stdout(std::string_view text) { write_std(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_std(STD_ERROR_HANDLE, text); }

int64_t monotonic_ns() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const int64_t ticks = now.QuadPart;
  return ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;
}

std::expected<MappedView, MapFailure> map_readonly(const std::string& path) {
  // Others may read, write, rename and delete the file meanwhile, as on Linux;
  // Windows itself refuses to shrink a file that is mapped.
  Handle file(CreateFileW(wide_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD err = GetLastError();
    // A directory opens only for questions; say what it is rather than "denied".
    if (err == ERROR_ACCESS_DENIED && entry_kind(path) == EntryKind::Directory)
      return std::unexpected(MapFailure{false, kErrorDirectoryNotSupported});
    return std::unexpected(MapFailure{true, static_cast<ErrorCode>(err)});
  }
  MappedView view;
  // A device or a pipe has no length to map: it reads as empty, as on Linux.
  if (GetFileType(file.h) != FILE_TYPE_DISK) return view;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.h, &size)) return std::unexpected(MapFailure{false, last_error()});
  if (size.QuadPart == 0) return view;
  Handle mapping(CreateFileMappingW(file.h, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.valid()) return std::unexpected(MapFailure{false, last_error()});
  void* p = MapViewOfFile(mapping.h, FILE_MAP_READ, 0, 0, 0);
  if (p == nullptr) return std::unexpected(MapFailure{false, last_error()});
  view.data = static_cast<const std::byte*>(p);
  view.size = static_cast<size_t>(size.QuadPart);
  view.guard_slot = guard_view(view.data, view.size);
  return view;
}

void unmap(MappedView& view) {
  if (view.data == nullptr) return;
  void* base = const_cast<std::byte*>(view.data);
  bool replaced = false;
  if (view.guard_slot >= 0) {
    GuardedView& v = g_views[static_cast<size_t>(view.guard_slot)];
    AcquireSRWLockExclusive(&g_replace_lock);
    replaced = v.replaced.load();
    v.end.store(0);
    v.begin.store(0);
    ReleaseSRWLockExclusive(&g_replace_lock);
  }
  if (replaced)
    VirtualFree(base, 0, MEM_RELEASE);
  else
    UnmapViewOfFile(base);
  view = MappedView{};
}

void drop_pages(const std::byte* begin, const std::byte* end) {
  static const uintptr_t page = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return static_cast<uintptr_t>(info.dwPageSize);
  }();
  const uintptr_t first = reinterpret_cast<uintptr_t>(begin) / page * page;
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) / page * page;
  // Unlocking pages that are not locked takes them out of the working set.
  if (begin != nullptr && last > first) VirtualUnlock(reinterpret_cast<void*>(first), last - first);
}

void guard_mapped_views() {
  if (g_installed.exchange(true)) return;
  AddVectoredExceptionHandler(1, on_fault);
}

uint64_t mapped_view_faults() { return g_faults.load(); }

}  // namespace kestrune::cli::platform

#endif  // _WIN32
