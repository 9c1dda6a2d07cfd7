// text_io.hpp — large text files line by line, plain or gzip, in and out.
//
// LineReader hands out the lines of a file whether it is gzip-compressed or
// not (zlib reads plain files through unchanged). A second thread reads and
// decompresses blocks ahead while the caller parses, so a catalogue export of
// gigabytes costs about the larger of the two, not their sum. A truncated or
// damaged gzip stream is an error, never a silent early end.
//
// TextWriter writes through a temporary file beside the target and renames it
// on close, gzip-compressed when asked, so a failed run leaves nothing at the
// path.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune::tools {

class LineReader {
 public:
  [[nodiscard]] static std::expected<LineReader, std::string> open(const std::string& path);
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  // The next line without its line end ("\n" or "\r\n"); valid until the next
  // call. False at the end of the file and on a read error (error() is then
  // not empty).
  bool next(std::string_view& line);
  uint64_t line_number() const { return line_number_; }  // of the line last returned, from 1
  // Fraction of the file (its stored bytes) read so far.
  double fraction() const;
  const std::string& error() const { return error_; }

 private:
  struct Shared;
  explicit LineReader(std::unique_ptr<Shared> shared);
  bool next_block();

  std::unique_ptr<Shared> shared_;
  std::string block_;  // complete lines
  size_t at_ = 0;
  uint64_t line_number_ = 0;
  std::string error_;
};

class TextWriter {
 public:
  // gzip_level 0 writes plain text, 1 to 9 gzip at that level.
  [[nodiscard]] static std::expected<TextWriter, std::string> open(const std::string& path,
                                                                   int gzip_level);
  TextWriter(TextWriter&&) noexcept;
  TextWriter& operator=(TextWriter&&) noexcept;
  ~TextWriter();  // without close(): the temporary file is removed

  void write(std::string_view text);
  // Flushes, closes and renames into place.
  [[nodiscard]] std::expected<void, std::string> close();

 private:
  struct State;
  explicit TextWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::tools
