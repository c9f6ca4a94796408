// Feeds arbitrary bytes to the reader of "extra-hotkeys.json". Whatever it accepts is canonical,
// never gives one spec to both actions, and writes back to a file that reads to the same thing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/hotkeys/extra_hotkeys_file.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/hotkey.hpp"

namespace zd = zorvane::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto config = zd::parse_extra_hotkeys(bytes);
  for (const auto& spec : config) {
    if (!spec) continue;
    auto canonical = zorvane::platform::canonical_hotkey(*spec);
    if (!canonical || *canonical != *spec) zorvane::fuzzing::die("fuzz_extra_hotkeys", "spec not canonical", *spec);
  }
  if (config[0] && config[0] == config[1]) zorvane::fuzzing::die("fuzz_extra_hotkeys", "one spec for both actions", *config[0]);
  const auto file = zd::extra_hotkeys_file_bytes(config);
  if (zd::parse_extra_hotkeys(file) != config) zorvane::fuzzing::die("fuzz_extra_hotkeys", "saved file reads differently", file);
  return 0;
}
