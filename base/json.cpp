// The non-template core of the JSON reader and writer: tokens, strings, numbers, skipping, the
// buffered tree and the message texts.
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sodium.h>

#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace zorvane::json {

using base::base64url_decode;
using base::base64url_encode_to;
using base::base64url_len;
using base::decode_error_message;
using base::decode_hex_digest;
using base::hex_encode_to;

namespace {

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the bytes there are not one: the
// rules of base::next_utf8 (no overlong forms, no surrogates, nothing above U+10FFFF, no cut
// sequence), decoded in place because every non-ASCII character of every string comes here.
inline std::size_t utf8_len(const unsigned char* p, const unsigned char* e) noexcept {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  const auto room = static_cast<std::size_t>(e - p);
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return room >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (room < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (room < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// The first byte at or after p that stops a run of plain text: '"', '\\', below 0x20 and, with
// kHigh, above 0x7F (the reader and the writer check UTF-8 there; the counter does not need to);
// e when none does. Sixteen bytes at a time where SSE2 is at hand, eight otherwise: a block with
// no such byte is passed whole.
template <bool kHigh>
const unsigned char* next_stop(const unsigned char* p, const unsigned char* e) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
    if constexpr (kHigh) {
      // Signed: bytes 0x80 to 0xFF are negative, so they are below 0x20 too.
      m = _mm_or_si128(m, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    } else {
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    }
    if (const int bits = _mm_movemask_epi8(m)) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (e - p >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    // A byte sets its high bit in one of these when it is zero after the xor (a quote or a
    // backslash), or below 0x20; w itself flags bytes above 0x7F. No stop is missed; a flagged
    // word is looked at byte by byte.
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    std::uint64_t stop = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
    if constexpr (kHigh) stop |= w;
    if (stop & kHighBits) break;
    p += 8;
  }
#endif
  while (p < e && *p >= 0x20 && (!kHigh || *p < 0x80) && *p != '"' && *p != '\\') ++p;
  return p;
}

// The reader's stops: '"', '\\', below 0x20 or above 0x7F.
const unsigned char* skip_plain(const unsigned char* p, const unsigned char* e) noexcept {
  return next_stop<true>(p, e);
}

constexpr char kHex[] = "0123456789abcdef";

// Bytes the writer emits for each input byte: 1 (the byte itself), 2 (short escape) or 6 (\u00xx).
constexpr std::array<std::uint8_t, 256> kEscapeLen = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& x : t) x = 1;
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 6;
  for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) t[c] = 2;
  return t;
}();

// The escape of each byte that takes one (below 0x20, '"' and '\\', all below 0x60): its length
// and its text, looked up rather than switched on, so that mixed escapes cost no mispredicted jump.
struct Escape {
  std::uint8_t len = 0;
  std::array<char, 7> text{};
};
constexpr std::array<Escape, 0x60> kEscapes = [] {
  std::array<Escape, 0x60> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[static_cast<std::size_t>(c)] = Escape{6, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]}};
  }
  const std::pair<char, char> short_forms[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                                               {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}};
  for (auto [c, letter] : short_forms) t[static_cast<unsigned char>(c)] = Escape{2, {'\\', letter}};
  return t;
}();

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// The value of a number as a double; false when it lies beyond the double range. Values too small
// for a double read as zero of the same sign.
bool number_to_double(const detail::Number& n, double& out) noexcept {
  if (n.integer && !n.overflow) {
    out = static_cast<double>(n.magnitude);
    if (n.negative) out = -out;
    return true;
  }
  auto [ptr, ec] = std::from_chars(n.begin, n.end, out);
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: an overflow when the decimal point of the normalised value stands right of the
  // first significant digit's place, an underflow otherwise.
  const char* q = n.begin + (n.negative ? 1 : 0);
  long long pos = 0;
  bool significant = false;
  for (; q < n.end && is_digit(*q); ++q) {
    if (*q != '0') significant = true;
    if (significant) ++pos;
  }
  if (q < n.end && *q == '.') {
    for (++q; q < n.end && is_digit(*q); ++q) {
      if (*q != '0') significant = true;
      if (!significant) --pos;
    }
  }
  if (!significant) {
    out = n.negative ? -0.0 : 0.0;
    return true;
  }
  long long exp = 0;
  if (q < n.end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool neg = false;
    if (*q == '+' || *q == '-') neg = *q++ == '-';
    for (; q < n.end; ++q) {
      if (exp < 1'000'000'000) exp = exp * 10 + (*q - '0');
    }
    if (neg) exp = -exp;
  }
  if (pos + exp > 0) return false;
  out = n.negative ? -0.0 : 0.0;
  return true;
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string s;
  s.reserve(n);
  for (std::string_view p : parts) s.append(p);
  return s;
}

std::string format_double(double d) {
  std::string s;
  detail::Out o(&s);
  o.f64(d);
  return s;
}

// Cuts s to at most max bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view s, std::size_t max, bool& cut_off) noexcept {
  cut_off = s.size() > max;
  if (!cut_off) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Input text echoed in a message: bounded, escaped by the writer's table, without quotes.
std::string echo(std::string_view s) {
  bool cut_off = false;
  std::string_view c = cut(s, 100, cut_off);
  std::string out;
  detail::Out o(&out);
  o.string(c);
  out = out.substr(1, out.size() - 2);
  if (cut_off) out += "...";
  return out;
}


// "integer `123`" for a message, bounded.
std::string integer_echo(const detail::Number& n) {
  bool cut_off = false;
  return cat({"integer `", cut(n.text(), 40, cut_off), cut_off ? "...`" : "`"});
}

}  // namespace

// ---- Value -------------------------------------------------------------------------------------

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v_); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_);
      u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = as_object();
  if (!o) return nullptr;
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

tl::expected<Value, Error> parse(std::string_view text) { return from_json<Value>(text); }

namespace detail {

// ---- Writer ------------------------------------------------------------------------------------

void Out::fail(std::string_view why) {
  if (error_.empty()) error_ = why;
}

namespace {

// What the escapes of a text add to its length: one byte for '"', '\\' and the short escapes,
// five for the other bytes below 0x20. Sixteen bytes at a time where SSE2 is at hand, summed in
// byte lanes with no branch per block: text full of line breaks and quotes is counted as fast as
// prose.
std::uint64_t escape_growth(const unsigned char* p, const unsigned char* e) noexcept {
  std::uint64_t n = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i low = _mm_set1_epi8(0x1F);
  const __m128i four = _mm_set1_epi8(4);
  const __m128i zero = _mm_setzero_si128();
  while (e - p >= 16) {
    // A lane grows by at most 5 a block: 48 blocks stay below 256.
    const unsigned char* const stop = p + 16 * std::min<std::ptrdiff_t>(48, (e - p) / 16);
    __m128i sum = zero;
    for (; p < stop; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, low), v);
      const __m128i any = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
      // \b \t \n \f \r, the controls with a two-byte escape: 8 to 13 but 11.
      const __m128i from8 = _mm_sub_epi8(v, _mm_set1_epi8(8));
      const __m128i short_form = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(11)),
                                                  _mm_cmpeq_epi8(_mm_min_epu8(from8, _mm_set1_epi8(5)), from8));
      const __m128i long_form = _mm_andnot_si128(short_form, control);
      // any is -1 in its lanes: subtracting it adds one.
      sum = _mm_add_epi8(_mm_sub_epi8(sum, any), _mm_and_si128(long_form, four));
    }
    const __m128i halves = _mm_sad_epu8(sum, zero);
    n += static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
  }
  for (; p < e; ++p) n += kEscapeLen[*p] - 1u;
#else
  for (p = next_stop<false>(p, e); p < e; p = next_stop<false>(p + 1, e)) n += kEscapeLen[*p] - 1u;
#endif
  return n;
}

// n more bytes at the end of the buffer (their value unspecified until written); the buffer grows
// geometrically, so that many short strings written one after another do not reallocate each time.
char* grow_by(std::string& b, std::size_t n) {
  const std::size_t at = b.size();
  b.resize(at + n);
  return b.data() + at;
}
char* grow_by(std::vector<std::uint8_t>& b, std::size_t n) {
  const std::size_t at = b.size();
  b.resize(at + n);
  return reinterpret_cast<char*>(b.data() + at);
}

}  // namespace

template <class Buf>
void Out::escaped(Buf& b, const unsigned char* p, const unsigned char* e) {
  const unsigned char* const first = next_stop<true>(p, e);
  // The exact length is counted first (a cheap pass, and none for text that needs no escape nor a
  // UTF-8 check), so that the text is written in place in one pass.
  const std::size_t total = 2 + static_cast<std::size_t>(e - p) + (first == e ? 0 : escape_growth(first, e));
  auto* o = reinterpret_cast<unsigned char*>(grow_by(b, total));
  (void)escape_into(o, o + total, p, first, e, true);
}

unsigned char* Out::escape_into(unsigned char* o, unsigned char* const oe, const unsigned char* p,
                                const unsigned char* const first, const unsigned char* const e, bool counted) {
  // Uncounted, the room is checked where it could run short: while it is ample (sixteen bytes of
  // input never take more than 96 of output) a look per block; once it is not, the rest is counted.
  auto fits_rest = [&] {
    counted = static_cast<std::size_t>(oe - o) >= static_cast<std::size_t>(e - p) + escape_growth(p, e) + 1;
    return counted;
  };
  if (!counted && static_cast<std::size_t>(oe - o) < static_cast<std::size_t>(e - p) + 2) return nullptr;
  *o++ = '"';
  const auto plain = static_cast<std::size_t>(first - p);
  std::memcpy(o, p, plain);
  o += plain;
  p = first;
  // A run of multi-byte characters is copied as it is; an invalid byte is kept too (the output is
  // failed and thrown away by the caller, and the count copied it as well), and the check goes on at
  // the next byte.
  auto multi_byte = [&] {
    const unsigned char* const from = p;
    do {
      std::size_t k = utf8_len(p, e);
      if (k == 0) {
        fail("text is not valid UTF-8");
        k = 1;
      }
      p += k;
    } while (p < e && *p >= 0x80);
    const auto n = static_cast<std::size_t>(p - from);
    std::memcpy(o, from, n);
    o += n;
  };
  // With room to spare the escape's six bytes are stored whole; near the end only its own.
  auto escape = [&](const unsigned char* at, bool spare) {
    const Escape& x = kEscapes[*at];
    std::memcpy(o, x.text.data(), spare ? 6 : x.len);
    o += x.len;
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time while 32 are left: every store below stays within the output, which
  // (counted) is never shorter than the input left plus the closing quote, and every load within
  // the input. The escapes of a block are taken from one look at it, so that text full of line
  // breaks and quotes does not wait on each escape before finding the next.
  const auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const auto store = [](unsigned char* at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); };
  // Bit i set when byte i stops plain text. Signed: bytes 0x80 to 0xFF are negative, so they are
  // below 0x20 too.
  const auto stop_bits = [](__m128i v) {
    const __m128i stops = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
  };
  while (e - p >= 32) {
    if (!counted && static_cast<std::size_t>(oe - o) < static_cast<std::size_t>(e - p) + 96 && !fits_rest()) {
      return nullptr;
    }
    const __m128i v = load(p);
    const unsigned bits = stop_bits(v);
    if (bits == 0) {
      store(o, v);
      p += 16;
      o += 16;
      continue;
    }
    // The escapes before the block's first multi-byte character.
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v)) | 0x10000u;
    const unsigned end = __builtin_ctz(high);
    unsigned escapes = bits & ((1u << end) - 1u);
    const unsigned char* run = p;
    while (escapes != 0) {
      const unsigned char* const at = p + __builtin_ctz(escapes);
      escapes &= escapes - 1;
      store(o, load(run));
      o += at - run;
      escape(at, true);
      run = at + 1;
    }
    store(o, load(run));
    o += p + end - run;
    p += end;
    if (end < 16) multi_byte();
  }
  if (!counted && !fits_rest()) return nullptr;
  // Fewer than 32 left: a block is stored whole and taken up to its first stop.
  while (e - p >= 16) {
    const __m128i v = load(p);
    store(o, v);
    const unsigned bits = stop_bits(v);
    const unsigned i = bits == 0 ? 16 : __builtin_ctz(bits);
    p += i;
    o += i;
    if (i == 16) continue;
    if (*p >= 0x80) {
      multi_byte();
    } else {
      escape(p++, false);
    }
  }
#else
  if (!counted && !fits_rest()) return nullptr;
#endif
  while (p < e) {
    if (*p >= 0x80) {
      multi_byte();
    } else if (kEscapeLen[*p] != 1) {
      escape(p++, false);
    } else {
      *o++ = *p++;
    }
  }
  *o++ = '"';
  return o;
}

void Out::string(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  if (buf_) {
    escaped(*buf_, p, e);
  } else if (bytes_) {
    escaped(*bytes_, p, e);
  } else if (at_) {
    auto* o = reinterpret_cast<unsigned char*>(at_);
    if (auto* end = escape_into(o, reinterpret_cast<unsigned char*>(lim_), p, next_stop<true>(p, e), e, false)) {
      at_ = reinterpret_cast<char*>(end);
    } else {
      fail("JSON text longer than its buffer");
      at_ = lim_;
    }
  } else {
    // Only escaped bytes add to the length; the counter does not check UTF-8.
    n_ += 2 + s.size() + escape_growth(p, e);
  }
}

char* Out::take(std::size_t n) {
  if (static_cast<std::size_t>(lim_ - at_) < n) {
    fail("JSON text longer than its buffer");
    return nullptr;
  }
  char* const to = at_;
  at_ += n;
  return to;
}

char* Out::extend(std::size_t n) {
  if (at_) return take(n);
  if (buf_) {
    const std::size_t at = buf_->size();
    buf_->resize(at + n);
    return buf_->data() + at;
  }
  if (bytes_) {
    const std::size_t at = bytes_->size();
    bytes_->resize(at + n);
    return reinterpret_cast<char*>(bytes_->data() + at);
  }
  n_ += n;
  return nullptr;
}

void Out::u64(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Out::i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Out::f64(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  raw(s);
  if (s.find_first_of(".e") == std::string_view::npos) raw(std::string_view(".0"));
}

void Out::base64url(std::span<const std::uint8_t> b, bool bulk) {
  raw('"');
  if (char* at = extend(base64url_len(b.size()))) {
    if (bulk) {
      base::base64url_encode_bulk_to(b, at);
    } else {
      base64url_encode_to(b, at);
    }
  }
  raw('"');
}

void Out::hex(std::span<const std::uint8_t> b) {
  raw('"');
  if (char* at = extend(2 * b.size())) hex_encode_to(b, at);
  raw('"');
}

void Out::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); return;
    case Value::Kind::Bool: boolean(std::get<bool>(v.storage())); return;
    case Value::Kind::U64: u64(std::get<std::uint64_t>(v.storage())); return;
    case Value::Kind::I64: i64(std::get<std::int64_t>(v.storage())); return;
    case Value::Kind::F64: f64(std::get<double>(v.storage())); return;
    case Value::Kind::String: string(std::get<std::string>(v.storage())); return;
    case Value::Kind::Array: {
      raw('[');
      bool first = true;
      for (const Value& e : std::get<Value::Array>(v.storage())) {
        if (!first) raw(',');
        first = false;
        value(e);
      }
      raw(']');
      return;
    }
    case Value::Kind::Object: {
      raw('{');
      bool first = true;
      for (const auto& [k, e] : std::get<Value::Object>(v.storage())) {
        key(first, k);
        value(e);
      }
      raw('}');
      return;
    }
  }
}

}  // namespace detail

std::string_view category_name(Error::Category c) noexcept {
  switch (c) {
    case Error::Category::Io: return "Io";
    case Error::Category::Syntax: return "Syntax";
    case Error::Category::Data: return "Data";
    case Error::Category::Eof: return "Eof";
  }
  return "Data";
}

namespace detail {

tl::unexpected<Error> write_error(const Out& o) { return tl::unexpected(Error{o.error()}); }

// ---- Reader: positions and errors --------------------------------------------------------------

bool Reader::fail(std::string_view msg, const char* at) {
  if (failed_) return false;
  failed_ = true;
  err_ = msg;
  err_at_ = at;
  category_ = msg.starts_with("EOF") ? Error::Category::Eof : Error::Category::Syntax;
  return false;
}

bool Reader::fail_data(std::string_view msg, const char* at) {
  if (failed_) return false;
  fail(msg, at);
  category_ = Error::Category::Data;
  return false;
}

Error Reader::error() const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < err_at_; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  // A byte's column counts from 1; at the end of the text the column is that of the last byte read.
  std::size_t column = static_cast<std::size_t>(err_at_ - line_start) + (err_at_ < end_ ? 1 : 0);
  return Error{cat({err_, " at line ", std::to_string(line), " column ", std::to_string(column)}), category_, line,
               column};
}

Reader::~Reader() {
  for (std::string* b : {&key_buf_, &str_buf_}) {
    b->resize(b->capacity());
    sodium_memzero(b->data(), b->size());
  }
}

bool Reader::finish() {
  if (failed_) return false;
  if (peek() >= 0) return fail("trailing characters", p_);
  return true;
}

int Reader::peek() noexcept {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
}

bool Reader::enter() {
  if (depth_ >= kMaxDepth) return fail("recursion limit exceeded", p_);
  ++depth_;
  return true;
}

// ---- Reader: structure -------------------------------------------------------------------------

bool Reader::begin_object() {
  if (!enter()) return false;
  ++p_;
  return true;
}

bool Reader::begin_array() {
  if (!enter()) return false;
  ++p_;
  return true;
}

int Reader::next_key(bool& first) {
  int c = peek();
  if (c == '}') {
    close_at_ = p_++;
    return 0;
  }
  if (!first) {
    if (c < 0) return fail("EOF while parsing an object", end_), -1;
    if (c != ',') return fail("expected `,` or `}`", p_), -1;
    ++p_;
    c = peek();
    if (c == '}') return fail("trailing comma", p_), -1;
    if (c < 0) return fail("EOF while parsing a value", end_), -1;
  }
  first = false;
  if (c != '"') {
    if (c < 0) return fail("EOF while parsing an object", end_), -1;
    return fail("key must be a string", p_), -1;
  }
  key_at_ = p_;
  if (!scan_string(&key_buf_, &key_, nullptr)) return -1;
  c = peek();
  if (c != ':') {
    if (c < 0) return fail("EOF while parsing an object", end_), -1;
    return fail("expected `:`", p_), -1;
  }
  ++p_;
  return 1;
}

int Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    close_at_ = p_++;
    return 0;
  }
  if (first) {
    first = false;
    if (c < 0) return fail("EOF while parsing a list", end_), -1;
    return 1;
  }
  if (c < 0) return fail("EOF while parsing a list", end_), -1;
  if (c != ',') return fail("expected `,` or `]`", p_), -1;
  ++p_;
  c = peek();
  if (c == ']') return fail("trailing comma", p_), -1;
  if (c < 0) return fail("EOF while parsing a value", end_), -1;
  return 1;
}

// ---- Reader: scalars ---------------------------------------------------------------------------

bool Reader::scan_string(std::string* out, std::string_view* view, bool* escaped) {
  const auto* s = reinterpret_cast<const unsigned char*>(p_) + 1;
  const auto* e = reinterpret_cast<const unsigned char*>(end_);
  const unsigned char* q = s;
  const unsigned char* run = s;
  bool esc = false;
  auto at = [](const unsigned char* x) { return reinterpret_cast<const char*>(x); };
  for (;;) {
    q = skip_plain(q, e);
    if (q == e) return fail("EOF while parsing a string", end_);
    const unsigned char c = *q;
    if (c == '"') break;
    if (c >= 0x20 && c < 0x80 && c != '\\') {
      ++q;
      continue;
    }
    if (c >= 0x80) {
      std::size_t k = utf8_len(q, e);
      if (k == 0) return fail("invalid unicode code point", at(q));
      q += k;
      continue;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", at(q));
    // An escape.
    if (out) {
      if (!esc) {
        // The unescaped text is never longer than the rest of the input: one allocation holds it,
        // so no reallocation leaves a copy behind (see ~Reader).
        out->clear();
        out->reserve(static_cast<std::size_t>(e - s));
      }
      out->append(at(run), static_cast<std::size_t>(q - run));
    }
    esc = true;
    ++q;
    if (q == e) return fail("EOF while parsing a string", end_);
    char plain = 0;
    switch (*q) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail("invalid escape", at(q));
    }
    if (plain) {
      if (out) out->push_back(plain);
      run = ++q;
      continue;
    }
    // \uXXXX, q at 'u'.
    auto hex4 = [&](const unsigned char* h, std::uint32_t& v) {
      v = 0;
      for (int i = 0; i < 4; ++i) {
        if (h + i == e) return fail("EOF while parsing a string", end_);
        int d = hex_value(static_cast<char>(h[i]));
        if (d < 0) return fail("invalid escape", at(h + i));
        v = v << 4 | static_cast<std::uint32_t>(d);
      }
      return true;
    };
    std::uint32_t cp = 0;
    if (!hex4(q + 1, cp)) return false;
    q += 5;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", at(q - 1));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (q == e || (*q == '\\' && q + 1 == e)) return fail("EOF while parsing a string", end_);
      if (*q != '\\' || q[1] != 'u') return fail("unexpected end of hex escape", at(q));
      std::uint32_t lo = 0;
      if (!hex4(q + 2, lo)) return false;
      q += 6;
      if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", at(q - 1));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (out) base::append_utf8(*out, static_cast<char32_t>(cp));
    run = q;
  }
  if (out && esc) out->append(at(run), static_cast<std::size_t>(q - run));
  if (view) {
    *view = esc && out ? std::string_view(*out) : std::string_view(at(s), static_cast<std::size_t>(q - s));
  }
  if (escaped) *escaped = esc;
  p_ = at(q + 1);
  return true;
}

bool Reader::read_string_view(std::string_view& out, bool* escaped) {
  if (peek() != '"') return invalid_type("a string");
  return scan_string(&str_buf_, &out, escaped);
}

bool Reader::read_string(std::string& out) {
  std::string_view v;
  if (!read_string_view(v)) return false;
  out.assign(v);
  return true;
}

bool Reader::literal(std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p_ + i >= end_) return fail("EOF while parsing a value", end_);
    if (p_[i] != word[i]) return fail("expected ident", p_ + i);
  }
  p_ += word.size();
  return true;
}

bool Reader::read_bool(bool& out) {
  int c = peek();
  if (c == 't') {
    out = true;
    return literal("true");
  }
  if (c == 'f') {
    out = false;
    return literal("false");
  }
  return invalid_type("a boolean");
}

bool Reader::read_null() {
  if (peek() != 'n') return invalid_type("null");
  return literal("null");
}

bool Reader::read_number(Number& n) {
  peek();
  n = Number{};
  const char* q = p_;
  n.begin = q;
  if (q < end_ && *q == '-') {
    n.negative = true;
    ++q;
  }
  if (q == end_) return fail("EOF while parsing a value", end_);
  if (*q == '0') {
    ++q;
    if (q < end_ && is_digit(*q)) return fail("invalid number", q);
  } else if (is_digit(*q)) {
    for (; q < end_ && is_digit(*q); ++q) {
      const auto d = static_cast<std::uint64_t>(*q - '0');
      if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) n.overflow = true;
      n.magnitude = n.magnitude * 10 + d;
    }
  } else {
    return fail("invalid number", q);
  }
  if (q < end_ && *q == '.') {
    n.integer = false;
    ++q;
    if (q == end_) return fail("EOF while parsing a value", end_);
    if (!is_digit(*q)) return fail("invalid number", q);
    while (q < end_ && is_digit(*q)) ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    n.integer = false;
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_) return fail("EOF while parsing a value", end_);
    if (!is_digit(*q)) return fail("invalid number", q);
    while (q < end_ && is_digit(*q)) ++q;
  }
  if (n.overflow) n.magnitude = 0;
  n.end = q;
  p_ = q;
  return true;
}

bool Reader::read_f64(double& out) {
  int c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type("f64");
  Number n;
  if (!read_number(n)) return false;
  if (!number_to_double(n, out)) return fail("number out of range", n.begin);
  return true;
}

// ---- Reader: skipping and the buffered tree ----------------------------------------------------

bool Reader::skip_value(bool limited) {
  // One byte per open level: 'O'/'A' before the first member or element, 'o'/'a' after it. The
  // stack grows with the nesting actually present in the text, never with a count read from it.
  std::string stack;
  for (;;) {
    int c = peek();
    if (c == '{' || c == '[') {
      if (limited && !enter()) return false;
      ++p_;
      stack.push_back(c == '{' ? 'O' : 'A');
    } else {
      switch (c) {
        case '"':
          if (!scan_string(nullptr, nullptr, nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        case -1: return fail("EOF while parsing a value", end_);
        default: {
          if (c != '-' && !is_digit(c)) return fail("expected value", p_);
          Number n;
          if (!read_number(n)) return false;
          double d = 0;
          if (!number_to_double(n, d)) return fail("number out of range", n.begin);
        }
      }
    }
    for (;;) {
      if (stack.empty()) return true;
      char& top = stack.back();
      const bool object = top == 'O' || top == 'o';
      bool first = top == 'O' || top == 'A';
      int k = object ? next_key(first) : next_element(first);
      if (k < 0) return false;
      if (k == 1) {
        top = object ? 'o' : 'a';
        break;
      }
      stack.pop_back();
      if (limited) leave();
    }
  }
}

bool Reader::parse_value(Value& out) {
  int c = peek();
  switch (c) {
    case '{': {
      if (!begin_object()) return false;
      Value::Object obj;
      bool first = true;
      for (;;) {
        int k = next_key(first);
        if (k < 0) return false;
        if (k == 0) break;
        auto& m = obj.emplace_back(std::string(key_), Value());
        if (!parse_value(m.second)) return false;
      }
      leave();
      out = Value(std::move(obj));
      return true;
    }
    case '[': {
      if (!begin_array()) return false;
      Value::Array arr;
      bool first = true;
      for (;;) {
        int k = next_element(first);
        if (k < 0) return false;
        if (k == 0) break;
        if (!parse_value(arr.emplace_back())) return false;
      }
      leave();
      out = Value(std::move(arr));
      return true;
    }
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      out = Value(b);
      return true;
    }
    case 'n':
      out = Value();
      return literal("null");
    case -1: return fail("EOF while parsing a value", end_);
    default: {
      if (c != '-' && !is_digit(c)) return fail("expected value", p_);
      Number n;
      if (!read_number(n)) return false;
      constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
      if (n.integer && !n.overflow && !n.negative) {
        out = Value(n.magnitude);
      } else if (n.integer && !n.overflow && n.magnitude == 0) {
        out = Value(std::uint64_t{0});
      } else if (n.integer && !n.overflow && n.magnitude <= kMinMagnitude) {
        out.storage() = static_cast<std::int64_t>(0 - n.magnitude);
      } else {
        double d = 0;
        if (!number_to_double(n, d)) return fail("number out of range", n.begin);
        out = Value(d);
      }
      return true;
    }
  }
}

// ---- Messages ----------------------------------------------------------------------------------

bool Reader::describe(std::string& out) {
  int c = peek();
  switch (c) {
    case 'n':
      out = "null";
      return literal("null");
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      out = b ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case '"': {
      std::string_view s;
      if (!scan_string(&str_buf_, &s, nullptr)) return false;
      out = cat({"string \"", echo(s), "\""});
      return true;
    }
    case '[': out = "sequence"; return true;
    case '{': out = "map"; return true;
    case -1: return fail("EOF while parsing a value", end_);
    default: {
      if (c != '-' && !is_digit(c)) return fail("expected value", p_);
      Number n;
      if (!read_number(n)) return false;
      if (n.integer) {
        out = integer_echo(n);
        return true;
      }
      double d = 0;
      if (!number_to_double(n, d)) return fail("number out of range", n.begin);
      out = cat({"floating point `", format_double(d), "`"});
      return true;
    }
  }
}

bool Reader::invalid_type(std::string_view expected) {
  peek();
  const char* at = p_;
  std::string what;
  if (!describe(what)) return false;
  return fail_data(cat({"invalid type: ", what, ", expected ", expected}), at);
}

bool Reader::invalid_value(std::string_view what, std::string_view expected, const char* at) {
  return fail_data(cat({"invalid value: ", what, ", expected ", expected}), at);
}

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return cat({"`", echo(n), "`"}); };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return cat({tick(names[0]), " or ", tick(names[1])});
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += tick(names[i]);
  }
  return s;
}

bool fail_unknown_variant(Reader& r, std::string_view word, std::span<const std::string_view> words,
                          const char* at) {
  return r.fail_data(cat({"unknown variant `", echo(word), "`, ",
                     words.empty() ? std::string("there are no variants") : cat({"expected ", one_of(words)})}),
                at);
}

bool fail_unknown_field(Reader& r, std::string_view key, std::span<const std::string_view> keys, const char* at) {
  return r.fail_data(cat({"unknown field `", echo(key), "`, ",
                     keys.empty() ? std::string("there are no fields") : cat({"expected ", one_of(keys)})}),
                at);
}

bool fail_missing_field(Reader& r, std::string_view key, const char* at) {
  return r.fail_data(cat({"missing field `", key, "`"}), at);
}

bool fail_duplicate_field(Reader& r, std::string_view key, const char* at) {
  return r.fail_data(cat({"duplicate field `", key, "`"}), at);
}

bool fail_length(Reader& r, std::size_t got, std::string_view expected, const char* at) {
  return r.fail_data(cat({"invalid length ", std::to_string(got), ", expected ", expected}), at);
}

std::string struct_text(const RecordName& n) { return cat({"struct ", n.name}); }

std::string struct_text(const RecordName& n, std::size_t count) {
  return cat({n.in_variant ? "struct variant " : "struct ", n.name, " with ", std::to_string(count),
              count == 1 ? " element" : " elements"});
}

std::string elements_text(std::size_t min, std::size_t max) {
  std::string s = "an array of ";
  if (min != max) s += cat({std::to_string(min), " to "});
  s += std::to_string(max) + (max == 1 ? " element" : " elements");
  return s;
}

// ---- Typed values ------------------------------------------------------------------------------

namespace {

// An integer token at r's position; false with the field's message for anything else.
bool read_integer_token(Reader& r, std::string_view type_name, Number& n) {
  int c = r.peek();
  if (c != '-' && !is_digit(c)) return r.invalid_type(type_name);
  if (!r.read_number(n)) return false;
  if (!n.integer) {
    double d = 0;
    if (!number_to_double(n, d)) return r.fail("number out of range", n.begin);
    return r.fail_data(cat({"invalid type: floating point `", format_double(d), "`, expected ", type_name}), n.begin);
  }
  return true;
}

bool out_of_width(Reader& r, const Number& n, std::string_view type_name) {
  return r.invalid_value(integer_echo(n), type_name, n.begin);
}

}  // namespace

bool read_unsigned(Reader& r, std::uint64_t max, std::string_view type_name, std::uint64_t& out) {
  Number n;
  if (!read_integer_token(r, type_name, n)) return false;
  // A minus sign is refused even on zero: "-0" is not an unsigned integer.
  if (n.overflow || n.negative || n.magnitude > max) return out_of_width(r, n, type_name);
  out = n.magnitude;
  return true;
}

bool read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view type_name, std::int64_t& out) {
  Number n;
  if (!read_integer_token(r, type_name, n)) return false;
  if (n.overflow) return out_of_width(r, n, type_name);
  if (n.negative) {
    const std::uint64_t limit = static_cast<std::uint64_t>(-(min + 1)) + 1;
    if (n.magnitude > limit) return out_of_width(r, n, type_name);
    out = static_cast<std::int64_t>(0 - n.magnitude);
  } else {
    if (n.magnitude > static_cast<std::uint64_t>(max)) return out_of_width(r, n, type_name);
    out = static_cast<std::int64_t>(n.magnitude);
  }
  return true;
}

namespace {

bool read_base64url_at(Reader& r, std::vector<std::uint8_t>& out, const char*& at) {
  if (r.peek() != '"') return r.invalid_type("a base64url (no padding) string");
  at = r.pos();
  std::string_view text;
  if (!r.read_string_view(text)) return false;
  auto bytes = base64url_decode(text);
  if (!bytes) return r.fail_data(decode_error_message(bytes.error()), at);
  out = std::move(*bytes);
  return true;
}

}  // namespace

bool read_base64url(Reader& r, std::vector<std::uint8_t>& out) {
  const char* at = nullptr;
  return read_base64url_at(r, out, at);
}

bool read_bulk_base64url(Reader& r, std::vector<std::uint8_t>& out) {
  if (r.peek() != '"') return r.invalid_type("a base64url (no padding) string");
  const char* at = r.pos();
  // Base64url text never needs an escape: up to the first quote, a text that decodes whole is the
  // string as it stands, taken without the general string scan. Anything else (an escape, a
  // control character, no closing quote) goes the general way and gets its usual verdict.
  const char* open = at + 1;
  if (const auto* close = static_cast<const char*>(std::memchr(open, '"', static_cast<std::size_t>(r.end() - open)))) {
    auto quick = base::base64url_decode_bulk(std::string_view(open, static_cast<std::size_t>(close - open)));
    if (quick) {
      r.set_pos(close + 1);
      out = std::move(*quick);
      return true;
    }
  }
  std::string_view text;
  if (!r.read_string_view(text)) return false;
  auto bytes = base::base64url_decode_bulk(text);
  if (!bytes) return r.fail_data(decode_error_message(bytes.error()), at);
  out = std::move(*bytes);
  return true;
}

bool read_fixed_bytes(Reader& r, std::span<std::uint8_t> out) {
  std::vector<std::uint8_t> bytes;
  const char* at = nullptr;
  if (!read_base64url_at(r, bytes, at)) return false;
  if (bytes.size() != out.size()) return fail_length(r, bytes.size(), cat({std::to_string(out.size()), " bytes"}), at);
  std::memcpy(out.data(), bytes.data(), out.size());
  return true;
}

bool read_hex_digest(Reader& r, std::span<std::uint8_t, 32> out, DigestText spelling) {
  if (r.peek() != '"') return r.invalid_type("a hex digest");
  const char* at = r.pos();
  std::string_view text;
  bool escaped = false;
  if (!r.read_string_view(text, &escaped)) return false;
  if (escaped && spelling == DigestText::AsWritten) {
    r.set_pos(at);
    return r.invalid_type("a borrowed string");
  }
  // Length first, then the digits, on the decoded text.
  auto digest = decode_hex_digest(text);
  if (!digest) return r.fail_data(decode_error_message(digest.error()), at);
  std::memcpy(out.data(), digest->data(), out.size());
  return true;
}

bool read_bare32(Reader& r, std::span<std::uint8_t, 32> out) {
  constexpr std::string_view kExpected = "an array of length 32";
  if (r.peek() != '[') return r.invalid_type(kExpected);
  if (!r.begin_array()) return false;
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) {
      if (i < out.size()) return fail_length(r, i, kExpected, r.close_at());
      break;
    }
    if (i == out.size()) return fail_length(r, i + 1, kExpected, r.pos());
    std::uint64_t b = 0;
    if (!read_unsigned(r, 255, "u8", b)) return false;
    out[i] = static_cast<std::uint8_t>(b);
  }
  r.leave();
  return true;
}

bool read_word(Reader& r, std::span<const std::string_view> words, int& index, std::string& word,
               const char*& word_at) {
  auto find = [&] {
    index = -1;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) {
        index = static_cast<int>(i);
        return;
      }
    }
  };
  int c = r.peek();
  word_at = r.pos();
  if (c == '"') {
    if (!r.read_string(word)) return false;
    find();
    return true;
  }
  if (c != '{') return r.invalid_type("an enumeration word");
  // The one-key form {"word":null}.
  constexpr std::string_view kOneKey = "a map of one key";
  if (!r.begin_object()) return false;
  bool first = true;
  int k = r.next_key(first);
  if (k < 0) return false;
  if (k == 0) return fail_length(r, 0, kOneKey, r.close_at());
  word.assign(r.key());
  word_at = r.key_at();
  find();
  if (!r.read_null()) return false;
  k = r.next_key(first);
  if (k < 0) return false;
  if (k == 1) return fail_length(r, 2, kOneKey, r.key_at());
  r.leave();
  return true;
}

}  // namespace detail

}  // namespace zorvane::json
