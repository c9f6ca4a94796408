// Feeds arbitrary bytes to the desktop-entry reader that names source applications: it must never
// read outside the text, and what it keeps are keys and values without surrounding blanks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "platform/apps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entry = zorvane::platform::parse_desktop_entry(text);
  if (!entry) return 0;
  for (const auto& [key, value] : entry->keys) {
    if (zorvane::base::trim_white_space(key).size() != key.size() ||
        zorvane::base::trim_white_space(value).size() != value.size()) {
      std::fprintf(stderr, "fuzz_desktop_entry: untrimmed key or value\n");
      std::abort();
    }
  }
  return 0;
}
