// The JSON core: one compact writer, one strict reader and one size counter for every record.
//
// A record declares its JSON form once, as a list of field descriptors found by ADL:
//
//   template <zj::SelfOf<SyncItem> Self> auto json_fields(Self& v) {
//     return zj::fields(zj::field("id", v.id), zj::field("size", v.size), ...);
//   }
//
// The same list drives reading (Self = SyncItem), writing and size counting (Self = const SyncItem),
// so the three cannot disagree. Writing is compact, keys in declaration order, with one fixed escape
// table; reading is strict (typed values, duplicate keys refused, trailing text refused, nesting
// limited to 127 levels) and every error message ends with " at line L column C".
//
// All functions are pure: any thread may read or write any record at any time.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace zorvane::json {

// A reading or writing failure; message is the full display text, for example
// "missing field `id` at line 1 column 12". Callers add their own prefix where they need one.
// A reading failure also says what kind it is and where: Eof (the text ended inside a value),
// Syntax (not well-formed JSON, trailing text, nesting too deep), Data (well-formed JSON of the
// wrong shape: a type, value, length, or a missing, repeated or unknown key); line and column count
// from 1 as in the message. Writing failures are Data with no position (0, 0). Io is never produced
// here: the text is always in memory.
struct Error {
  enum class Category : std::uint8_t { Io, Syntax, Data, Eof };
  std::string message;
  Category category = Category::Data;
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Error&, const Error&) = default;
};

// "Io", "Syntax", "Data" or "Eof".
[[nodiscard]] std::string_view category_name(Error::Category c) noexcept;

// Enumeration words. Specialise at namespace scope enclosing zorvane::json (global or zorvane):
//
//   template <> struct zorvane::json::EnumWords<MediaKind> {
//     static constexpr std::array words{std::pair{MediaKind::Image, std::string_view("image")}, ...};
//     static constexpr MediaKind catch_all = MediaKind::Unknown;   // optional
//   };
//
// With catch_all, a word not in the list reads as that value, and the value writes as "unknown".
template <class E>
struct EnumWords;

// The catch-all alternative of a tagged variant: an unknown tag word reads as it; it writes as the
// tag word "unknown" with no other keys.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

// Constrains a record's json_fields / json_tagged to its own type (const or not), so that several
// records of one namespace can each declare theirs.
template <class S, class T>
concept SelfOf = std::same_as<std::remove_const_t<S>, T>;

// The buffered tree, for the few places that handle JSON whose shape is not a record.
// Numbers are kept exact: non-negative integers as U64, negative integers as I64, every other
// number as F64. Objects keep their keys in text order, duplicates included; find() returns the
// last entry of a key, as a map reader would.
class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;
  using Storage =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  enum class Kind { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() noexcept : v_(nullptr) {}
  Value(std::nullptr_t) noexcept : v_(nullptr) {}
  Value(bool b) noexcept : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] const Storage& storage() const noexcept { return v_; }
  [[nodiscard]] Storage& storage() noexcept { return v_; }

  [[nodiscard]] std::optional<bool> as_bool() const noexcept;
  // Any integer that fits; floating-point numbers are not integers here.
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const noexcept;
  [[nodiscard]] std::optional<std::int64_t> as_i64() const noexcept;
  // Any number.
  [[nodiscard]] std::optional<double> as_f64() const noexcept;
  [[nodiscard]] const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  [[nodiscard]] const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  [[nodiscard]] Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  [[nodiscard]] Object* as_object() noexcept { return std::get_if<Object>(&v_); }
  // The last entry with this key of an object; nullptr when absent or not an object.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

// ---- Declaring a record --------------------------------------------------------------------

// Value adaptors: the form of a value whose C++ type allows more than one.
template <class T>
[[nodiscard]] constexpr auto hex(T& v) noexcept;  // 64 lowercase hex digits, as written (no escapes)
template <class T>
[[nodiscard]] constexpr auto bytes(T& v) noexcept;  // base64url, fixed length
template <class T>
[[nodiscard]] constexpr auto bulk(T& v) noexcept;  // base64url of data that is no secret, read faster
template <class T>
[[nodiscard]] constexpr auto bare32(T& v) noexcept;  // 32 integers 0-255

// Required on read (optional, null when absent, for std::optional), always written.
template <class R>
[[nodiscard]] auto field(std::string_view key, R&& r);
// std::optional whose key is left out when absent; missing or null reads as absent.
template <class R>
[[nodiscard]] auto omit(std::string_view key, R&& r);
// A list (or text, or map) left out when empty; missing reads as empty.
template <class R>
[[nodiscard]] auto omit_empty(std::string_view key, R&& r);
// Always written; a missing key reads as value.
template <class R, class V>
[[nodiscard]] auto with_default(std::string_view key, R&& r, V&& value);
// Left out when equal to value (a boolean left out when false: omit_default(k, v.b, false));
// a missing key reads as value.
template <class R, class V>
[[nodiscard]] auto omit_default(std::string_view key, R&& r, V&& value);
// An embedded record whose keys stand at this record's level; it reads from the keys this record
// does not use.
template <class T>
[[nodiscard]] constexpr auto flatten(T& r) noexcept;

// Unknown keys are ignored.
template <class... D>
[[nodiscard]] constexpr auto fields(D... d);
// Unknown keys are refused ("unknown field `x`, expected ...").
template <class... D>
[[nodiscard]] constexpr auto strict_fields(D... d);

// A tagged variant: json_tagged(Self&) returns tagged("t", v.alternatives), alternatives being a
// std::variant of records with `static constexpr std::string_view json_word`, and optionally
// zj::Unknown as the catch-all.
template <class V>
[[nodiscard]] constexpr auto tagged(std::string_view tag, V& alternatives) noexcept;

// ---- Whole texts -----------------------------------------------------------------------------

// Appends v's compact JSON to out. Fails only when a text is not valid UTF-8 (or an enumeration
// value has no word); out is then left as it was.
template <class T>
[[nodiscard]] tl::expected<void, Error> write_json(std::string& out, const T& v);
// The same into bytes: a caller that reserved json_size(v) more bytes gets the text written in
// place, with no reallocation.
template <class T>
[[nodiscard]] tl::expected<void, Error> write_json(std::vector<std::uint8_t>& out, const T& v);

// The same into a fixed area of json_size(v) bytes (or more), for a caller that wants the text
// in a buffer of its own: each string is escaped in one pass. The bytes written; a text too long
// for the area fails as "JSON text longer than its buffer".
template <class T>
[[nodiscard]] tl::expected<std::size_t, Error> write_json_to(std::span<char> out, const T& v);

template <class T>
[[nodiscard]] tl::expected<std::string, Error> to_json(const T& v);

// The exact length of to_json(v), counted without writing it. (For a value that to_json refuses,
// the count is that of the text with the offending bytes copied as they are.)
template <class T>
[[nodiscard]] std::uint64_t json_size(const T& v);

// Reads one value from a whole text: white space may surround it, nothing else.
template <class T>
[[nodiscard]] tl::expected<T, Error> from_json(std::string_view text);
template <class T>
[[nodiscard]] tl::expected<T, Error> from_json(std::span<const std::uint8_t> bytes);

[[nodiscard]] tl::expected<Value, Error> parse(std::string_view text);

}  // namespace zorvane::json

// The template internals (the writer, the reader, the codecs and the definitions above).
#include "base/json_detail.hpp"
