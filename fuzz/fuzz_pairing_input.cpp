// Feeds arbitrary text to the readers of pairing input that other devices or the user control:
// the enter-code field (codes and links with a direct address), session and device ids in hex,
// and the cleaning of device names and platforms from join requests and advertisements.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/peer/join_state.hpp"
#include "base/text.hpp"
#include "core/peer/pairing_input.hpp"

namespace zpe = zorvane::peer;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_pairing_input: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto input = zpe::parse_peer_pairing_input(text)) {
    if (zorvane::proto::pairing_code_str(input->code).size() != 12) die("code is not 12 characters");
    if (input->direct && input->direct->address.port() > 65535) die("bad port");
  }
  if (auto session = zpe::parse_session_hex(text)) {
    if (zpe::session_hex(*session) != zorvane::base::to_ascii_lower(text)) die("session id does not write back");
  }
  if (auto id = zpe::parse_device_id_hex(text)) {
    if (text.size() != 64) die("device id of another length");
  }
  const std::string name = zpe::clean_device_name(text);
  if (name.empty() || name.size() > zpe::kMaxDeviceNameBytes) die("name length");
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) die("control character in a cleaned name");
  }
  const std::string platform = zpe::clean_platform(text);
  if (platform != "unknown") {
    if (platform.empty() || platform.size() > zpe::kMaxPlatformChars) die("platform length");
    for (const char c : platform) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) die("platform character");
    }
  }
  return 0;
}
