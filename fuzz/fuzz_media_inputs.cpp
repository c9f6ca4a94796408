// Feeds arbitrary bytes to the other readers of media input from outside: a BMP file offered on
// the X11 clipboard (then decoded as a DIB), a captured file list with the entry each path names,
// and a received set's entry names (one entry per line; a trailing "/" marks a folder). Names that
// come out must be safe and unique.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/image.hpp"
#include "core/store/media/media_capture.hpp"
#include "core/store/media/received_media.hpp"
#include "core/store/safe_names.hpp"
#include "platform/readers.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_media_inputs: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zs = zorvane::store;
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto dib = zorvane::platform::bmp_file_to_dib(bytes)) {
    if (dib->size() + zorvane::platform::kBmpFileHeaderBytes != size) die("the DIB is not the file without its header");
    (void)zorvane::media::dib_to_image(*dib);
  }
  if (const auto paths = zs::parse_captured_file_list(bytes)) {
    if (paths->empty()) die("an empty list passed");
    for (const auto& p : *paths) {
      if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) die("a path that is not absolute passed");
      // The entry a copied path names, and that entry's name.
      const std::string_view entry = zs::entry_path(p);
      if (entry.empty() || !std::string_view(p).starts_with(entry)) die("the entry is not the start of its path");
      if (zs::entry_path(entry) != entry) die("the entry of an entry is shorter");
      const std::string_view name = zs::final_component(p);
      if (name.find('/') != std::string_view::npos || name == "." || name == ".." || !entry.ends_with(name)) {
        die("the final component is not the entry's last");
      }
    }
  }
  std::vector<zorvane::proto::MediaFileEntry> entries;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty() && entries.size() < 64) {
    const std::size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const bool dir = !line.empty() && line.back() == '/';
    if (dir) line.pop_back();
    entries.push_back({line, 0, dir, false});
  }
  if (const auto names = zs::safe_entry_names(entries)) {
    if (names->size() != entries.size()) die("a name per entry");
    std::set<std::string> seen;
    for (const auto& n : *names) {
      if (n.empty() || n.front() == '/') die("an unsafe local name");
      for (std::size_t start = 0; start <= n.size();) {
        const std::size_t end = std::min(n.find('/', start), n.size());
        const std::string part = n.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.size() > zs::kMaxFileNameBytes) die("an unsafe component");
        start = end + 1;
      }
      if (!seen.insert(n).second) die("two entries share a local name");
    }
  }
  return 0;
}
