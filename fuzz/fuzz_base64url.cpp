// The fast base64url coders against libsodium's: on arbitrary text both decoders accept the same
// texts and give the same bytes; arbitrary bytes encode to the same text, which decodes back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "fuzz/fuzz_support.hpp"

namespace zu = zorvane::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto slow = zu::base64url_decode(text);
  auto fast = zu::base64url_decode_bulk(text);
  if (slow.has_value() != fast.has_value()) zorvane::fuzzing::die("fuzz_base64url", "decoders disagree on acceptance", text);
  if (slow && *slow != *fast) zorvane::fuzzing::die("fuzz_base64url", "decoders disagree on the bytes", text);

  const std::span<const std::uint8_t> bytes(data, size);
  std::string encoded(zu::base64url_len(size), '\0');
  zu::base64url_encode_bulk_to(bytes, encoded.data());
  if (encoded != zu::base64url_encode(bytes)) zorvane::fuzzing::die("fuzz_base64url", "encoders disagree", text);
  auto back = zu::base64url_decode_bulk(encoded);
  if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) {
    zorvane::fuzzing::die("fuzz_base64url", "encoded bytes do not decode back", text);
  }
  return 0;
}
