// Feeds arbitrary text to the recovery code reader; whatever reads must format and read back to
// the same secret.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "crypto/recovery.hpp"

namespace zc = zorvane::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Run for crashes and sanitizer reports only; the result has nothing to check against.
  (void)zc::normalize_recovery_code(text);
  if (auto secret = zc::parse_recovery_code(text)) {
    auto back = zc::parse_recovery_code(zc::format_recovery_code(*secret).as_text());
    if (!back || !(*back == *secret)) {
      std::fprintf(stderr, "fuzz_recovery_code: a parsed code does not format back\n");
      std::abort();
    }
  }
  return 0;
}
