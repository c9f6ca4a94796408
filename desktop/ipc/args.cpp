#include "desktop/ipc/args.hpp"

#include <algorithm>

#include "base/expected_macros.hpp"

namespace zorvane::desktop::ipc {

namespace {

// The JSON core's texts end with " at line L column C": an argument has no position of its own
// in the page's call, so that part is left out.
std::string without_position(std::string message) {
  const auto at = message.rfind(" at line ");
  if (at != std::string::npos) message.resize(at);
  return message;
}

// Reads `v` as T through the JSON core's own reader, so that every description ("invalid type:
// ...", "invalid value: ...") is the one the records use.
template <class T>
tl::expected<T, std::string> read_as(const json::Value& v) {
  ZV_ASSIGN_OR_RETURN(auto text, json::to_json(v), without_position(error.message));
  ZV_ASSIGN_OR_RETURN(auto out, json::from_json<T>(text), without_position(error.message));
  return out;
}

// An enumeration word also comes as an object whose single key is the word and whose value is
// null, as an externally tagged unit variant is written.
const json::Value* word_of(const json::Value& v, json::Value& scratch) {
  if (const auto* o = v.as_object(); o && o->size() == 1 && o->front().second.is_null()) {
    scratch = json::Value(o->front().first);
    return &scratch;
  }
  return &v;
}

std::string tick_list(std::span<const std::string_view> words) {
  std::string s;
  if (words.size() == 2) return "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  if (words.size() > 2) s = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) s += ", ";
    s += "`" + std::string(words[i]) + "`";
  }
  return s;
}

tl::expected<std::string, std::string> read_word(const json::Value& raw, std::span<const std::string_view> words) {
  json::Value scratch;
  const json::Value* v = word_of(raw, scratch);
  const std::string* s = v->as_string();
  if (!s) {
    if (v->as_object()) return tl::unexpected(std::string("invalid type: map, expected string or map"));
    auto r = read_as<std::string>(*v);
    if (r) return *r;
    std::string msg = r.error();
    // The core names the expectation of a text "a string"; a word is a string or a map.
    if (const auto at = msg.rfind(", expected "); at != std::string::npos) msg.resize(at);
    return tl::unexpected(msg + ", expected string or map");
  }
  if (std::find(words.begin(), words.end(), *s) == words.end()) {
    auto echoed = json::to_json(json::Value(*s)).value_or("\"\"");
    echoed = echoed.substr(1, echoed.size() - 2);
    if (echoed.size() > 100) echoed = echoed.substr(0, 100) + "...";
    return tl::unexpected("unknown variant `" + echoed + "`, expected " + tick_list(words));
  }
  return *s;
}

}  // namespace

std::string describe_json(const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind()) {
    case K::Null: return "null";
    case K::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case K::U64:
    case K::I64: return "integer `" + json::to_json(v).value_or("") + "`";
    case K::F64: return "floating point `" + json::to_json(v).value_or("") + "`";
    case K::String: {
      std::string e = json::to_json(v).value_or("\"\"");
      if (e.size() > 102) e = e.substr(0, 101) + "...\"";
      return "string " + e;
    }
    case K::Array: return "sequence";
    case K::Object: return "map";
  }
  return "value";
}

namespace {

tl::expected<ArgValue, std::string> convert(const ArgSpec& spec, const json::Value& v) {
  switch (spec.kind) {
    case ArgKind::String:
    case ArgKind::OptString: return read_as<std::string>(v).map([](std::string s) { return ArgValue(std::move(s)); });
    case ArgKind::Bool:
    case ArgKind::OptBool: return read_as<bool>(v).map([](bool b) { return ArgValue(b); });
    case ArgKind::U64:
    case ArgKind::OptU64: return read_as<std::uint64_t>(v).map([](std::uint64_t n) { return ArgValue(n); });
    case ArgKind::U32:
      return read_as<std::uint32_t>(v).map([](std::uint32_t n) { return ArgValue(std::uint64_t{n}); });
    case ArgKind::Strings:
      return read_as<std::vector<std::string>>(v).map([](std::vector<std::string> l) { return ArgValue(std::move(l)); });
    case ArgKind::Word:
    case ArgKind::OptWord: return read_word(v, spec.words).map([](std::string w) { return ArgValue(std::move(w)); });
    case ArgKind::Words: {
      const auto* a = v.as_array();
      if (!a) return read_as<std::vector<std::string>>(v).map([](auto) { return ArgValue(); });
      std::vector<std::string> out;
      out.reserve(a->size());
      for (const auto& e : *a) {
        ZV_ASSIGN_OR_RETURN(auto w, read_word(e, spec.words));
        out.push_back(std::move(w));
      }
      return ArgValue(std::move(out));
    }
    case ArgKind::Record:
    case ArgKind::OptRecord: {
      // A record's own reader decides which forms it takes (QueryFilters also reads an array).
      if (spec.record) {
        ZV_TRY(spec.record(v));
      } else if (!v.as_object()) {
        return tl::unexpected("invalid type: " + describe_json(v) + ", expected a map");
      }
      return ArgValue(v);
    }
  }
  return tl::unexpected(std::string("unreadable argument kind"));
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  std::string s = "invalid args `";
  s.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return s;
}

std::optional<std::string> kind_mismatch(const ArgSpec& spec, const json::Value& v) {
  auto r = convert(spec, v);
  if (r) return std::nullopt;
  return r.error();
}

tl::expected<ArgValue, std::string> read_arg(std::string_view command, const ArgSpec& spec, const Payload& payload) {
  const auto* value = std::get_if<json::Value>(&payload);
  if (!value) {
    return tl::unexpected(invalid_args(spec.key, command,
                                       "command " + std::string(command) + " expected a value for key " +
                                           std::string(spec.key) + " but the IPC call used a bytes payload"));
  }
  const json::Value* v = value->find(spec.key);
  const bool optional = is_optional(spec.kind);
  if (!v || (optional && v->is_null())) {
    if (optional) return ArgValue();
    return tl::unexpected(invalid_args(spec.key, command,
                                       "command " + std::string(command) + " missing required key " +
                                           std::string(spec.key)));
  }
  auto out = convert(spec, *v);
  if (!out) return tl::unexpected(invalid_args(spec.key, command, out.error()));
  return out;
}

}  // namespace zorvane::desktop::ipc
