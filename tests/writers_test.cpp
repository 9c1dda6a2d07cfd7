// The tools' atomic writers (the database writer, TextWriter) replace a file
// whole through a temporary file, but never put a file in place of a pipe or
// a device: a build or a render aimed at /dev/null writes into it. A pipe
// stands in for devices here, which a test must not risk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tools/db_writer.hpp"
#include "tools/text_io.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::testing;

namespace {

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

std::string gunzip(const std::string& bytes) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

}  // namespace

TEST(AtomicWriters, APipeIsWrittenThroughNeverReplaced) {
  const std::string text = "ra_deg,dec_deg,mag\n10.5,20.25,7.5\n";
  const struct {
    const char* name;
    std::function<std::string(const std::string& path)> write;  // error text, or empty
    bool gzip;
  } writers[] = {
      {"database writer",
       [&](const std::string& path) {
         std::vector<std::byte> bytes(text.size());
         std::memcpy(bytes.data(), text.data(), text.size());
         auto r = tools::write_file_atomic(path, bytes);
         return r ? std::string() : r.error().message();
       },
       false},
      {"text writer",
       [&](const std::string& path) {
         auto w = tools::TextWriter::open(path, 0);
         if (!w) return w.error();
         w->write(text);
         auto r = w->close();
         return r ? std::string() : r.error();
       },
       false},
      {"text writer, gzip",
       [&](const std::string& path) {
         auto w = tools::TextWriter::open(path, 1);
         if (!w) return w.error();
         w->write(text);
         auto r = w->close();
         return r ? std::string() : r.error();
       },
       true},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path fifo = dir / "out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The reading end first, so that the writer's open finds it.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK);
    EXPECT_EQ(writer.write(fifo.string()), "");
    std::string received;
    char buf[4096];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) received.append(buf, n);
    ::close(reader);
    EXPECT_EQ(writer.gzip ? gunzip(received) : received, text);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"out"});
  }
}
