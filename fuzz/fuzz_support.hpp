// What the fuzzers share: stopping with a readable report, the check that a record read from JSON
// writes, counts and reads back to the same value, a temporary folder of the fuzzer's own, and the
// filling in of placeholders in an input's text.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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
  std::string area(text->size(), '\0');
  auto in_place = json::write_json_to(std::span<char>(area.data(), area.size()), v);
  if (!in_place || *in_place != area.size() || area != *text) die(fuzzer, "the fixed-area writer differs", *text);
  auto again = json::from_json<T>(*text);
  if (!again) die(fuzzer, "written text does not read back", again.error().message);
  if (!(*again == v)) die(fuzzer, "value changed in a round trip", *text);
}

// "<temporary folder>/<name>-<pid>", removed when the process exits. The path is made before its
// removal is registered: exit handlers and the destructors of statics run in the reverse order of
// their making, so the path still exists when the removal runs.
inline const std::filesystem::path& own_temp_dir(const char* name) {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  static const bool registered = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }) == 0;
  (void)registered;
  return dir;
}

// Removes `dir` with all it holds, if it is there; errors are ignored (the next open reports them).
inline void remove_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Replaces every `from` in `s` with `to`, left to right, never inside a replacement.
inline void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace zorvane::fuzzing
