// The internals of base/json.hpp, included only at its end: the writer and counter, the
// streaming reader, the codec of every value kind, and the definitions of the templates that
// json.hpp declares. Nothing here is meant to be used by name outside the JSON core.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace zorvane::json {

namespace detail {

// The writer and the counter in one: with a buffer (text or bytes) it appends the text, without
// one it only counts the bytes it would append. Every record is walked by the same code in both
// modes, which is what keeps json_size equal to the writer's length.
class Out {
 public:
  explicit Out(std::string* buf) noexcept : buf_(buf) {}
  explicit Out(std::vector<std::uint8_t>* bytes) noexcept : bytes_(bytes) {}
  // Into a fixed area (sized by the counter): running out of room marks the output failed.
  Out(char* begin, char* end) noexcept : at_(begin), lim_(end) {}
  // The counter.
  Out() noexcept = default;

  void raw(char c) {
    if (buf_) {
      buf_->push_back(c);
    } else if (bytes_) {
      bytes_->push_back(static_cast<std::uint8_t>(c));
    } else if (at_) {
      if (char* to = take(1)) *to = c;
    } else {
      ++n_;
    }
  }
  void raw(std::string_view s) {
    if (buf_) {
      buf_->append(s);
    } else if (bytes_) {
      bytes_->insert(bytes_->end(), s.begin(), s.end());
    } else if (at_) {
      if (char* to = take(s.size())) std::memcpy(to, s.data(), s.size());
    } else {
      n_ += s.size();
    }
  }
  // A JSON string by the escape table; text that is not valid UTF-8 marks the output failed.
  void string(std::string_view s);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // Shortest form that reads back the same; integral values keep ".0"; NaN and infinities as null.
  void f64(double v);
  void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }
  void null() { raw(std::string_view("null")); }
  // bulk: data that is no secret, written by the faster encoder (the same text).
  void base64url(std::span<const std::uint8_t> b, bool bulk = false);
  void hex(std::span<const std::uint8_t> b);
  void key(bool& first, std::string_view k) {
    if (!first) raw(',');
    first = false;
    string(k);
    raw(':');
  }
  void value(const Value& v);

  // The first failure is kept; writing goes on so that the walk stays simple.
  void fail(std::string_view why);
  [[nodiscard]] bool failed() const noexcept { return !error_.empty(); }
  [[nodiscard]] const std::string& error() const noexcept { return error_; }
  [[nodiscard]] std::uint64_t count() const noexcept { return n_; }
  // Where a fixed area's writing has got to.
  [[nodiscard]] const char* at() const noexcept { return at_; }

 private:
  template <class Buf>
  void escaped(Buf& b, const unsigned char* p, const unsigned char* e);
  // Writes the string [p, e) at o, room ending at oe (already known to suffice when counted);
  // first is the first byte of it that is not plain text. The end of what it wrote, or null when
  // the room ran out.
  unsigned char* escape_into(unsigned char* o, unsigned char* oe, const unsigned char* p, const unsigned char* first,
                             const unsigned char* e, bool counted);
  // n more bytes at the end of the buffer, for the caller to fill; null when counting.
  char* extend(std::size_t n);
  // n bytes of the fixed area; null (the output failed) when fewer are left.
  char* take(std::size_t n);

  std::string* buf_ = nullptr;
  std::vector<std::uint8_t>* bytes_ = nullptr;
  char* at_ = nullptr;
  char* lim_ = nullptr;
  std::uint64_t n_ = 0;
  std::string error_;
};

// A number as read: its text, its sign and, when it is an integer, its magnitude.
struct Number {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool negative = false;
  bool integer = true;         // no fraction and no exponent
  bool overflow = false;       // integer magnitude beyond 2^64 - 1
  std::uint64_t magnitude = 0;
  [[nodiscard]] std::string_view text() const noexcept { return {begin, static_cast<std::size_t>(end - begin)}; }
};

// The streaming reader. Functions return false on failure, after which error() holds the message
// (with its position); the first failure is the one kept. Object and array openings count toward
// the nesting limit; leave() must follow each successful begin_object / begin_array.
class Reader {
 public:
  // Levels of arrays and objects, the outermost being level 1; opening a 128th fails with
  // "recursion limit exceeded".
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Overwrites the buffers that held unescaped strings: the text read may be a decrypted payload.
  ~Reader();

  // Skips white space; the next byte (0 to 255), or -1 at the end of the text.
  int peek() noexcept;
  [[nodiscard]] const char* pos() const noexcept { return p_; }
  void set_pos(const char* p) noexcept { p_ = p; }
  [[nodiscard]] const char* end() const noexcept { return end_; }

  void leave() noexcept { --depth_; }

  // At '{': consumes it.
  bool begin_object();
  // 1: a key was read (key(), key_at()) with its ':'; 0: the closing '}' was consumed (close_at());
  // -1: failure.
  int next_key(bool& first);
  [[nodiscard]] std::string_view key() const noexcept { return key_; }
  [[nodiscard]] const char* key_at() const noexcept { return key_at_; }
  [[nodiscard]] const char* close_at() const noexcept { return close_at_; }
  // At '[': consumes it.
  bool begin_array();
  // 1: an element follows; 0: the closing ']' was consumed; -1: failure.
  int next_element(bool& first);

  // Values at the current position (white space is skipped first).
  bool read_string(std::string& out);
  // The view lasts until the next string is read; escaped tells whether the text used escapes.
  bool read_string_view(std::string_view& out, bool* escaped = nullptr);
  bool read_bool(bool& out);
  bool read_null();
  bool read_number(Number& out);
  bool read_f64(double& out);
  // Skips one well-formed value without recursion; limited counts its levels toward the limit.
  bool skip_value(bool limited);
  bool parse_value(Value& out);

  // Failure helpers; each returns false. fail() is a syntax failure (an end-of-text one when msg
  // begins "EOF"); fail_data() a well-formed value of the wrong shape.
  bool fail(std::string_view msg, const char* at);
  bool fail_data(std::string_view msg, const char* at);
  // "invalid type: <the value here>, expected <expected>"
  bool invalid_type(std::string_view expected);
  // "invalid value: <what>, expected <expected>"
  bool invalid_value(std::string_view what, std::string_view expected, const char* at);
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] Error error() const;

  // After the value: only white space may follow.
  bool finish();

 private:
  bool enter();
  bool literal(std::string_view word);
  bool scan_string(std::string* out, std::string_view* view, bool* escaped);
  bool describe(std::string& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::string_view key_;
  const char* key_at_ = nullptr;
  const char* close_at_ = nullptr;
  std::string key_buf_;
  std::string str_buf_;
  std::string err_;
  const char* err_at_ = nullptr;
  Error::Category category_ = Error::Category::Syntax;
  bool failed_ = false;
};

// Message pieces, built only on failure.
std::string one_of(std::span<const std::string_view> names);  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
bool fail_unknown_variant(Reader& r, std::string_view word, std::span<const std::string_view> words, const char* at);
bool fail_unknown_field(Reader& r, std::string_view key, std::span<const std::string_view> keys, const char* at);
bool fail_missing_field(Reader& r, std::string_view key, const char* at);
bool fail_duplicate_field(Reader& r, std::string_view key, const char* at);
bool fail_length(Reader& r, std::size_t got, std::string_view expected, const char* at);
std::string elements_text(std::size_t min, std::size_t max);  // "an array of N elements" / "... M to N ..."
// Integers: range checks with the messages of an integer field.
bool read_unsigned(Reader& r, std::uint64_t max, std::string_view type_name, std::uint64_t& out);
bool read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view type_name, std::int64_t& out);
bool read_base64url(Reader& r, std::vector<std::uint8_t>& out);
bool read_bulk_base64url(Reader& r, std::vector<std::uint8_t>& out);
bool read_fixed_bytes(Reader& r, std::span<std::uint8_t> out);
// How a hex digest's string may be spelled. Records take it only as written: one spelled through
// an escape sequence fails as a value of the wrong type (expected "a borrowed string"). The LAN
// frame's own digest fields take it after its escapes are decoded.
enum class DigestText : std::uint8_t { AsWritten, Decoded };
bool read_hex_digest(Reader& r, std::span<std::uint8_t, 32> out, DigestText spelling = DigestText::AsWritten);
bool read_bare32(Reader& r, std::span<std::uint8_t, 32> out);
// Reads an enumeration word (a string or the one-key form {"word":null}). index is the position in
// words, or -1 when the word is not one of them (the caller decides: catch-all or error).
bool read_word(Reader& r, std::span<const std::string_view> words, int& index, std::string& word,
               const char*& word_at);

// ---- Value forms -----------------------------------------------------------------------------

struct FormDefault {};
struct FormHex {};
struct FormBytes {};
struct FormBulk {};
struct FormBare32 {};

template <class T, class F>
struct As {
  T* p;
};
template <class X>
struct IsAs : std::false_type {};
template <class T, class F>
struct IsAs<As<T, F>> : std::true_type {};

template <class X>
struct SlotOf {
  using type = X;
  using form = FormDefault;
  static X* ptr(X& r) noexcept { return &r; }
};
template <class T, class F>
struct SlotOf<As<T, F>> {
  using type = T;
  using form = F;
  static T* ptr(const As<T, F>& a) noexcept { return a.p; }
};

template <class X>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

// ---- Presence policies -----------------------------------------------------------------------

struct Required {
  static constexpr bool defaultable = false;
  template <class T>
  bool present(const T&) const noexcept {
    return true;
  }
  template <class T>
  bool settle(T&) const noexcept {
    return false;
  }
};
struct OptionalNull {  // std::optional written as null when absent
  static constexpr bool defaultable = true;
  template <class T>
  bool present(const T&) const noexcept {
    return true;
  }
  template <class T>
  bool settle(T& v) const noexcept {
    v.reset();
    return true;
  }
};
struct OmitAbsent {
  static constexpr bool defaultable = true;
  template <class T>
  bool present(const T& v) const noexcept {
    return v.has_value();
  }
  template <class T>
  bool settle(T& v) const noexcept {
    v.reset();
    return true;
  }
};
struct OmitEmpty {
  static constexpr bool defaultable = true;
  template <class T>
  bool present(const T& v) const noexcept {
    return !v.empty();
  }
  template <class T>
  bool settle(T& v) const noexcept {
    v.clear();
    return true;
  }
};
template <class V>
struct Default {
  static constexpr bool defaultable = true;
  V value;
  template <class T>
  bool present(const T&) const noexcept {
    return true;
  }
  template <class T>
  bool settle(T& v) const {
    v = value;
    return true;
  }
};
template <class V>
struct OmitDefault {
  static constexpr bool defaultable = true;
  V value;
  template <class T>
  bool present(const T& v) const {
    return !(v == value);
  }
  template <class T>
  bool settle(T& v) const {
    v = value;
    return true;
  }
};

// ---- Descriptors -----------------------------------------------------------------------------

template <class T, class F, class P>
struct FieldD {
  std::string_view key;
  T* p;
  P policy;
};
template <class T>
struct FlattenD {
  T* p;
};
template <class V>
struct TaggedD {
  std::string_view tag;
  V* p;
};
template <bool Strict, class... D>
struct Fields {
  std::tuple<D...> d;
};

template <class D>
struct IsFlatten : std::false_type {};
template <class T>
struct IsFlatten<FlattenD<T>> : std::true_type {};

template <class D>
struct Defaultable : std::true_type {};
template <class T, class F, class P>
struct Defaultable<FieldD<T, F, P>> : std::bool_constant<P::defaultable> {};

template <class Fs>
struct FieldsTraits;
template <bool S, class... D>
struct FieldsTraits<Fields<S, D...>> {
  static constexpr bool strict = S;
  static constexpr std::size_t size = sizeof...(D);
  static constexpr std::size_t flatten_count = (std::size_t{0} + ... + (IsFlatten<D>::value ? 1 : 0));
  static constexpr std::size_t flatten_index = [] {
    std::size_t i = 0, found = sizeof...(D);
    ((IsFlatten<D>::value ? (found = i, ++i) : ++i), ...);
    return found;
  }();
  // Elements the positional form needs: up to the last key without a default.
  static constexpr std::size_t min_positional = [] {
    std::size_t m = 0, i = 0;
    ((++i, m = Defaultable<D>::value ? m : i), ...);
    return m;
  }();
  static_assert(flatten_count <= 1, "a record embeds at most one other record");
};

}  // namespace detail

// ---- Declaring a record: definitions ----------------------------------------------------

template <class T>
constexpr auto hex(T& v) noexcept {
  return detail::As<T, detail::FormHex>{&v};
}
template <class T>
constexpr auto bytes(T& v) noexcept {
  return detail::As<T, detail::FormBytes>{&v};
}
template <class T>
constexpr auto bulk(T& v) noexcept {
  return detail::As<T, detail::FormBulk>{&v};
}
template <class T>
constexpr auto bare32(T& v) noexcept {
  return detail::As<T, detail::FormBare32>{&v};
}

template <class R>
auto field(std::string_view key, R&& r) {
  using S = detail::SlotOf<std::remove_reference_t<R>>;
  using T = typename S::type;
  using P = std::conditional_t<detail::IsOptional<std::remove_const_t<T>>::value, detail::OptionalNull,
                               detail::Required>;
  return detail::FieldD<T, typename S::form, P>{key, S::ptr(r), {}};
}
template <class R>
auto omit(std::string_view key, R&& r) {
  using S = detail::SlotOf<std::remove_reference_t<R>>;
  using T = typename S::type;
  static_assert(detail::IsOptional<std::remove_const_t<T>>::value, "omit() takes a std::optional");
  return detail::FieldD<T, typename S::form, detail::OmitAbsent>{key, S::ptr(r), {}};
}
template <class R>
auto omit_empty(std::string_view key, R&& r) {
  using S = detail::SlotOf<std::remove_reference_t<R>>;
  return detail::FieldD<typename S::type, typename S::form, detail::OmitEmpty>{key, S::ptr(r), {}};
}
template <class R, class V>
auto with_default(std::string_view key, R&& r, V&& value) {
  using S = detail::SlotOf<std::remove_reference_t<R>>;
  using T = std::remove_const_t<typename S::type>;
  return detail::FieldD<typename S::type, typename S::form, detail::Default<T>>{
      key, S::ptr(r), {T(std::forward<V>(value))}};
}
template <class R, class V>
auto omit_default(std::string_view key, R&& r, V&& value) {
  using S = detail::SlotOf<std::remove_reference_t<R>>;
  using T = std::remove_const_t<typename S::type>;
  return detail::FieldD<typename S::type, typename S::form, detail::OmitDefault<T>>{
      key, S::ptr(r), {T(std::forward<V>(value))}};
}
template <class T>
constexpr auto flatten(T& r) noexcept {
  return detail::FlattenD<T>{&r};
}

template <class... D>
constexpr auto fields(D... d) {
  return detail::Fields<false, D...>{std::tuple<D...>(std::move(d)...)};
}
template <class... D>
constexpr auto strict_fields(D... d) {
  return detail::Fields<true, D...>{std::tuple<D...>(std::move(d)...)};
}

template <class V>
constexpr auto tagged(std::string_view tag, V& alternatives) noexcept {
  return detail::TaggedD<V>{tag, &alternatives};
}

namespace detail {

template <class T>
concept HasFields = requires(T& v, const T& c) {
  json_fields(v);
  json_fields(c);
};
template <class T>
concept HasTagged = requires(T& v, const T& c) {
  json_tagged(v);
  json_tagged(c);
};
template <class E>
concept HasWords = std::is_enum_v<E> && requires {
  EnumWords<E>::words;
};
template <class E>
concept HasCatchAll = requires {
  EnumWords<E>::catch_all;
};
template <class T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                       !std::same_as<T, wchar_t>;

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
inline constexpr bool kNoForm = false;

// Codec<T, Form>: write(Out&, const T&) and read(Reader&, T&) of one value kind.
template <class T, class F>
struct Codec {
  static_assert(kNoForm<T>,
                "no JSON form for this type: give it json_fields or json_tagged, EnumWords for an enum, or "
                "wrap it in zj::hex / zj::bytes / zj::bare32");
};

template <>
struct Codec<std::string, FormDefault> {
  static void write(Out& o, const std::string& v) { o.string(v); }
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
};

template <>
struct Codec<bool, FormDefault> {
  static void write(Out& o, bool v) { o.boolean(v); }
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
};

template <PlainInteger T>
struct Codec<T, FormDefault> {
  static void write(Out& o, T v) {
    if constexpr (std::is_signed_v<T>) {
      o.i64(v);
    } else {
      o.u64(v);
    }
  }
  static bool read(Reader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      if (!read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>(), x)) {
        return false;
      }
      v = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      if (!read_unsigned(r, std::numeric_limits<T>::max(), int_name<T>(), x)) return false;
      v = static_cast<T>(x);
    }
    return true;
  }
};

template <>
struct Codec<double, FormDefault> {
  static void write(Out& o, double v) { o.f64(v); }
  static bool read(Reader& r, double& v) { return r.read_f64(v); }
};

template <>
struct Codec<Value, FormDefault> {
  static void write(Out& o, const Value& v) { o.value(v); }
  static bool read(Reader& r, Value& v) { return r.parse_value(v); }
};

// Byte strings: unpadded base64url.
template <class F>
  requires(std::same_as<F, FormDefault> || std::same_as<F, FormBytes>)
struct Codec<std::vector<std::uint8_t>, F> {
  static void write(Out& o, const std::vector<std::uint8_t>& v) { o.base64url(v); }
  static bool read(Reader& r, std::vector<std::uint8_t>& v) { return read_base64url(r, v); }
};
template <>
struct Codec<std::vector<std::uint8_t>, FormBulk> {
  static void write(Out& o, const std::vector<std::uint8_t>& v) { o.base64url(v, true); }
  static bool read(Reader& r, std::vector<std::uint8_t>& v) { return read_bulk_base64url(r, v); }
};
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>, FormBytes> {
  static void write(Out& o, const std::array<std::uint8_t, N>& v) { o.base64url(v); }
  static bool read(Reader& r, std::array<std::uint8_t, N>& v) { return read_fixed_bytes(r, v); }
};
template <>
struct Codec<std::array<std::uint8_t, 32>, FormHex> {
  static void write(Out& o, const std::array<std::uint8_t, 32>& v) { o.hex(v); }
  static bool read(Reader& r, std::array<std::uint8_t, 32>& v) { return read_hex_digest(r, v); }
};
template <>
struct Codec<std::array<std::uint8_t, 32>, FormBare32> {
  static void write(Out& o, const std::array<std::uint8_t, 32>& v) {
    o.raw('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) o.raw(',');
      o.u64(v[i]);
    }
    o.raw(']');
  }
  static bool read(Reader& r, std::array<std::uint8_t, 32>& v) { return read_bare32(r, v); }
};
template <>
struct Codec<std::array<std::uint8_t, 32>, FormDefault> : Codec<std::array<std::uint8_t, 32>, FormBare32> {};

template <class U, class F>
struct Codec<std::optional<U>, F> {
  static void write(Out& o, const std::optional<U>& v) {
    if (v) {
      Codec<U, F>::write(o, *v);
    } else {
      o.null();
    }
  }
  static bool read(Reader& r, std::optional<U>& v) {
    if (r.peek() == 'n') {
      v.reset();
      return r.read_null();
    }
    v.emplace();
    return Codec<U, F>::read(r, *v);
  }
};

template <class U, class F>
  requires(!std::same_as<U, std::uint8_t>)
struct Codec<std::vector<U>, F> {
  static void write(Out& o, const std::vector<U>& v) {
    o.raw('[');
    bool first = true;
    for (const U& e : v) {
      if (!first) o.raw(',');
      first = false;
      Codec<U, F>::write(o, e);
    }
    o.raw(']');
  }
  static bool read(Reader& r, std::vector<U>& v) {
    v.clear();
    if (r.peek() != '[') return r.invalid_type("a sequence");
    if (!r.begin_array()) return false;
    bool first = true;
    for (;;) {
      int n = r.next_element(first);
      if (n < 0) return false;
      if (n == 0) break;
      if (!Codec<U, F>::read(r, v.emplace_back())) return false;
    }
    r.leave();
    return true;
  }
};

// Maps with text keys: written in ascending byte order (std::map's order for std::string); a key
// given twice keeps its last value.
template <class U, class F>
struct Codec<std::map<std::string, U>, F> {
  static void write(Out& o, const std::map<std::string, U>& m) {
    o.raw('{');
    bool first = true;
    for (const auto& [k, e] : m) {
      o.key(first, k);
      Codec<U, F>::write(o, e);
    }
    o.raw('}');
  }
  static bool read(Reader& r, std::map<std::string, U>& m) {
    m.clear();
    if (r.peek() != '{') return r.invalid_type("a map");
    if (!r.begin_object()) return false;
    bool first = true;
    for (;;) {
      int n = r.next_key(first);
      if (n < 0) return false;
      if (n == 0) break;
      std::string k(r.key());
      U e{};
      if (!Codec<U, F>::read(r, e)) return false;
      m.insert_or_assign(std::move(k), std::move(e));
    }
    r.leave();
    return true;
  }
};

template <class E>
constexpr auto enum_word_list() {
  constexpr auto& w = EnumWords<E>::words;
  std::array<std::string_view, std::size(w)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = w[i].second;
  return out;
}

template <class E>
  requires HasWords<E>
struct Codec<E, FormDefault> {
  static constexpr auto kWords = enum_word_list<E>();
  static void write(Out& o, E v) {
    for (const auto& [value, word] : EnumWords<E>::words) {
      if (value == v) {
        o.string(word);
        return;
      }
    }
    if constexpr (HasCatchAll<E>) {
      if (v == EnumWords<E>::catch_all) {
        o.string("unknown");
        return;
      }
    }
    o.fail("enumeration value without a word");
    o.string("unknown");
  }
  static bool read(Reader& r, E& v) {
    int index = -1;
    std::string word;
    const char* at = nullptr;
    if (!read_word(r, kWords, index, word, at)) return false;
    if (index >= 0) {
      v = EnumWords<E>::words[static_cast<std::size_t>(index)].first;
      return true;
    }
    if constexpr (HasCatchAll<E>) {
      v = EnumWords<E>::catch_all;
      return true;
    } else {
      return fail_unknown_variant(r, word, kWords, at);
    }
  }
};

// ---- Records ---------------------------------------------------------------------------------

template <bool S, class... D>
void write_members(Out& o, bool& first, const Fields<S, D...>& fs);

template <class T, class F, class P>
void write_member(Out& o, bool& first, const FieldD<T, F, P>& d) {
  if (!d.policy.present(*d.p)) return;
  o.key(first, d.key);
  Codec<std::remove_const_t<T>, F>::write(o, *d.p);
}
template <class T>
void write_member(Out& o, bool& first, const FlattenD<T>& d) {
  write_members(o, first, json_fields(*d.p));
}
template <bool S, class... D>
void write_members(Out& o, bool& first, const Fields<S, D...>& fs) {
  std::apply([&](const D&... d) { (write_member(o, first, d), ...); }, fs.d);
}

template <class T, class F, class P>
bool read_member(Reader& r, FieldD<T, F, P>& d) {
  return Codec<T, F>::read(r, *d.p);
}

// A key set aside for an embedded record.
struct Aside {
  std::string key;
  const char* key_at;
  const char* value_at;
};

template <class Fs>
class RecordReader {
  using Tr = FieldsTraits<Fs>;

 public:
  explicit RecordReader(Fs& fs) noexcept : fs_(fs) {}

  // One member whose value starts at r's position. from_aside: the value was checked already and
  // need not be skipped when unused.
  bool member(Reader& r, std::string_view key, const char* key_at, bool from_aside) {
    bool matched = false;
    bool ok = match(r, key, key_at, matched, std::make_index_sequence<Tr::size>{});
    if (matched) return ok;
    if constexpr (Tr::flatten_count > 0) {
      aside_.push_back(Aside{std::string(key), key_at, r.pos()});
      return from_aside || r.skip_value(true);
    } else {
      if (from_aside) return true;
      if constexpr (Tr::strict) {
        return fail_unknown(r, key, key_at, std::make_index_sequence<Tr::size>{});
      } else {
        return r.skip_value(false);
      }
    }
  }

  // Settles the keys that did not appear; end_at is where the object closed.
  bool finish(Reader& r, const char* end_at) {
    if constexpr (Tr::flatten_count > 0) {
      auto& fd = std::get<Tr::flatten_index>(fs_.d);
      auto inner_fs = json_fields(*fd.p);
      RecordReader<decltype(inner_fs)> inner(inner_fs);
      const char* resume = r.pos();
      for (const Aside& a : aside_) {
        r.set_pos(a.value_at);
        if (!inner.member(r, a.key, a.key_at, true)) return false;
      }
      if (!inner.finish(r, end_at)) return false;
      r.set_pos(resume);
    }
    return settle(r, end_at, std::make_index_sequence<Tr::size>{});
  }

 private:
  template <std::size_t... I>
  bool match([[maybe_unused]] Reader& r, [[maybe_unused]] std::string_view key,
             [[maybe_unused]] const char* key_at, [[maybe_unused]] bool& matched, std::index_sequence<I...>) {
    bool ok = true;
    // The fold stops at the first member that takes the key; its value is that stop, not a result.
    (void)((try_member<I>(r, key, key_at, matched, ok)) || ...);
    return ok;
  }
  template <std::size_t I>
  bool try_member(Reader& r, std::string_view key, const char* key_at, bool& matched, bool& ok) {
    auto& d = std::get<I>(fs_.d);
    if constexpr (IsFlatten<std::remove_cvref_t<decltype(d)>>::value) {
      return false;
    } else {
      if (d.key != key) return false;
      matched = true;
      if (seen_[I]) {
        ok = fail_duplicate_field(r, key, key_at);
      } else {
        seen_[I] = true;
        ok = read_member(r, d);
      }
      return true;
    }
  }
  template <std::size_t... I>
  bool fail_unknown(Reader& r, std::string_view key, const char* key_at, std::index_sequence<I...>) {
    std::array<std::string_view, sizeof...(I)> keys{std::get<I>(fs_.d).key...};
    return fail_unknown_field(r, key, keys, key_at);
  }
  template <std::size_t... I>
  bool settle([[maybe_unused]] Reader& r, [[maybe_unused]] const char* end_at, std::index_sequence<I...>) {
    bool ok = true;
    ((void)(ok = ok && settle_one<I>(r, end_at)), ...);  // the outcome is in `ok`
    return ok;
  }
  template <std::size_t I>
  bool settle_one(Reader& r, const char* end_at) {
    auto& d = std::get<I>(fs_.d);
    if constexpr (IsFlatten<std::remove_cvref_t<decltype(d)>>::value) {
      return true;
    } else {
      if (seen_[I] || d.policy.settle(*d.p)) return true;
      return fail_missing_field(r, d.key, end_at);
    }
  }

  Fs& fs_;
  std::array<bool, Tr::size> seen_{};
  std::vector<Aside> aside_;
};

// A record that declares `static constexpr std::string_view json_name` is named in its reading
// failures: "expected struct Name", "expected struct Name with 3 elements" (the full count, also
// where trailing values may be left off), and a longer array fails as "trailing characters". As an
// alternative of a tagged variant it reads "struct variant Name with 1 element" and a longer array
// fails with an invalid length. `static constexpr bool json_object_only = true` refuses the array
// form. Records without a name keep the generic texts ("an object", "an array of 2 elements").
struct RecordName {
  std::string_view name;
  bool object_only = false;
  bool in_variant = false;
};
template <class T>
constexpr bool object_only_of() {
  if constexpr (requires { T::json_object_only; }) {
    return static_cast<bool>(T::json_object_only);
  } else {
    return false;
  }
}
template <class T, bool InVariant>
inline constexpr RecordName kRecordName{T::json_name, object_only_of<T>(), InVariant};
template <class T>
const RecordName* record_name_of(bool in_variant = false) noexcept {
  if constexpr (requires { T::json_name; }) {
    return in_variant ? &kRecordName<T, true> : &kRecordName<T, false>;
  } else {
    return nullptr;
  }
}
std::string struct_text(const RecordName& n);                   // "struct Name"
std::string struct_text(const RecordName& n, std::size_t count);  // "struct [variant ]Name with N elements"

// The positional form: the record's values in key order, inside an array already begun.
template <class Fs>
bool read_positional(Reader& r, Fs& fs, bool first, const RecordName* nm = nullptr) {
  using Tr = FieldsTraits<Fs>;
  if constexpr (Tr::flatten_count > 0) {
    return r.fail_data(std::string("invalid type: sequence, expected ") +
                           (nm ? struct_text(*nm) : std::string("an object")),
                       r.pos());
  } else {
    constexpr std::size_t n = Tr::size;
    constexpr std::size_t min = Tr::min_positional;
    std::size_t count = 0;
    bool ended = false;
    bool ok = true;
    std::apply(
        [&](auto&... d) {
          // The outcome is in `ok`; the casts only keep the comma fold from warning.
          ((void)(ok = ok && [&] {
                    if (!ended) {
                      int k = r.next_element(first);
                      if (k < 0) return false;
                      if (k == 1) {
                        ++count;
                        return read_member(r, d);
                      }
                      ended = true;
                    }
                    if (d.policy.settle(*d.p)) return true;
                    return fail_length(r, count, nm ? struct_text(*nm, n) : elements_text(min, n), r.close_at());
                  }()),
                 ...);
        },
        fs.d);
    if (!ok) return false;
    if (!ended) {
      int k = r.next_element(first);
      if (k < 0) return false;
      if (k == 1) {
        if (nm && !nm->in_variant) return r.fail("trailing characters", r.pos());
        return fail_length(r, n + 1, nm ? struct_text(*nm, n) : elements_text(min, n), r.pos());
      }
    }
    r.leave();
    return true;
  }
}

// Reads a record; skip_key names a key to pass over (the tag of a tagged variant, read already).
template <class Fs>
bool read_fields(Reader& r, Fs& fs, std::string_view skip_key = {}, const RecordName* nm = nullptr) {
  int c = r.peek();
  if (c == '[') {
    if (nm && (nm->object_only || FieldsTraits<Fs>::flatten_count > 0)) return r.invalid_type(struct_text(*nm));
    if (!r.begin_array()) return false;
    return read_positional(r, fs, true, nm);
  }
  if (c != '{') return r.invalid_type(nm ? struct_text(*nm) : std::string("an object"));
  if (!r.begin_object()) return false;
  RecordReader<Fs> rr(fs);
  bool first = true;
  for (;;) {
    int n = r.next_key(first);
    if (n < 0) return false;
    if (n == 0) break;
    if (!skip_key.empty() && r.key() == skip_key) {
      if (!r.skip_value(false)) return false;
      continue;
    }
    if (!rr.member(r, r.key(), r.key_at(), false)) return false;
  }
  bool ok = rr.finish(r, r.close_at());
  r.leave();
  return ok;
}

template <class T>
  requires HasFields<T>
struct Codec<T, FormDefault> {
  static void write(Out& o, const T& v) {
    o.raw('{');
    bool first = true;
    write_members(o, first, json_fields(v));
    o.raw('}');
  }
  static bool read(Reader& r, T& v) {
    auto fs = json_fields(v);
    return read_fields(r, fs, {}, record_name_of<T>());
  }
};

// ---- Tagged variants -------------------------------------------------------------------------

template <class A>
constexpr std::string_view word_of() {
  if constexpr (std::is_same_v<A, Unknown>) {
    return "unknown";
  } else {
    return A::json_word;
  }
}

template <class V>
struct VariantWords;
template <class... A>
struct VariantWords<std::variant<A...>> {
  static constexpr bool has_unknown = (std::is_same_v<A, Unknown> || ...);
  static constexpr std::size_t unknown_index = [] {
    std::size_t i = 0, found = sizeof...(A);
    ((std::is_same_v<A, Unknown> ? (found = i, ++i) : ++i), ...);
    return found;
  }();
  // The words of the known alternatives, and their alternative indexes.
  static constexpr std::size_t count = (std::size_t{0} + ... + (std::is_same_v<A, Unknown> ? 0 : 1));
  static constexpr std::array<std::string_view, count> words = [] {
    std::array<std::string_view, count> w{};
    std::size_t i = 0;
    ((std::is_same_v<A, Unknown> ? void() : void(w[i++] = word_of<A>())), ...);
    return w;
  }();
  static constexpr std::array<std::size_t, count> index = [] {
    std::array<std::size_t, count> w{};
    std::size_t i = 0, k = 0;
    ((std::is_same_v<A, Unknown> ? void(++k) : void(w[i++] = k++)), ...);
    return w;
  }();
};

template <class A>
auto alternative_fields([[maybe_unused]] A& a) {
  if constexpr (HasFields<A>) {
    return json_fields(a);
  } else {
    return Fields<false>{};
  }
}

template <class V, std::size_t I = 0>
void emplace_index(V& v, std::size_t i) {
  if constexpr (I < std::variant_size_v<V>) {
    if (i == I) {
      v.template emplace<I>();
    } else {
      emplace_index<V, I + 1>(v, i);
    }
  }
}

// Reads the alternative v holds from the object starting at start (pass two of a tagged read).
// named: the variant holder declares a json_name; an alternative without keys then passes over any
// further array elements, as it ignores any further keys.
template <class V>
bool read_alternative(Reader& r, V& v, std::string_view tag, bool positional, bool named) {
  return std::visit(
      [&](auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        auto fs = alternative_fields(alt);
        const RecordName* nm = record_name_of<A>(true);
        if (positional) {
          if constexpr (FieldsTraits<decltype(fs)>::size == 0) {
            if (named) {
              bool first = false;
              for (;;) {
                int e = r.next_element(first);
                if (e < 0) return false;
                if (e == 0) break;
                if (!r.skip_value(true)) return false;
              }
              r.leave();
              return true;
            }
          }
          return read_positional(r, fs, false, nm);
        }
        return read_fields(r, fs, tag, nm);
      },
      v);
}

// Pass one: the tag's word, with every value of the object checked to the nesting limit (as a
// buffered tree would hold it); pass two reads the chosen alternative's keys from the same text.
// nm: the holder's name; with it a value of another type fails expecting "internally tagged enum
// Name", a tag that is not a string expecting "variant identifier", and an empty array as a missing
// tag (the texts of the usual tagged reader). Without it the generic texts stay.
template <class V>
bool read_tagged(Reader& r, std::string_view tag, V& v, const RecordName* nm = nullptr) {
  using W = VariantWords<V>;
  int c = r.peek();
  const char* start = r.pos();
  std::string word;
  const char* word_at = nullptr;
  int index = -1;
  if (c == '[') {
    if (!r.begin_array()) return false;
    bool first = true;
    int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) {
      if (nm) return fail_missing_field(r, tag, r.close_at());
      return fail_length(r, 0, "an array beginning with the variant word", r.close_at());
    }
    if (nm && r.peek() != '"') return r.invalid_type("variant identifier");
    if (!read_word(r, W::words, index, word, word_at)) return false;
    if (index < 0) {
      if constexpr (!W::has_unknown) {
        return fail_unknown_variant(r, word, W::words, word_at);
      } else {
        v.template emplace<W::unknown_index>();
        for (;;) {
          int e = r.next_element(first);
          if (e < 0) return false;
          if (e == 0) break;
          if (!r.skip_value(true)) return false;
        }
        r.leave();
        return true;
      }
    }
    emplace_index(v, W::index[static_cast<std::size_t>(index)]);
    return read_alternative(r, v, tag, true, nm != nullptr);
  }
  if (c != '{') {
    return r.invalid_type(nm ? std::string("internally tagged enum ") + std::string(nm->name) : std::string("an object"));
  }
  if (!r.begin_object()) return false;
  bool first = true;
  bool have = false;
  for (;;) {
    int k = r.next_key(first);
    if (k < 0) return false;
    if (k == 0) break;
    if (r.key() == tag) {
      if (have) return fail_duplicate_field(r, tag, r.key_at());
      have = true;
      if (r.peek() != '"') return r.invalid_type(nm ? "variant identifier" : "a variant word");
      word_at = r.pos();
      if (!r.read_string(word)) return false;
    } else if (!r.skip_value(true)) {
      return false;
    }
  }
  const char* end_at = r.close_at();
  const char* after = r.pos();
  r.leave();
  if (!have) return fail_missing_field(r, tag, end_at);
  for (std::size_t i = 0; i < W::count; ++i) {
    if (W::words[i] == word) index = static_cast<int>(i);
  }
  if (index < 0) {
    if constexpr (W::has_unknown) {
      v.template emplace<W::unknown_index>();
      return true;
    } else {
      return fail_unknown_variant(r, word, W::words, word_at);
    }
  }
  emplace_index(v, W::index[static_cast<std::size_t>(index)]);
  r.set_pos(start);
  if (!read_alternative(r, v, tag, false, nm != nullptr)) return false;
  r.set_pos(after);
  return true;
}

template <class T>
  requires HasTagged<T>
struct Codec<T, FormDefault> {
  static void write(Out& o, const T& v) {
    auto t = json_tagged(v);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          o.raw('{');
          o.string(t.tag);
          o.raw(':');
          o.string(word_of<A>());
          [[maybe_unused]] bool first = false;
          if constexpr (HasFields<A>) write_members(o, first, json_fields(alt));
          o.raw('}');
        },
        *t.p);
  }
  static bool read(Reader& r, T& v) {
    auto t = json_tagged(v);
    return read_tagged(r, t.tag, *t.p, record_name_of<T>());
  }
};

tl::unexpected<Error> write_error(const Out& o);

}  // namespace detail

// ---- Whole texts: definitions ---------------------------------------------------------------

template <class T>
tl::expected<void, Error> write_json(std::string& out, const T& v) {
  const std::size_t mark = out.size();
  detail::Out o(&out);
  detail::Codec<T, detail::FormDefault>::write(o, v);
  if (o.failed()) {
    out.resize(mark);
    return detail::write_error(o);
  }
  return {};
}

template <class T>
tl::expected<void, Error> write_json(std::vector<std::uint8_t>& out, const T& v) {
  const std::size_t mark = out.size();
  detail::Out o(&out);
  detail::Codec<T, detail::FormDefault>::write(o, v);
  if (o.failed()) {
    out.resize(mark);
    return detail::write_error(o);
  }
  return {};
}

template <class T>
tl::expected<std::size_t, Error> write_json_to(std::span<char> out, const T& v) {
  // An empty area may have no address; the writer's own byte stands in for it.
  char none = 0;
  char* const begin = out.empty() ? &none : out.data();
  detail::Out o(begin, begin + out.size());
  detail::Codec<T, detail::FormDefault>::write(o, v);
  if (o.failed()) return detail::write_error(o);
  return static_cast<std::size_t>(o.at() - begin);
}

template <class T>
tl::expected<std::string, Error> to_json(const T& v) {
  std::string s;
  auto r = write_json(s, v);
  if (!r) return tl::unexpected(std::move(r.error()));
  return s;
}

template <class T>
std::uint64_t json_size(const T& v) {
  detail::Out o;
  detail::Codec<T, detail::FormDefault>::write(o, v);
  return o.count();
}

template <class T>
tl::expected<T, Error> from_json(std::string_view text) {
  detail::Reader r(text);
  T v{};
  if (!detail::Codec<T, detail::FormDefault>::read(r, v) || !r.finish()) return tl::unexpected(r.error());
  return v;
}
template <class T>
tl::expected<T, Error> from_json(std::span<const std::uint8_t> bytes) {
  return from_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zorvane::json
