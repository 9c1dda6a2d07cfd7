// image_access.cpp — whole files mapped through the platform layer and the guard
// against faults on shrinking mappings.
#include "cli/image_access.hpp"

#include <utility>

namespace kestrune::cli {
namespace {

// A function-local static, built on its first call, so set_mapping_observer and map_file share one
// slot without depending on the order of static initialisation. It stays empty until a test sets
// it.
std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> f;
  return f;
}

}  // namespace

// Takes the view and leaves the source holding a default view, so only one object owns the
// mapping.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : view_(std::exchange(other.view_, platform::MappedView{})) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Releases this object's own mapping before taking over the other's.
    platform::unmap(view_);
    view_ = std::exchange(other.view_, platform::MappedView{});
  }
  return *this;
}

MappedFile::~MappedFile() { platform::unmap(view_); }

std::expected<MappedFile, CliError> map_file(const std::string& path) {
  auto view = platform::map_readonly(path);
  if (!view) {
    const auto& failure = view.error();
    return std::unexpected(CliError{(failure.opening ? "opening " : "mapping ") + path,
                                    platform::error_text(failure.code)});
  }
  MappedFile file;
  file.view_ = *view;
  // Runs only after the mapping succeeds and before the caller reads any byte; a failed mapping
  // returns earlier and never calls the observer.
  if (observer()) observer()(path);
  return file;
}

void guard_mapped_files() { platform::guard_mapped_views(); }

uint64_t mapped_file_faults() { return platform::mapped_view_faults(); }

void set_mapping_observer(std::function<void(const std::string& path)> f) {
  observer() = std::move(f);
}

}  // namespace kestrune::cli
