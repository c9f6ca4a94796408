// Feeds arbitrary text to the server URL rules. Whatever passes must normalise to a text that
// passes again unchanged (normalising is idempotent), and the derived stream URL and host check
// must not crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/sync/server_url.hpp"
#include "fuzz_support.hpp"

namespace zs = zorvane::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = zs::validate_server_url(text);
  if (!url) return 0;
  (void)zs::is_plain_http_host(*url);
  auto normal = zs::normalize_server_url(text);
  if (!normal) zorvane::fuzzing::die("fuzz_server_url", "valid URL does not normalise", text);
  auto again = zs::normalize_server_url(*normal);
  if (!again) zorvane::fuzzing::die("fuzz_server_url", "normalised URL is refused", again.error());
  if (*again != *normal) zorvane::fuzzing::die("fuzz_server_url", "normalising is not idempotent", *normal);
  (void)zs::ws_stream_url(*normal);
  return 0;
}
