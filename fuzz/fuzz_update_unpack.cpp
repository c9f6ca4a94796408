// Feeds arbitrary bytes to the update package reader as a tar (compressed or not) and unpacks them
// into a fresh folder. Whatever the bytes, nothing may appear outside that folder, no link in it
// may lead out of it, and a refused package leaves no folder behind.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/update/install.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;
namespace zu = zorvane::update;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "fuzz-update-unpack-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) zorvane::fuzzing::die("fuzz_update_unpack", "no scratch folder");
    return fs::path(tmpl);
  }();
  return dir;
}

bool inside(const fs::path& root, const fs::path& p) {
  const auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path dest = scratch() / "v";
  const zu::UnpackLimits limits{1 << 20, 200};
  auto r = zu::unpack_package(std::span<const std::uint8_t>(data, size), dest, limits);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(scratch(), ec)) {
    if (e.path() != dest) zorvane::fuzzing::die("fuzz_update_unpack", "something was written beside the folder");
  }
  if (!r) {
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
      zorvane::fuzzing::die("fuzz_update_unpack", "a refused package left its folder", r.error());
    }
    return 0;
  }
  const fs::path root = fs::canonical(dest);
  for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path to = fs::weakly_canonical(it->path().parent_path() / fs::read_symlink(it->path(), ec), ec);
    if (!inside(root, to) && to != root) {
      zorvane::fuzzing::die("fuzz_update_unpack", "a link leads out of the folder", it->path().string());
    }
  }
  fs::remove_all(dest, ec);
  return 0;
}
