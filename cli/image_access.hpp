// image_access.hpp — the front end's file access: mapping and image loading.
//
// map_file makes a whole file one read-only byte range (the star database
// stays mapped for the run; an image only while it is decoded). load_image
// picks the FITS reader or the raster decoders by the file's first bytes and
// returns the sample plane. Failures are a message with an optional cause,
// printed as "message: cause".
//
// A mapped file that shrinks under the run (or whose disk fails) turns reads
// of the lost pages into a fault (SIGBUS; on Windows an in-page error). With
// guard_mapped_files() such a fault puts zero pages in their place and is
// counted: the reader goes on over zeros, and the front end, comparing
// mapped_file_faults() before and after a step, reports that input as lost
// instead of dying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "cli/platform.hpp"
#include "core/plane.hpp"

namespace kestrune::cli {

struct CliError {
  std::string message;
  std::optional<std::string> cause;
  std::string text() const { return cause ? message + ": " + *cause : message; }
};

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {view_.data, view_.size}; }

 private:
  friend std::expected<MappedFile, CliError> map_file(const std::string& path);
  platform::MappedView view_;
};

// "opening {path}" or "mapping {path}", caused by the system error.
[[nodiscard]] std::expected<MappedFile, CliError> map_file(const std::string& path);

// Installs the fault handler for the process (once; later calls do nothing).
// Faults outside every live mapping go to the handler that was there before.
void guard_mapped_files();
// How many faults on mapped files the guard has absorbed so far.
uint64_t mapped_file_faults();

// For tests: called with the path right after each file is mapped, before any
// of its bytes is read (a test truncates the file there). Empty: nothing.
void set_mapping_observer(std::function<void(const std::string& path)> observer);

// "{path}: {FitsError or ImageInputError text}" for a rejected file.
[[nodiscard]] std::expected<SamplePlane, CliError> load_image(const std::string& path);

}  // namespace kestrune::cli
