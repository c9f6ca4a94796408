// Feeds arbitrary bytes to the JSON reader: as a tree and as records of every descriptor kind
// (plain, strict, positional, tagged with and without a catch-all, embedding, maps, byte strings).
// Whatever reads must write, be counted exactly, and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "base/json_test_records.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

[[noreturn]] void die(const char* what, std::string_view text) { zorvane::fuzzing::die("fuzz_json", what, text); }

template <class T>
void round_trip(std::string_view input) {
  auto v = zj::from_json<T>(input);
  if (!v) {
    if (v.error().message.find(" at line ") == std::string::npos) die("error without position", v.error().message);
    return;
  }
  zorvane::fuzzing::check_json_round_trip("fuzz_json", *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip<zj::Value>(input);
  round_trip<fixture::SyncItem>(input);
  round_trip<fixture::Moved>(input);
  round_trip<fixture::Numbers>(input);
  round_trip<fixture::Bin>(input);
  round_trip<fixture::Words>(input);
  round_trip<fixture::Settings>(input);
  round_trip<fixture::Frame>(input);
  round_trip<fixture::OpenFrame>(input);
  round_trip<fixture::Geometry>(input);
  round_trip<fixture::Holder>(input);
  return 0;
}
