// Reading a call's named arguments by their kinds, with the refusal texts the pages receive.
//
// Every function is pure and may run on any thread. A refusal is the whole reply text, for example
// "invalid args `limit` for command `query`: invalid value: integer `4294967296`, expected u32".
// Refusal texts echo (bounded) argument values: callers never log them, since some commands carry
// recovery codes or pairing input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace zorvane::desktop::ipc {

// What a call carries: the page's JSON value (normally an object of named arguments), or raw
// bytes, which no command reads named arguments from.
using Payload = std::variant<json::Value, std::vector<std::uint8_t>>;

// The kinds of named arguments. The optional kinds read a missing key and null as absent.
enum class ArgKind : std::uint8_t {
  String,
  Bool,
  U64,
  U32,
  OptString,
  OptU64,
  OptBool,
  Strings,
  Word,
  OptWord,
  Words,
  Record,
  OptRecord,
};

[[nodiscard]] constexpr bool is_optional(ArgKind k) noexcept {
  return k == ArgKind::OptString || k == ArgKind::OptU64 || k == ArgKind::OptBool || k == ArgKind::OptWord ||
         k == ArgKind::OptRecord;
}

// One argument as read: absent (an optional kind without value), or the value in its plain
// form (a word as its text, a list of words as a list of texts, a record as its JSON value).
using ArgValue =
    std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>, json::Value>;

// Checks a record argument's JSON; the text is the reader's description (no position).
using RecordCheck = tl::expected<void, std::string> (*)(const json::Value& v);

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::String;
  // The enumeration's words, for Word, OptWord and Words.
  std::span<const std::string_view> words;
  // For Record and OptRecord; null accepts any JSON object.
  RecordCheck record = nullptr;
};

// "invalid args `{key}` for command `{command}`: {detail}".
[[nodiscard]] std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// Reads one named argument of `command` from the payload.
[[nodiscard]] tl::expected<ArgValue, std::string> read_arg(std::string_view command, const ArgSpec& spec,
                                                           const Payload& payload);

// A value as the reader's texts name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"" (bounded), "sequence", "map".
[[nodiscard]] std::string describe_json(const json::Value& v);

// The JSON reader's description of why `v` is not of the kind, without a position; nothing when
// it is. Exposed for the record checks.
[[nodiscard]] std::optional<std::string> kind_mismatch(const ArgSpec& spec, const json::Value& v);

}  // namespace zorvane::desktop::ipc
