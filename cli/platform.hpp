// platform.hpp — what the front end asks of the operating system, in one place.
//
// Everything the run needs from the system goes through these functions:
// mapping a file read-only (and surviving pages that the file loses under
// the mapping), the executable's own path, environment variables, file
// identity, the atomic replacement of result files, appending to the log,
// the console streams, the monotonic clock and the system's error texts.
// platform_posix.cpp implements them for Linux, platform_windows.cpp for
// Windows; the rest of the front end is the same on both.
//
// Paths, arguments and texts are UTF-8 strings on both systems. On Windows
// they are converted to and from the system's UTF-16 at the calls, losslessly
// (an unpaired surrogate, which Windows accepts in a file name, travels as
// its three-byte form), so any name the system accepts can be given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::cli::platform {

// An error code of the system: errno on Linux, GetLastError() on Windows.
using ErrorCode = int;
// What a fallible file operation answers: nothing, or the system's error code.
using Status = std::expected<void, ErrorCode>;

// "{system text} (os error {code})"
std::string error_text(ErrorCode code);
// The system's text alone, as the tools' messages quote it.
std::string error_message(ErrorCode code);

// The value of an environment variable; nothing when it is not set (an empty
// value is a value).
std::optional<std::string> env(const char* name);

// The running program's file, or nothing when the system cannot say.
std::optional<std::string> executable_path();

// Where the directory part of `path` ends: the index of its last separator
// ('/' on Linux; '/', '\\' and the ':' of a drive prefix on Windows), or npos.
size_t last_separator(std::string_view path);
// The directory `path` names a file in ("/" for "/x", "C:\" for "C:\x"), or
// nothing when `path` has no directory part.
std::optional<std::string> parent_directory(std::string_view path);

// Some file-system entry exists under this name (the system can report on it).
bool exists(const std::string& path);
// What a name leads to, following links. Unknown: the system could not say
// for another reason than that nothing is there.
enum class EntryKind { Missing, Directory, Other, Unknown };
EntryKind entry_kind(const std::string& path);

// A file as the system identifies it, whatever name or link leads to it.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};
// Follows links; nothing when the file cannot be reached.
std::optional<FileId> file_id(const std::string& path);

// Deletes a regular file (or a link); anything else is left alone, and
// failures are ignored.
void remove_file(const std::string& path);

// Writes `text` as the whole new content of `path`: through a new file beside
// it that replaces `path` at once, so a reader sees the old file or the whole
// new one. Where the directory takes no new files, and where `path` is not a
// regular file (a device, a pipe), it is written in place instead; a
// replacement never puts a file where such an entry was.
[[nodiscard]] Status replace_file(const std::string& path, std::string_view text);

// Whether a new file may take the place of `path` by a rename: nothing is
// there, or a regular file or a link (a directory or a device is not).
bool replaceable(const std::string& path);

// Renames `from` to `to`, replacing a file at `to` in one step.
[[nodiscard]] Status rename_replacing(const std::string& from, const std::string& to);

// A file created (or truncated) and written as bytes, for the tools'
// writers that stream large outputs through a temporary file.
class OutputFile {
 public:
  static std::expected<OutputFile, ErrorCode> create(const std::string& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // closes, ignoring failures

  [[nodiscard]] Status write(std::string_view bytes);
  // Waits until the bytes are on the disk.
  [[nodiscard]] Status sync();
  [[nodiscard]] Status close();

 private:
  OutputFile() = default;
  intptr_t handle_ = -1;
};

// fsync for a stdio stream's file (after fflush).
bool sync_stream(std::FILE* stream);

// A file's size and modification time (seconds and nanoseconds since 1970).
struct FileStamp {
  int64_t size = 0;
  int64_t mtime_s = 0;
  int64_t mtime_ns = 0;
};
std::expected<FileStamp, ErrorCode> file_stamp(const std::string& path);

// The most memory the process has held at once (resident set), in bytes.
uint64_t peak_memory_bytes();

// The stream is a terminal (a console on Windows), where progress may be
// redrawn in place.
bool is_terminal(std::FILE* stream);

// Standard streams in binary mode: Windows' C runtime would otherwise turn
// every line feed that the tools print into CR LF. Nothing on Linux.
void use_binary_std_streams();

// Appends `line` to `path` (created if missing) in one write, unless the file
// it opens is `refused`. Failures are ignored.
void append_line(const std::string& path, std::string_view line,
                 bool (*refused)(const FileId& opened));

// Writes to standard output or standard error, unbuffered, bytes as given (a
// Windows console shows them as UTF-8 text).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Nanoseconds on a clock that never goes back, from an arbitrary origin.
int64_t monotonic_ns();

// A whole file mapped read-only. A file of length 0 maps to an empty range
// without any system mapping.
struct MappedView {
  const std::byte* data = nullptr;
  size_t size = 0;
  int guard_slot = -1;  // where the fault guard knows this view, if it does
};
struct MapFailure {
  bool opening = true;  // false: the file opened, but its length or mapping failed
  ErrorCode code = 0;
};
std::expected<MappedView, MapFailure> map_readonly(const std::string& path);
void unmap(MappedView& view);

// Tells the system that pages of a mapped view are not needed for now (from
// the one holding `begin` up to, not including, the one holding `end`); a
// later read brings them back from the file.
void drop_pages(const std::byte* begin, const std::byte* end);

// Installs, once per process, the handler that turns a failed read of a
// mapped view (the file shrank, or its disk failed) into zero pages and a
// count, instead of the end of the process. Faults elsewhere are left to the
// handlers that were there before.
void guard_mapped_views();
uint64_t mapped_view_faults();

// Conversions between UTF-8 and UTF-16 that keep unpaired surrogates (each
// one as its three-byte sequence), so that every UTF-16 string comes back
// unchanged. Used on Windows; plain code on every system.
std::string utf8_from_utf16(std::u16string_view text);
std::u16string utf16_from_utf8(std::string_view text);

}  // namespace kestrune::cli::platform
