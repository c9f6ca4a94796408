// Feeds arbitrary header values to the readers of "retry-after" and of a HEAD answer's
// "content-length". A value read is exactly the digits given (an optional "+", blanks and tabs
// around them), so writing it back and reading that again gives the same number; anything else,
// a control character or a number past 64 bits, reads as nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sync/api_client.hpp"
#include "fuzz_support.hpp"

namespace zs = zorvane::sync;
using zorvane::fuzzing::die;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto n = zs::parse_retry_after(value);
  if (n != zs::parse_content_length(value)) die("fuzz_retry_after", "the two readers disagree", value);
  if (!n) return 0;
  std::string_view digits = value;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    die("fuzz_retry_after", "a value read from more than digits", value);
  }
  if (zs::parse_retry_after(std::to_string(*n)) != n) die("fuzz_retry_after", "the number does not read back", value);
  return 0;
}
