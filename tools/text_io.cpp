// text_io.cpp — the read-ahead line reader and the atomic text writer.
#include "tools/text_io.hpp"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cli/platform.hpp"

namespace kestrune::tools {
namespace {

// Each gzread asks for 4 MiB, and at most three finished blocks wait in the queue. Memory
// therefore stays near five blocks: three queued, one being filled and one being parsed, plus any
// carried partial line.
constexpr unsigned kBlockBytes = 4u << 20;
constexpr size_t kBlocksAhead = 3;
// A text catalogue line is a few hundred bytes; anything this long is not text.
constexpr size_t kMaxLineBytes = 64u << 20;

// Z_ERRNO means the failure came from the system, so errno holds the reason. Otherwise zlib's own
// message is used, or a fixed text when that message is empty.
std::string zlib_text(gzFile file) {
  int code = Z_OK;
  const char* text = gzerror(file, &code);
  if (code == Z_ERRNO) return std::strerror(errno);
  return text && *text ? text : "read error";
}

}  // namespace

// The reader thread and the consumer share this state. The mutex guards ready, finished, stop and
// error, while read_bytes is atomic so fraction() can read it without the lock. It lives on the
// heap, so its address stays fixed when a LineReader is moved; the thread holds a raw pointer to
// it.
struct LineReader::Shared {
  gzFile file = nullptr;
  uint64_t file_bytes = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> ready;
  bool finished = false;  // the reader thread has handed over everything it will
  bool stop = false;      // the consumer has gone
  std::string error;
  std::atomic<uint64_t> read_bytes{0};
  std::thread thread;

  // Setting stop wakes a reader blocked in hand_over, which then returns and ends run(). The join
  // must come before gzclose_r because the thread is still using the file until it ends.
  ~Shared() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
    if (file) gzclose_r(file);
  }

  // Hands a block over; false when the consumer has gone.
  bool hand_over(std::string block) {
    std::unique_lock lock(mutex);
    // This is back-pressure: the reader sleeps while three blocks are already queued and waits for
    // next_block to take one.
    changed.wait(lock, [&] { return stop || ready.size() < kBlocksAhead; });
    if (stop) return false;
    ready.push_back(std::move(block));
    changed.notify_all();
    return true;
  }

  // An empty reason marks a clean end of file; the consumer copies it only after it has drained
  // every queued block.
  void finish(std::string why) {
    std::lock_guard lock(mutex);
    error = std::move(why);
    finished = true;
    changed.notify_all();
  }

  // Reads blocks of whole lines; the partial last line of a block starts the next.
  void run() {
    std::string carry;
    for (;;) {
      std::string block = std::move(carry);
      // The moved-from carry is reset explicitly so it is empty before it is reused.
      carry = std::string();
      const size_t have = block.size();
      block.resize(have + kBlockBytes);
      const int n = gzread(file, block.data() + have, kBlockBytes);
      if (n < 0) return finish(zlib_text(file));
      block.resize(have + static_cast<size_t>(n));
      // z_off_t: 64 bits on Linux; on Windows zlib has only 32-bit offsets,
      // so past 2 GiB the progress stands still (the reading does not).
      const z_off_t offset = gzoffset(file);
      // gzoffset counts compressed input bytes and returns -1 on failure, hence the check for a
      // positive value. Counting input bytes keeps the progress comparable with file_size.
      if (offset > 0) read_bytes.store(static_cast<uint64_t>(offset), std::memory_order_relaxed);
      if (n == 0) {
        int code = Z_OK;
        gzerror(file, &code);
        // zlib reports a stream cut short only here, after the data it could decode.
        if (code != Z_OK) return finish(zlib_text(file));
        // The last block may end without a newline; next() returns that trailing text as the final
        // line.
        if (!block.empty() && !hand_over(std::move(block))) return;
        return finish({});
      }
      const size_t cut = block.rfind('\n');
      // When no newline has appeared yet, the whole block is carried and the next read extends it.
      // For example, a 10 MiB line grows the block to 4, 8 and then 12 MiB before a newline
      // appears and it is handed over.
      if (cut == std::string::npos || cut < have) {
        if (block.size() > kMaxLineBytes) return finish("a line longer than 64 MiB");
        carry = std::move(block);
        continue;
      }
      // The bytes after the last newline become the start of the next block, so each block handed
      // over ends in '\n'.
      carry.assign(block, cut + 1);
      block.resize(cut + 1);
      if (!hand_over(std::move(block))) return;
    }
  }
};

std::expected<LineReader, std::string> LineReader::open(const std::string& path) {
  auto shared = std::make_unique<Shared>();
  std::error_code ec;
  // The on-disk size, compressed or not, is the denominator for fraction().
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  shared->file_bytes = size;
  shared->file = gzopen(path.c_str(), "rb");
  if (!shared->file) return std::unexpected(std::string(std::strerror(errno ? errno : ENOMEM)));
  // zlib accepts gzbuffer only before the first read, which is why it runs here, before the thread
  // starts.
  gzbuffer(shared->file, 1u << 20);
  Shared* raw = shared.get();
  shared->thread = std::thread([raw] { raw->run(); });
  return LineReader(std::move(shared));
}

LineReader::LineReader(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

bool LineReader::next_block() {
  std::unique_lock lock(shared_->mutex);
  // Because finish() runs only after the last hand_over, every queued block is delivered before
  // end or error is reported.
  shared_->changed.wait(lock, [&] { return !shared_->ready.empty() || shared_->finished; });
  if (shared_->ready.empty()) {
    error_ = shared_->error;
    return false;
  }
  block_ = std::move(shared_->ready.front());
  shared_->ready.pop_front();
  // This wakes the reader if it is waiting for queue space.
  shared_->changed.notify_all();
  at_ = 0;
  return true;
}

bool LineReader::next(std::string_view& line) {
  if (!shared_) return false;
  // If the last line had no newline, at_ is one past the block's size, so this also moves on to
  // the next block. For example, "a\r\nb" yields "a" and then "b", leaving at_ at 5 with a size of
  // 4.
  if (at_ >= block_.size() && !next_block()) return false;
  const size_t end = block_.find('\n', at_);
  const size_t stop = end == std::string::npos ? block_.size() : end;
  line = std::string_view(block_).substr(at_, stop - at_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  at_ = stop + 1;
  ++line_number_;
  return true;
}

double LineReader::fraction() const {
  if (!shared_ || shared_->file_bytes == 0) return 1.0;
  const double f = static_cast<double>(shared_->read_bytes.load(std::memory_order_relaxed)) /
                   static_cast<double>(shared_->file_bytes);
  // The result is clamped to 1.0, and an empty file reports 1.0.
  return f < 1.0 ? f : 1.0;
}

struct TextWriter::State {
  std::string path, temp;
  gzFile gz = nullptr;
  FILE* plain = nullptr;
  bool failed = false;
  int error_number = 0;
  bool in_place = false;  // `path` is a device or a pipe: written to, never replaced

  ~State() {
    if (gz) gzclose_w(gz);
    if (plain) std::fclose(plain);
    // A temporary file is removed unless close() cleared its name after the rename, or the target
    // is written in place.
    if (!temp.empty() && !in_place) ::unlink(temp.c_str());
  }
};

std::expected<TextWriter, std::string> TextWriter::open(const std::string& path, int gzip_level) {
  if (gzip_level < 0 || gzip_level > 9) return std::unexpected("gzip level must be 0 to 9");
  auto state = std::make_unique<State>();
  state->path = path;
  state->in_place = !cli::platform::replaceable(path);
  // The temporary sits beside the target and carries the process id, so concurrent runs use
  // different names.
  state->temp = state->in_place ? path : path + ".tmp" + std::to_string(getpid());
  if (gzip_level > 0) {
    const std::string mode = "wb" + std::to_string(gzip_level);
    state->gz = gzopen(state->temp.c_str(), mode.c_str());
    if (state->gz) gzbuffer(state->gz, 1u << 20);
  } else {
    state->plain = std::fopen(state->temp.c_str(), "wb");
  }
  if (!state->gz && !state->plain) {
    const int err = errno;
    state->temp.clear();  // nothing was created
    return std::unexpected(path + ": " + std::strerror(err ? err : ENOMEM));
  }
  return TextWriter(std::move(state));
}

TextWriter::TextWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TextWriter::TextWriter(TextWriter&&) noexcept = default;
TextWriter& TextWriter::operator=(TextWriter&&) noexcept = default;
TextWriter::~TextWriter() = default;

void TextWriter::write(std::string_view text) {
  // Failure is sticky: after the first failed write, later writes do nothing and close() reports
  // the saved errno.
  if (!state_ || state_->failed || text.empty()) return;
  bool ok = false;
  if (state_->gz) {
    ok = gzwrite(state_->gz, text.data(), static_cast<unsigned>(text.size())) ==
         static_cast<int>(text.size());
  } else {
    ok = std::fwrite(text.data(), 1, text.size(), state_->plain) == text.size();
  }
  if (!ok) {
    state_->failed = true;
    state_->error_number = errno;
  }
}

std::expected<void, std::string> TextWriter::close() {
  if (!state_) return std::unexpected("closed twice");
  State& s = *state_;
  bool ok = !s.failed;
  int err = s.error_number;
  if (s.gz) {
    const int code = gzclose_w(s.gz);
    s.gz = nullptr;
    // Only the first failure's errno is kept, because every step checks ok before overwriting it.
    if (code != Z_OK && ok) {
      ok = false;
      err = errno;
    }
  } else if (s.plain) {
    const bool flushed =
        std::fflush(s.plain) == 0 && (s.in_place || cli::platform::sync_stream(s.plain));
    if (!flushed && ok) {
      ok = false;
      err = errno;
    }
    if (std::fclose(s.plain) != 0 && ok) {
      ok = false;
      err = errno;
    }
    s.plain = nullptr;
  }
  std::string why;
  if (ok && !s.in_place) {
    if (auto renamed = cli::platform::rename_replacing(s.temp, s.path); !renamed) {
      ok = false;
      why = cli::platform::error_message(renamed.error());
    }
  }
  const std::string path = s.path;
  // On failure the temp name is kept, so the State destructor run by reset() unlinks the partial
  // file. The path is copied first because reset() destroys s.
  if (ok) s.temp.clear();
  state_.reset();
  if (!ok)
    return std::unexpected(path + ": " + (why.empty() ? std::strerror(err ? err : EIO) : why));
  return {};
}

}  // namespace kestrune::tools
