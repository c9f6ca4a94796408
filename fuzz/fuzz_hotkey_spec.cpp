// Feeds arbitrary text to the hotkey spec parser; a spec that parses must print a canonical text
// that parses back to the same spec, and every refusal must carry its text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/hotkey.hpp"

namespace zp = zorvane::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = zp::HotkeySpec::parse(text);
  if (!parsed) {
    if (parsed.error().kind() != zp::PlatformError::Kind::InvalidHotkeySpec || parsed.error().detail().empty()) {
      zorvane::fuzzing::die("fuzz_hotkey_spec", "refusal without its text", text);
    }
    return 0;
  }
  if (parsed->key >= zp::kHotkeyKeyCount || parsed->modifiers > 15) {
    zorvane::fuzzing::die("fuzz_hotkey_spec", "spec out of range", text);
  }
  const std::string canonical = parsed->fmt();
  const auto back = zp::HotkeySpec::parse(canonical);
  if (!back || !(*back == *parsed)) zorvane::fuzzing::die("fuzz_hotkey_spec", "canonical text does not parse back", canonical);
  if (zp::canonical_hotkey(canonical).value_or("") != canonical) {
    zorvane::fuzzing::die("fuzz_hotkey_spec", "canonical text is not canonical", canonical);
  }
  return 0;
}
