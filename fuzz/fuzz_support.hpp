// What the fuzzers share: stopping with a readable report, and the check that a record read from
// JSON writes, counts and reads back to the same value.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"

namespace zorvane::fuzzing {

[[noreturn]] inline void die(const char* fuzzer, const char* what, std::string_view text = {}) {
  std::fprintf(stderr, "%s: %s: %.*s\n", fuzzer, what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// The writer takes every value the reader gives, the size counter agrees with it, and the written
// text reads back to an equal value.
template <class T>
void check_json_round_trip(const char* fuzzer, const T& v) {
  auto text = json::to_json(v);
  if (!text) die(fuzzer, "read value does not write", text.error().message);
  if (json::json_size(v) != text->size()) die(fuzzer, "json_size disagrees with the writer", *text);
  auto again = json::from_json<T>(*text);
  if (!again) die(fuzzer, "written text does not read back", again.error().message);
  if (!(*again == v)) die(fuzzer, "value changed in a round trip", *text);
}

}  // namespace zorvane::fuzzing
