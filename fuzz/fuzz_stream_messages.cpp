// Feeds arbitrary bytes to the reader of the live stream's server messages. Whatever reads must
// write, be counted exactly and read back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/sync/stream_messages.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto msg = zorvane::sync::ServerMsg::from_json(input);
  if (!msg) return 0;
  // An unknown message writes {"t":"unknown"}, which reads back as unknown again.
  zorvane::fuzzing::check_json_round_trip("fuzz_stream_messages", *msg);
  return 0;
}
