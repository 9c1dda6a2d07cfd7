// Hostile conditions around a whole run: inputs that shrink under it, memory
// that runs out, damaged databases, a log aimed at an input, arguments that
// are not text, result files that cannot be written. Each run must end with a
// documented exit code, its failure .ini and its inputs unchanged.
#include <fitsio.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli/image_access.hpp"
#include "cli/results.hpp"
#include "cli/run.hpp"
#include "core/db.hpp"
#include "tests/support/process.hpp"
#include "tests/support/solvable_field.hpp"
#include "tools/db_writer.hpp"
#include "tools/render.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::testing;

namespace {

// The error text of cli::write_text, empty when the write succeeded.
std::optional<std::string> write_error(const std::string& path, std::string_view text) {
  auto written = cli::write_text(path, text);
  if (written) return std::nullopt;
  return written.error();
}

// The solvable field as a 16-bit FITS file and its database.
struct Scene {
  std::string image;
  std::string db;

  Scene() {
    const Field& f = solvable_field();
    TempDir dir;
    auto rendered = tools::render_field(f.desc, f.catalogue);
    EXPECT_TRUE(rendered.has_value());
    EXPECT_TRUE(tools::write_image((dir / "field.fits").string(), *rendered, {}).has_value());
    image = read_file(dir / "field.fits");
    db.assign(reinterpret_cast<const char*>(f.database.data()), f.database.size());
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

std::string failure_ini(const std::string& err) { return "PLTSOLVD=F\nERROR=" + err; }

struct Outcome {
  int code = -1;  // -1: ended by a signal
  std::string out, err, ini;
};

#ifndef _WIN32
// One run of the front end in a child process of this test, in `dir`, with
// `on_mapped` called after each file is mapped: the child can truncate an
// input at the one moment that matters, without any timing.
Outcome run_in_child(const TempDir& dir, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     std::function<void(const std::string&)> on_mapped) {
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(dir.path().c_str()) != 0)
      _exit(127);
    for (auto name : {"KESTRUNE_DB", "KESTRUNE_LOG", "KESTRUNE_VERIFY"}) ::unsetenv(name);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    cli::set_mapping_observer(std::move(on_mapped));
    const int code = cli::run(args);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}
#endif

// The solvable scene's database with `patch` applied to its header and bytes,
// the checksum made right again so that only the intended damage remains.
std::string patched_db(const std::function<void(std::vector<std::byte>&, DbHeader&)>& patch) {
  const std::string& db = scene().db;
  std::vector<std::byte> bytes(db.size());
  std::memcpy(bytes.data(), db.data(), db.size());
  DbHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  patch(bytes, h);
  std::memcpy(bytes.data(), &h, sizeof h);
  tools::reseal(bytes);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Windows refuses to shrink a mapped file, and the children here are forks.
#ifndef _WIN32
// The guard puts zeros where a shrunken file's pages were and counts each
// fault; the bytes the file still holds read as before.
TEST(MappedFileGuard, LostPagesReadAsZeros) {
  cli::guard_mapped_files();
  TempDir dir;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::string content(5 * page, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(1 + i % 251);
  write_file(dir / "f.bin", content);

  for (const size_t keep : {size_t{0}, page + page / 2, 4 * page}) {
    SCOPED_TRACE(keep);
    auto mapped = cli::map_file((dir / "f.bin").string());
    ASSERT_TRUE(mapped.has_value());
    fs::resize_file(dir / "f.bin", keep);
    const uint64_t before = cli::mapped_file_faults();
    const auto bytes = mapped->bytes();
    size_t differ = 0, nonzero_tail = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char c = static_cast<char>(bytes[i]);
      if (i < keep) differ += c != content[i];
      if (i >= keep) nonzero_tail += c != 0;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(nonzero_tail, 0u);
    EXPECT_GT(cli::mapped_file_faults(), before);
    write_file(dir / "f.bin", content);
  }
}

// A fault on memory the guard does not know still ends the process as before.
TEST(MappedFileGuard, OtherFaultsStillEndTheProcess) {
  TempDir dir;
  write_file(dir / "f.bin", std::string(3 * sysconf(_SC_PAGESIZE), 'x'));
  EXPECT_EXIT(
      {
        cli::guard_mapped_files();
        const int fd = ::open((dir / "f.bin").c_str(), O_RDONLY);
        const size_t len = 3 * sysconf(_SC_PAGESIZE);
        auto* p =
            static_cast<volatile const char*>(::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0));
        if (::ftruncate(::open((dir / "f.bin").c_str(), O_WRONLY), 0) != 0) _exit(3);
        _exit(p[len - 1] == 'x' ? 4 : 5);
      },
      [](int status) {
        // Killed by SIGBUS, or stopped by a sanitizer's own handler.
        return WIFSIGNALED(status) ? WTERMSIG(status) == SIGBUS
                                   : WIFEXITED(status) && WEXITSTATUS(status) != 4 &&
                                         WEXITSTATUS(status) != 5 && WEXITSTATUS(status) != 3;
      },
      "");
}

// An input truncated right after it is mapped: the database at any stage of
// its use, the image while it is decoded. Each run ends as the ordinary
// failure of that input, naming the file, with its failure .ini.
TEST(HostileRun, InputTruncatedWhileMapped) {
  const std::string lost = ": the file was truncated or could not be read during the run\n";
  const struct {
    const char* what;
    const char* file;  // the input that shrinks
    size_t keep;       // bytes left
    const char* verify;
    int code;
    std::string err;
  } cases[] = {
      {"database emptied before its header is read", "db.krdb", 0, "0", 33,
       "reading db.krdb" + lost},
      {"database emptied, verified", "db.krdb", 0, "1", 33, "reading db.krdb" + lost},
      {"database cut during verification", "db.krdb", 4096, "1", 33, "reading db.krdb" + lost},
      {"database cut before the search reads it", "db.krdb", 4096, "0", 33,
       "reading db.krdb" + lost},
      {"image emptied", "img.fits", 0, "0", 16, "reading img.fits" + lost},
      {"image cut after its header", "img.fits", 4096, "0", 16, "reading img.fits" + lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "img.fits", scene().image);
    write_file(dir / "db.krdb", scene().db);
    const std::string file = c.file;
    const size_t keep = c.keep;
    auto r = run_in_child(dir, {"-f", "img.fits"},
                          {{"KESTRUNE_DB", "db.krdb"}, {"KESTRUNE_VERIFY", c.verify}},
                          [&](const std::string& path) {
                            if (path == file) fs::resize_file(path, keep);
                          });
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "img.ini"), failure_ini(c.err));
    EXPECT_FALSE(fs::exists(dir / "img.wcs"));
  }

  // Untouched, the same run solves.
  TempDir dir;
  write_file(dir / "img.fits", scene().image);
  write_file(dir / "db.krdb", scene().db);
  auto r = run_in_child(dir, {"-f", "img.fits"}, {{"KESTRUNE_DB", "db.krdb"}}, {});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Solution found: RA ")) << r.out;
}

// A legitimate image larger than the memory at hand ends as a failure of the
// image (exit 16, the failure .ini), whichever allocation runs out first,
// never as an abort. The address space is limited with ulimit, which the
// sanitizers' shadow memory cannot live with.
// The limit binds orvek_cli alone. A sanitizer build of it reserves more
// address space than any limit allows, so there the test runs the plain
// program that KESTRUNE_PLAIN_ORVEK_CLI names (scripts/test names one).
TEST(HostileRun, OutOfMemoryIsAFailureOfTheImage) {
  const char* plain = std::getenv("KESTRUNE_PLAIN_ORVEK_CLI");
#if defined(__SANITIZE_ADDRESS__)
  if (!plain || !*plain)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows, "
                    "and KESTRUNE_PLAIN_ORVEK_CLI names no plain build";
#endif
  const std::string program = plain && *plain ? plain : ORVEK_CLI_PATH;
  TempDir dir;
  {
    // 8000 x 8000 16-bit zeros by cfitsio: 128 MB, a blank frame.
    fitsfile* f = nullptr;
    int status = 0;
    long axes[2] = {8000, 8000};
    const std::string path = (dir / "big.fits").string();
    fits_create_file(&f, path.c_str(), &status);
    fits_create_img(f, SHORT_IMG, 2, axes, &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
  }
  write_file(dir / "db.krdb", scene().db);
  bool out_of_memory = false;
  // From enough memory for the whole run down to too little for the plane.
  for (int mb = 320; mb >= 120; mb -= 20) {
    SCOPED_TRACE(std::to_string(mb) + " MB");
    const std::string command =
        "ulimit -v " + std::to_string(mb * 1024) + " && exec \"$0\" -f big.fits -o r";
    auto r =
        run_program("/bin/sh", {"-c", command, program}, {{"KESTRUNE_DB", "db.krdb"}}, dir.path());
    ASSERT_TRUE(r.exit_code == 2 || r.exit_code == 16) << r.exit_code << ": " << r.err;
    EXPECT_EQ(read_file(dir / "r.ini"), failure_ini(r.err));
    out_of_memory |= r.err.find("not enough memory") != std::string::npos;
    if (r.exit_code == 16 && r.err.starts_with("mapping big.fits")) break;  // the floor
  }
  EXPECT_TRUE(out_of_memory);
}

#endif  // !_WIN32

// Damage in the slot table or the band scales is reported as a damaged
// database (exit 33), not as a search that failed on the image; a zeroed
// table no longer holds the run for seconds.
TEST(HostileRun, DamagedDatabaseIsExit33) {
  using Patch = std::function<void(std::vector<std::byte>&, DbHeader&)>;
  auto fill_slots = [](std::function<SlotRecord()> slot) -> Patch {
    return [slot](std::vector<std::byte>& b, DbHeader& h) {
      auto* slots = reinterpret_cast<SlotRecord*>(b.data() + h.slots.offset);
      for (uint32_t s = 0; s < h.slot_count; ++s) slots[s] = slot();
    };
  };
  std::mt19937_64 rng(5);
  const std::string probe =
      "reading database: damaged slot table (a lookup read past the recorded longest probe of ";
  const uint32_t recorded = reinterpret_cast<const DbHeader*>(scene().db.data())->longest_probe;
  ASSERT_GT(recorded, 0u);
  const std::string probe_err = probe + std::to_string(recorded) + " slots): db.krdb is damaged\n";
  const struct {
    const char* what;
    Patch patch;
    const char* verify;
    std::string err;
  } cases[] = {
      {"zeroed slot table", fill_slots([] { return SlotRecord{}; }), "0", probe_err},
      {"random slot table", fill_slots([&] {
         return SlotRecord{static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng()), 0};
       }),
       "0", probe_err},
      {"zeroed slot table, verified", fill_slots([] { return SlotRecord{}; }), "1",
       "loading database: BadSection(\"longest probe\"): db.krdb is damaged or incomplete\n"},
      {"every band's fov 0",
       [](std::vector<std::byte>&, DbHeader& h) {
         for (auto& band : h.bands) band.fov_deg = 0;
       },
       "0", "loading database: BadSection(\"band fov\"): db.krdb is damaged or incomplete\n"},
      {"every band's fov NaN, verified",
       [](std::vector<std::byte>&, DbHeader& h) {
         for (auto& band : h.bands) band.fov_deg = NAN;
       },
       "1", "loading database: BadSection(\"band fov\"): db.krdb is damaged or incomplete\n"},
      {"size scale negative",
       [](std::vector<std::byte>&, DbHeader& h) { h.bands[0].size_scale_rad = -0.1; }, "0",
       "loading database: BadSection(\"band size scale\"): db.krdb is damaged or incomplete\n"},
      {"longest probe beyond the table",
       [](std::vector<std::byte>&, DbHeader& h) { h.longest_probe = h.slot_count * 2; }, "0",
       "loading database: BadSection(\"longest probe\"): db.krdb is damaged or incomplete\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "img.fits", scene().image);
    write_file(dir / "db.krdb", patched_db(c.patch));
    auto r = run_program(ORVEK_CLI_PATH, {"-f", "img.fits"},
                         {{"KESTRUNE_DB", "db.krdb"}, {"KESTRUNE_VERIFY", c.verify}}, dir.path());
    EXPECT_EQ(r.exit_code, 33) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir / "img.ini"), failure_ini(c.err));
  }
}

// KESTRUNE_LOG naming an input, by any name: one line says so, nothing is
// appended to the input, and the run is otherwise the run without a log.
TEST(HostileRun, LogIsNeverAnInput) {
  const struct {
    const char* what;
    const char* log;
    const char* link;  // "name=target": a hard (h) or symbolic (s) link made first
  } cases[] = {
      {"the image", "img.fits", nullptr},
      {"the database", "db.krdb", nullptr},
      {"a hard link to the image", "hard.log", "h:hard.log=img.fits"},
#ifndef _WIN32  // symbolic links need a privilege on Windows
      {"a symbolic link to the database", "soft.log", "s:soft.log=db.krdb"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "img.fits", scene().image);
    write_file(dir / "db.krdb", scene().db);
    if (c.link) {
      const std::string link = c.link + 2;
      const std::string name = link.substr(0, link.find('=')),
                        target = link.substr(link.find('=') + 1);
      if (c.link[0] == 'h')
        fs::create_hard_link(dir / target, dir / name);
      else
        fs::create_symlink(target, dir / name);
    }
    auto r = run_program(ORVEK_CLI_PATH, {"-f", "img.fits"},
                         {{"KESTRUNE_DB", "db.krdb"}, {"KESTRUNE_LOG", c.log}}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, std::string(c.log) + " is an input of this run and is not used as the log\n");
    EXPECT_TRUE(r.out.starts_with("Solution found: RA ")) << r.out;
    EXPECT_EQ(read_file(dir / "img.fits"), scene().image);
    EXPECT_EQ(read_file(dir / "db.krdb"), scene().db);
  }

  // A failing run keeps its code and message too; an ordinary log still fills.
  TempDir dir;
  write_file(dir / "img.fits", scene().image);
  auto r = run_program(ORVEK_CLI_PATH, {"-f", "img.fits"},
                       {{"KESTRUNE_DB", "/nonexistent"}, {"KESTRUNE_LOG", "img.fits"}}, dir.path());
  EXPECT_EQ(r.exit_code, 32);
  EXPECT_EQ(r.err,
            "img.fits is an input of this run and is not used as the log\n"
            "star database not found: /nonexistent\n");
  EXPECT_EQ(read_file(dir / "img.fits"), scene().image);
  r = run_program(ORVEK_CLI_PATH, {"-f", "img.fits"},
                  {{"KESTRUNE_DB", "/nonexistent"}, {"KESTRUNE_LOG", "run.log"}}, dir.path());
  EXPECT_EQ(read_file(dir / "run.log"),
            "args: [\"-f\", \"img.fits\"]\n  exit 32: star database not found: /nonexistent\n");
}

#ifndef _WIN32  // Windows' arguments are UTF-16 text
// File names are bytes and hints may hold anything: a name that is not UTF-8
// is solved under its own name, and the log shows such bytes escaped.
TEST(HostileRun, ArgumentsAreBytes) {
  TempDir dir;
  const std::string image = "\xff\xfe.fits";
  write_file(dir / image, scene().image);
  write_file(dir / "db.krdb", scene().db);
  auto r = run_program(ORVEK_CLI_PATH, {"-x", "\xc0\x80", "-f", image, "\xed\xa0\x80", "-wcs"},
                       {{"KESTRUNE_DB", "db.krdb"}, {"KESTRUNE_LOG", "run.log"}}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_file(dir / "\xff\xfe.ini").starts_with("PLTSOLVD=T\n"));
  EXPECT_TRUE(fs::exists(dir / "\xff\xfe.wcs"));
  const std::string log = read_file(dir / "run.log");
  EXPECT_TRUE(
      log.starts_with("args: [\"-x\", \"\\x{c0}\\x{80}\", \"-f\", \"\\x{ff}\\x{fe}.fits\", "
                      "\"\\x{ed}\\x{a0}\\x{80}\", \"-wcs\"]\n  solved RA "))
      << log;
}

#endif

// A failure .ini that cannot be written is reported beside the failure
// itself; the exit code stays the failure's.
TEST(HostileRun, UnwritableFailureIniIsReported) {
  TempDir dir;
  write_file(dir / "a.ini", "the image");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-f", "a.fits", "-o", "nowhere/r"},
       "star database not found: /nonexistent\ncould not write nowhere/r.ini: " +
           system_error(SystemError::NoSuchDirectory) + "\n"},
      {{"-f", "a.ini"},
       "star database not found: /nonexistent\n"
       "could not write a.ini: a.ini is an input of this run and is not overwritten\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run_program(ORVEK_CLI_PATH, c.args, {{"KESTRUNE_DB", "/nonexistent"}}, dir.path());
    EXPECT_EQ(r.exit_code, 32);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(read_file(dir / "a.ini"), "the image");
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"a.ini"});
}

// Result files replace the old ones whole: a reader that had the old file
// open keeps reading it entire, the new one appears complete, and no
// temporary file is left beside them, whether the write succeeds or fails.
TEST(HostileRun, ResultFilesAreReplacedWhole) {
  TempDir dir;
  const std::string path = (dir / "r.ini").string();
  write_file(path, "PLTSOLVD=T\nthe old result\n");
#ifndef _WIN32  // a Windows reader without delete sharing holds the name
  const int reader = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(write_error(path, "PLTSOLVD=F\nERROR=new\n"), std::nullopt);
  char buf[64] = {};
  const ssize_t n = ::pread(reader, buf, sizeof buf, 0);
  ::close(reader);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "PLTSOLVD=T\nthe old result\n");
#else
  EXPECT_EQ(write_error(path, "PLTSOLVD=F\nERROR=new\n"), std::nullopt);
#endif
  EXPECT_EQ(read_file(path), "PLTSOLVD=F\nERROR=new\n");

  fs::create_directory(dir / "d.ini");
#ifndef _WIN32
  EXPECT_EQ(write_error((dir / "d.ini").string(), "x"), "Is a directory (os error 21)");
#else
  EXPECT_NE(write_error((dir / "d.ini").string(), "x"), std::nullopt);
#endif
  EXPECT_EQ(write_error((dir / "missing/r.ini").string(), "x"),
            system_error(SystemError::NoSuchDirectory));
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"d.ini", "r.ini"}));

  // A whole run, solved and then failing on its .wcs, leaves only its results.
  write_file(dir / "img.fits", scene().image);
  write_file(dir / "db.krdb", scene().db);
  auto r = run_program(ORVEK_CLI_PATH, {"-f", "img.fits", "-o", "r"}, {{"KESTRUNE_DB", "db.krdb"}},
                       dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<std::string>{"d.ini", "db.krdb", "img.fits", "r.ini", "r.wcs"}));
  fs::remove(dir / "r.wcs");
  fs::create_directory(dir / "r.wcs");
  r = run_program(ORVEK_CLI_PATH, {"-f", "img.fits", "-o", "r"}, {{"KESTRUNE_DB", "db.krdb"}},
                  dir.path());
  EXPECT_EQ(r.exit_code, 16);
  EXPECT_EQ(read_file(dir / "r.ini"), failure_ini(r.err));
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<std::string>{"d.ini", "db.krdb", "img.fits", "r.ini", "r.wcs"}));
}

#ifndef _WIN32
// A result name that is a pipe (or a device) is written to, never replaced by
// a file: a rename over it would swap the system's node for a regular file.
// Stale-file removal leaves such names alone too. A pipe stands in for
// devices, which a test must not risk.
TEST(HostileRun, ResultNamesThatAreNoFilesAreNeverReplaced) {
  TempDir dir;
  const fs::path fifo = dir / "r.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  // No reader: the write fails at once instead of waiting, and the pipe stays.
  EXPECT_EQ(write_error(fifo.string(), "x"), "No such device or address (os error 6)");
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A reader gets the text through the pipe. Its end is opened first, so
  // that the write finds it; a pipe with no writer reads as empty at once.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK);
  EXPECT_EQ(write_error(fifo.string(), "PLTSOLVD=F\nERROR=x\n"), std::nullopt);
  std::string received;
  char buf[256];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) received.append(buf, n);
  ::close(reader);
  EXPECT_EQ(received, "PLTSOLVD=F\nERROR=x\n");
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A whole run with that base: the pipe survives the stale-file removal and
  // the failure .ini, and no temporary file is left.
  auto r = run_program(ORVEK_CLI_PATH, {"-f", "a.fits", "-o", "r"},
                       {{"KESTRUNE_DB", "/nonexistent"}}, dir.path());
  EXPECT_EQ(r.exit_code, 32);
  EXPECT_EQ(r.err,
            "star database not found: /nonexistent\n"
            "could not write r.ini: No such device or address (os error 6)\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"r.ini"});
}
#endif  // !_WIN32
