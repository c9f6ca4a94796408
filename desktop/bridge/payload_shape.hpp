// The written form of a page event's payload: for each key its JSON types, the words a string may
// be, whether it may be left out, and the form of nested objects and array items. The events'
// tables (event_shapes.hpp) are the one description of what the pages receive; a test checks the
// payloads the real emitters build against them, and the pages' tests are fed those payloads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace zorvane::desktop::ipc {

// The JSON types a value may take, or-ed together.
enum JsonType : std::uint8_t {
  kJsonString = 1,
  kJsonNumber = 2,
  kJsonBool = 4,
  kJsonObject = 8,
  kJsonArray = 16,
  kJsonNull = 32,
};

struct KeyShape;

// One value: its types; for a string the words it may be (none listed: any text); for an object
// its keys in written order, no other key allowed (none listed: any object); for an array the
// form of every item (none: any items).
struct ValueShape {
  std::uint8_t types = 0;
  const std::string_view* words = nullptr;
  std::size_t word_count = 0;
  const KeyShape* keys = nullptr;
  std::size_t key_count = 0;
  const ValueShape* items = nullptr;
};

enum class Presence : std::uint8_t {
  Always,    // always written
  Optional,  // left out when absent
  OnlyTrue,  // a boolean written only when true
};

struct KeyShape {
  std::string_view key;
  ValueShape value;
  Presence presence = Presence::Always;
};

// ---- building the tables ----
constexpr ValueShape text() { return {kJsonString}; }
constexpr ValueShape number() { return {kJsonNumber}; }
constexpr ValueShape boolean() { return {kJsonBool}; }
template <std::size_t N>
constexpr ValueShape one_of(const std::array<std::string_view, N>& words) {
  return {kJsonString, words.data(), N};
}
template <std::size_t N>
constexpr ValueShape object_of(const std::array<KeyShape, N>& keys) {
  return {kJsonObject, nullptr, 0, keys.data(), N};
}
constexpr ValueShape any_object() { return {kJsonObject}; }
constexpr ValueShape array_of(const ValueShape& item) { return {kJsonArray, nullptr, 0, nullptr, 0, &item}; }
constexpr ValueShape or_null(ValueShape v) {
  v.types = static_cast<std::uint8_t>(v.types | kJsonNull);
  return v;
}
constexpr ValueShape null_only() { return {kJsonNull}; }

// Where `value` departs from `shape`, one line per fault, each led by the path of the value
// ("source: a number where a string is written"); empty when it fits.
[[nodiscard]] std::vector<std::string> shape_faults(const json::Value& value, const ValueShape& shape);

}  // namespace zorvane::desktop::ipc
