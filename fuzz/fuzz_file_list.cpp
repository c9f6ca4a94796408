// Feeds arbitrary bytes to the file-list parsers: DROPFILES blocks (wide and narrow) and the
// desktops' uri-lists. A list that parses must rebuild into a block that parses to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/formats.hpp"
#include "platform/readers.hpp"
#include "platform/selection_data.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_file_list: %s\n", what);
  std::abort();
}

void round_trip(const std::vector<std::string>& paths) {
  const auto block = zorvane::platform::build_hdrop(paths);
  if (!block) return;  // e.g. a path with a NUL from a narrow list
  const auto again = zorvane::platform::parse_hdrop(*block);
  if (!again || *again != paths) die("rebuilt list does not parse back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zp = zorvane::platform;
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto paths = zp::parse_hdrop(bytes)) {
    if (paths->empty() || paths->size() > zp::kMaxDropFilesPaths) die("list size out of range");
    round_trip(*paths);
  }
  if (const auto paths = zp::file_list_from_block(bytes)) round_trip(*paths);
  if (const auto paths = zp::parse_file_uri_list(bytes)) round_trip(*paths);
  if (const auto files = zp::parse_gnome_copied_files(bytes)) round_trip(files->paths);
  return 0;
}
