/*
 * Compares a parsed JSON value with a table of expected types, words and keys, and returns each
 * departure as a readable line. shape_faults starts a recursive walk in check, which carries the
 * path down and adds to one shared list. An empty list means that the value fits.
 */
#include "desktop/bridge/payload_shape.hpp"

namespace zorvane::desktop::ipc {

namespace {

// The parser's three number kinds become one bit, since the tables do not tell integers from
// fractions.
std::uint8_t type_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return kJsonNull;
    case json::Value::Kind::Bool: return kJsonBool;
    case json::Value::Kind::U64:
    case json::Value::Kind::I64:
    case json::Value::Kind::F64: return kJsonNumber;
    case json::Value::Kind::String: return kJsonString;
    case json::Value::Kind::Array: return kJsonArray;
    case json::Value::Kind::Object: return kJsonObject;
  }
  // No bit at all, so such a value matches no shape.
  return 0;
}

// Joins the names of all set bits in the order of kNames: string and null together give "string or
// null".
std::string type_names(std::uint8_t types) {
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 6> kNames{{{kJsonString, "string"},
                                                                                     {kJsonNumber, "number"},
                                                                                     {kJsonBool, "boolean"},
                                                                                     {kJsonObject, "object"},
                                                                                     {kJsonArray, "array"},
                                                                                     {kJsonNull, "null"}}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((types & bit) == 0) continue;
    if (!out.empty()) out += " or ";
    out += name;
  }
  return out;
}

std::string at(const std::string& path) { return path.empty() ? std::string("payload") : path; }

void check(const json::Value& v, const ValueShape& shape, const std::string& path, std::vector<std::string>& faults) {
  const std::uint8_t type = type_of(v);
  // A value of the wrong type is not looked into further, so it yields a single fault.
  if ((shape.types & type) == 0) {
    faults.push_back(at(path) + ": a " + type_names(type) + " where a " + type_names(shape.types) + " is written");
    return;
  }
  // Words apply only to strings; a null that the shape allows passes by without this check.
  if (const std::string* s = v.as_string(); s && shape.word_count > 0) {
    bool known = false;
    for (std::size_t i = 0; i < shape.word_count; ++i) known = known || shape.words[i] == *s;
    if (!known) faults.push_back(at(path) + ": \"" + *s + "\" is none of its words");
  }
  if (const auto* items = v.as_array(); items && shape.items) {
    for (std::size_t i = 0; i < items->size(); ++i)
      check((*items)[i], *shape.items, path + "[" + std::to_string(i) + "]", faults);
  }
  const auto* members = v.as_object();
  if (!members || shape.keys == nullptr) return;
  // The keys in the table's order, each at most once, none besides them.
  std::size_t next = 0;
  // next is the first table place not yet passed. For keys a, b, c and a payload with a, c, the c
  // is found at 2 while next is 1, so b is reported missing if it must be present, and next
  // becomes 3.
  for (const auto& [key, value] : *members) {
    const std::string where = path.empty() ? key : path + "." + key;
    std::size_t found = shape.key_count;
    for (std::size_t i = 0; i < shape.key_count; ++i) {
      if (shape.keys[i].key == key) found = i;
    }
    if (found == shape.key_count) {
      faults.push_back(where + ": a key the table does not have");
      continue;
    }
    // next already lies beyond every accepted key, so a second copy of a key lands here as well as
    // one that comes too late.
    if (found < next) {
      faults.push_back(where + ": out of the table's order, or written twice");
      continue;
    }
    for (std::size_t i = next; i < found; ++i) {
      if (shape.keys[i].presence == Presence::Always)
        faults.push_back((path.empty() ? "" : path + ".") + std::string(shape.keys[i].key) + ": missing");
    }
    next = found + 1;
    const KeyShape& k = shape.keys[found];
    // For such a key false is a fault too: the sender is expected to leave it out.
    if (k.presence == Presence::OnlyTrue && value != json::Value(true)) {
      faults.push_back(where + ": written only when true");
      continue;
    }
    check(value, k.value, where, faults);
  }
  // Keys after the last accepted one were not reached in the loop; an empty object reports every
  // required key here.
  for (std::size_t i = next; i < shape.key_count; ++i) {
    if (shape.keys[i].presence == Presence::Always)
      faults.push_back((path.empty() ? "" : path + ".") + std::string(shape.keys[i].key) + ": missing");
  }
}

}  // namespace

std::vector<std::string> shape_faults(const json::Value& value, const ValueShape& shape) {
  std::vector<std::string> faults;
  check(value, shape, "", faults);
  return faults;
}

}  // namespace zorvane::desktop::ipc
