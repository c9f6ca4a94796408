/*
 * Checks the JSON reader and writer of zj against exact texts, exact error messages and exact line
 * and column numbers. Writing checks go through write() or to_json_both_ways(), which run the size
 * counter, the string writer and the fixed-area writer on one value and require them to agree, so
 * a plain text comparison also covers those paths. Reading checks use from_json on a record from
 * the fixture namespace, or read_error() when only the message matters. Long-run cases take their
 * expected text from escaped_by_table(), a plain byte loop that shares no code with the writer.
 * The random cases use fixed seeds, so a failure repeats on the next run.
 */
#include "base/json.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_test_records.hpp"
#include "base/utf8.hpp"

namespace {

using namespace fixture;
using namespace std::string_literals;

// to_json's answer, checked against the fixed-area writer: into an area of json_size bytes it
// writes the same text (or refuses it the same way), and one byte short it runs out of room.
template <class T>
tl::expected<std::string, zj::Error> to_json_both_ways(const T& v) {
  // The counted size decides the area, so a wrong json_size shows up here as a refused write or a
  // wrong length. One extra byte is allocated and kept out of the span; it must still hold '#'
  // afterwards.
  auto r = zj::to_json(v);
  const auto n = static_cast<std::size_t>(zj::json_size(v));
  std::string area(n + 1, '#');
  auto w = zj::write_json_to(std::span<char>(area.data(), n), v);
  EXPECT_EQ(w.has_value(), r.has_value());
  if (r && w) {
    EXPECT_EQ(*w, n);
    EXPECT_EQ(area, *r + "#");  // nothing written past the area
  }
  // Both writers must refuse for the same reason. The area has the full counted size, so a refusal
  // here should come from the value and not from lack of room.
  if (!r && !w) {
    EXPECT_EQ(w.error().message, r.error().message);
  }
  // An empty text has no shorter area, and n - 1 would wrap around for an unsigned zero. This
  // write reuses the area and overwrites it, so it has to come after the comparison above.
  if (r && n > 0) {
    auto short_by_one = zj::write_json_to(std::span<char>(area.data(), n - 1), v);
    EXPECT_FALSE(short_by_one);
    if (!short_by_one) {
      EXPECT_EQ(short_by_one.error().message, "JSON text longer than its buffer");
    }
  }
  return r;
}

// For values that must be writable: returns the text after checking it against json_size and the
// byte writer. A value expected to be refused goes to to_json_both_ways() instead, since a refusal
// here counts as a failure.
template <class T>
std::string write(const T& v) {
  auto s = to_json_both_ways(v);
  EXPECT_TRUE(s) << s.error().message;
  // ASSERT macros return void and cannot be used in a function with a result, so the check above
  // only records the failure and this line keeps the code below from reading a text that is not
  // there.
  if (!s) return {};
  EXPECT_EQ(zj::json_size(v), s->size()) << *s;
  // The byte writer appends the same text after what its buffer holds.
  std::vector<std::uint8_t> bytes = {'>'};
  EXPECT_TRUE(zj::write_json(bytes, v));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ">" + *s);
  return *s;
}

// Returns the message of a read that must fail. If the read succeeds, the check records it and the
// empty string returned makes the caller's comparison fail too, without touching an error that
// does not exist.
template <class T>
std::string read_error(std::string_view text) {
  auto r = zj::from_json<T>(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error().message;
}

// Builds balanced empty arrays, so nested_arrays(2) is "[[]]". The deepest bracket is byte number
// levels, which is what the column numbers in the nesting tests are worked out from.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// ---- Writing -----------------------------------------------------------------------------------

TEST(JsonWrite, EscapesEveryByteByTheTable) {
  // Stops at 0x7F because a single byte from 0x80 up is not valid UTF-8 and would be refused, not
  // written.
  for (int c = 0; c < 0x80; ++c) {
    const std::string in(1, static_cast<char>(c));
    std::string want;
    switch (c) {
      case '"': want = "\\\""; break;
      case '\\': want = "\\\\"; break;
      case '\b': want = "\\b"; break;
      case '\t': want = "\\t"; break;
      case '\n': want = "\\n"; break;
      case '\f': want = "\\f"; break;
      case '\r': want = "\\r"; break;
      default: {
        if (c < 0x20) {
          const char hex[] = "0123456789abcdef";
          want = "\\u00"s + hex[c >> 4] + hex[c & 15];
        } else {
          want = in;
        }
      }
    }
    EXPECT_EQ(write(in), "\"" + want + "\"") << "byte " << c;
  }
  // 0x0B lies between the short escapes for newline and form feed but has none of its own, so it
  // takes the long form with lowercase digits. Spelled out here so that the check does not rest on
  // the loop's own digit code.
  EXPECT_EQ(write("\x0b"s), R"("\u000b")");
  EXPECT_EQ(write("\x1f"s), R"("\u001f")");
  // The slash, 0x7F and multi-byte characters are written as they are. Only the quote, the
  // backslash and bytes below 0x20 are escaped.
  EXPECT_EQ(write("a/b\x7f" "\xc3\xa9"s), "\"a/b\x7f\xc3\xa9\"");
}

TEST(JsonWrite, RefusesTextThatIsNotUtf8) {
  // One case for each way to be invalid: a byte that never occurs in UTF-8, a sequence cut off by
  // the end, an overlong form of '/', the surrogate U+D800, and U+110000, which is one past the
  // last code point.
  const std::string bad[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const auto& s : bad) {
    SyncItem item;
    item.id = s;
    auto r = to_json_both_ways(item);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "text is not valid UTF-8");
    // A map key is checked like any other text. A refused write must also leave the output as it
    // was: the opening brace and whatever came before the bad text may not stay behind after
    // "keep".
    std::string out = "keep";
    EXPECT_FALSE(zj::write_json(out, std::map<std::string, int>{{s, 1}}));
    EXPECT_EQ(out, "keep");
    std::vector<std::uint8_t> bytes = {'k'};
    EXPECT_FALSE(zj::write_json(bytes, item));
    EXPECT_EQ(bytes, std::vector<std::uint8_t>{'k'});
  }
}

// The escape table applied byte by byte: what the writer must produce, however it finds its runs.
std::string escaped_by_table(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Through unsigned char, because a signed char would make bytes from 0x80 up negative, and the
    // test for values below 0x20 would then escape each byte of a multi-byte character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          const char hex[] = "0123456789abcdef";
          out += "\\u00"s + hex[c >> 4] + hex[c & 15];
        } else {
          // Bytes that are not valid UTF-8 pass through unchanged as well. That makes this
          // function usable as the expected size for texts the writer refuses, because json_size
          // counts them the same way.
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Runs of plain text are copied in blocks: a stop byte at any place of a long run, at its start,
// at its end and across block edges, is written as the table says; text that is not UTF-8 is
// refused wherever it stands, and counted all the same.
TEST(JsonWrite, WritesEveryStopAtEachPlaceOfALongRun) {
  // 50 bytes that need no escape, among them '/', '~', space and 0x7F, the plain bytes nearest the
  // limits. Each stop is therefore tried at 51 places.
  const std::string run = "abcdefghijklmnop/~ \x7fqrstuvwxyz0123456789ABCDEFGHIJ";
  struct Stop {
    std::string text;
    bool valid;
  };
  const Stop stops[] = {
      {"\"", true},
      {"\\", true},
      {"\t", true},
      {std::string(1, '\0'), true},
      {"\x01", true},
      {"\x0b", true},
      {"\x1f", true},
      {"\x7f", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xe2\x80\xa8\xe2\x80\xa9", true},  // U+2028 and U+2029: their bytes, like any other character
      {"\xf0\x9f\x98\x80", true},
      {"\xe6\xbc\xa2\xe5\xad\x97\"\xe3\x81\x8b", true},
      {"\xff", false},
      {"\x80", false},
      {"\xc0\xaf", false},
      {"\xe0\x9f\xbf", false},
      {"\xed\xa0\x80", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},
      {"\xc3\xa9\xe2\x82", false},  // a sequence cut short by the next plain byte
  };
  for (const Stop& stop : stops) {
    for (std::size_t at = 0; at <= run.size(); ++at) {
      // The second text ends right after the stop, so the stop is also met as the last thing in
      // the input, where a cut sequence has no following byte to end it.
      for (const std::string& text : {run.substr(0, at) + stop.text + run.substr(at), run.substr(0, at) + stop.text}) {
        // Checked before looking at validity: the counter gives a size for refused text too, and
        // to_json_both_ways() relies on that size for its area.
        EXPECT_EQ(zj::json_size(text), escaped_by_table(text).size()) << text;
        auto r = to_json_both_ways(text);
        if (stop.valid) {
          ASSERT_TRUE(r) << text;
          EXPECT_EQ(*r, escaped_by_table(text));
        } else {
          ASSERT_FALSE(r) << text;
          EXPECT_EQ(r.error().message, "text is not valid UTF-8") << text;
        }
      }
    }
  }
}

// Escapes close together are taken a block at a time: clusters of them, with multi-byte
// characters or an invalid byte among them, with runs of any length between, written and counted
// as the table says at every offset from a block's start.
TEST(JsonWrite, WritesClustersOfEscapes) {
  struct Cluster {
    std::string text;
    bool valid;
  };
  const Cluster clusters[] = {
      {"\n\"\\\t\r\b\f\x01\x1f\"\"\n\n\\\\\x02", true},
      {"a\nb\"c\\d\te", true},
      {"\n\xc3\xa9\"\xe6\xbc\xa2\\\xf0\x9f\x98\x80\n", true},
      {"\"\n\xe6\xbc\xa2\xe5\xad\x97\xe3\x81\x8b\xe3\x81\xaa\xe6\xb7\xb7\t", true},
      {"\n\"\xff\\\t", false},
      {"\t\t\xc3\n", false},
      {std::string(40, '\n') + "x" + std::string(300, '"'), true},
  };
  for (const Cluster& c : clusters) {
    // Up to 17 plain bytes in front move the cluster through every offset of an 8-byte or 16-byte
    // step and beyond one full step. With lead 0 both texts are the same.
    for (std::size_t lead = 0; lead <= 17; ++lead) {
      for (const std::string& text : {std::string(lead, 'p') + c.text, std::string(lead, 'p') + c.text + std::string(lead, 'q')}) {
        EXPECT_EQ(zj::json_size(text), escaped_by_table(text).size()) << lead << " " << c.text;
        auto r = to_json_both_ways(text);
        // Stops the test when validity differs from the table, because the comparison below reads
        // the text out of r and needs it to be there.
        ASSERT_EQ(r.has_value(), c.valid) << lead << " " << c.text;
        if (c.valid) {
          EXPECT_EQ(*r, escaped_by_table(text)) << lead;
        }
      }
    }
  }
}

TEST(JsonWrite, ChecksMultiByteTextCutAtEachByte) {
  // Three-byte characters with plain bytes and escapes among them, long enough to cross blocks.
  std::string text;
  // Every fourth character is followed by a newline, so escapes fall at changing distances between
  // three-byte characters. The nine plain ones give 27 bytes and the three with a newline 12; the
  // four-byte character added below makes 43.
  for (int i = 0; i < 12; ++i) text += i % 4 == 3 ? "\xe3\x81\x8b\n" : "\xe6\xbc\xa2";
  text += "\xf0\x9f\x98\x80";
  std::size_t boundary = 0;
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const std::string cut = text.substr(0, n);
    // The library's own validity check decides which cuts must be refused, so the writer and
    // is_valid_utf8 may not disagree on any prefix. A cut inside a character is refused; one
    // between characters is written.
    const bool whole = zorvane::base::is_valid_utf8(cut);
    if (whole) boundary = n;
    EXPECT_EQ(zj::json_size(cut), escaped_by_table(cut).size()) << n;
    auto r = to_json_both_ways(cut);
    ASSERT_EQ(r.has_value(), whole) << n;
    if (whole) {
      EXPECT_EQ(*r, escaped_by_table(cut));
    }
  }
  // The last valid cut has to be the whole text. Otherwise the sample itself would be broken and
  // the loop would mostly have compared refusals.
  EXPECT_EQ(boundary, text.size());
}

// A fixed area is filled up to the text's length and never past its end: too small an area, by
// one byte or by most of the text, fails wherever the room runs out (in a long run, among clusters
// of escapes, in multi-byte text, in a record's keys).
TEST(JsonWrite, WritesIntoAFixedAreaOrRunsOutOfRoom) {
  // Repeated until it has at least 700 bytes: a mix of indentation, quotes, control bytes and
  // three-byte characters, so that room can run out in the middle of an escape or of a character.
  std::string code;
  while (code.size() < 700) code += "  if (x == \"\xe6\xbc\xa2\") {\n\treturn \"\\\x01\";\n";
  const std::string texts[] = {std::string(500, 'a'), std::string(300, '"'), code, std::string(100, '\n') + "end"};
  for (const std::string& text : texts) {
    const std::string want = escaped_by_table(text);
    // The shortest expected text here is 205 bytes (two quotes, 100 escapes of two bytes, three
    // letters), so taking 7 away cannot wrap. The last size leaves spare room, which must not
    // change the length reported.
    for (std::size_t room : {std::size_t{0}, std::size_t{1}, want.size() / 2, want.size() - 7, want.size() - 1,
                             want.size(), want.size() + 9}) {
      // Sixteen guard bytes follow the room. They are checked after a success and after a failure
      // alike, since a failed write may have filled part of the room but must not have gone past
      // it.
      std::string area(room + 16, '#');
      auto w = zj::write_json_to(std::span<char>(area.data(), room), text);
      EXPECT_EQ(area.substr(room), std::string(16, '#')) << room;
      if (room >= want.size()) {
        ASSERT_TRUE(w) << room;
        EXPECT_EQ(*w, want.size());
        EXPECT_EQ(area.substr(0, want.size()), want);
      } else {
        ASSERT_FALSE(w) << room;
        EXPECT_EQ(w.error().message, "JSON text longer than its buffer");
      }
    }
  }
  SyncItem item;
  item.id = code;
  const std::string whole = write(item);
  std::string area(whole.size(), '#');
  // Three bytes hold only the brace, the quote and one letter of the key "id", so the room runs
  // out inside a key and not inside a value.
  EXPECT_FALSE(zj::write_json_to(std::span<char>(area.data(), 3), item));
  // On failure value_or(0) gives a size that cannot match. The area still carries whatever the
  // failed write left in it, and the comparison below shows that the full write replaces all of
  // it.
  EXPECT_EQ(zj::write_json_to(std::span<char>(area.data(), area.size()), item).value_or(0), whole.size());
  EXPECT_EQ(area, whole);
}

TEST(JsonWrite, WritesRecordsCompactInDeclarationOrder) {
  SyncItem item;
  item.id = "i1";
  item.size = std::numeric_limits<std::uint64_t>::max();
  item.hash = {1};
  item.head[31] = 0xff;
  item.kind = MediaKind::File;
  item.created_at = std::numeric_limits<std::int64_t>::min();
  // The byte 01 splits into the six-bit groups 0 and 16, which are "A" and "Q", with no padding.
  // The digest is 64 lowercase digits, and its last byte ff follows 62 zeros. An unset blob_id is
  // written as null while an empty blob_ids leaves no key at all; the two rules differ.
  EXPECT_EQ(write(item), R"({"id":"i1","size":18446744073709551615,"blob_id":null,"hash":"AQ","head":")" +
                             std::string(62, '0') + R"(ff","kind":"file","created_at":-9223372036854775808})");
  item.blob_ids = {"a", "b"};
  item.blob_id = "x";
  EXPECT_NE(write(item).find(R"("blob_id":"x","hash":"AQ")"), std::string::npos);
  // The list appears in its declared place, before "kind", as soon as it has elements.
  EXPECT_NE(write(item).find(R"("blob_ids":["a","b"],"kind")"), std::string::npos);

  EXPECT_EQ(write(Numbers{}), "{}");
  // A zero max_items or seq is left out like an unset one, so a reader cannot tell the two apart
  // from the text.
  EXPECT_EQ(write(Numbers{.port = 1, .max_items = 0, .seq = 0, .ts = -1}), R"({"port":1,"ts":-1})");
  EXPECT_EQ(write(Nothing{}), "{}");
  // The embedded onboarding record gets no key or braces of its own. Its fields stand in the outer
  // object at the place where the member is declared, between maxItems and paused, and an unset
  // one is written as null.
  EXPECT_EQ(write(Settings{.max_items = 5, .onboarding = {.resume = std::nullopt, .granted = "g"}}),
            R"({"maxItems":5,"resumeTarget":null,"axGrantedIdentity":"g","paused":false})");
}

TEST(JsonWrite, WritesTaggedVariantsTagFirst) {
  EXPECT_EQ(write(Frame{Ping{}}), R"({"t":"ping"})");
  EXPECT_EQ(write(Frame{Hello{.port = 7, .name = "n"}}), R"({"t":"hello","port":7,"name":"n"})");
  // The catch-all alternative writes the word "unknown", not the tag it was read from.
  EXPECT_EQ(write(OpenFrame{zj::Unknown{}}), R"({"t":"unknown"})");
}

TEST(JsonWrite, WritesFloatsShortestWithIntegralPoint) {
  struct Case {
    double v;
    std::string_view text;
  };
  // A whole number keeps ".0" so that it reads back as a float, but a text with an exponent needs
  // none. Negative zero keeps its sign. JSON has no form for NaN or the infinities, so they become
  // null.
  const Case cases[] = {{120.0, "120.0"},
                        {-8.0, "-8.0"},
                        {0.1, "0.1"},
                        {-0.0, "-0.0"},
                        {1.5, "1.5"},
                        {1e22, "1e+22"},
                        {5e-324, "5e-324"},
                        {std::nan(""), "null"},
                        {std::numeric_limits<double>::infinity(), "null"},
                        {-std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(write(c.v), c.text);

  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t bits = rng();
    double d;
    // Copying random bits gives doubles over the whole range of exponents, with long fractions; a
    // uniform distribution over an interval would hardly ever give very small ones.
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaN are written as null, which would not give the same value back.
    if (!std::isfinite(d)) continue;
    auto back = zj::from_json<double>(write(d));
    ASSERT_TRUE(back);
    // Compares the bits, because == would accept 0.0 for -0.0.
    EXPECT_EQ(std::memcmp(&*back, &d, sizeof d), 0) << write(d);
  }
}

TEST(JsonWrite, WritesMapsInByteOrder) {
  Geometry g;
  // Given out of order on purpose. 'B' is 0x42, 'a' is 0x61 and the two-byte character starts with
  // 0xC3, so byte order puts capitals first and needs bytes compared as unsigned.
  g.positions = {{"\xc3\xa9", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(write(g), "{\"positions\":{\"B\":3.0,\"a\":2.0,\"\xc3\xa9\":1.0},\"size\":null}");
}

// ---- Size counter ------------------------------------------------------------------------------

TEST(JsonSize, CountsAsTheWriterWrites) {
  EXPECT_EQ(zj::json_size(Nothing{}), 2u);
  EXPECT_EQ(zj::json_size(std::map<std::string, std::string>{{"a", "b"}}), 9u);
  const std::string plain = "abcdefgh";
  EXPECT_EQ(zj::json_size(plain), plain.size() + 2);
  // Eight characters, two quotes around them, and one more byte for each of the quote, the
  // backslash and the newline, which makes 13.
  EXPECT_EQ(zj::json_size("ab\"c\\d\ne"s), 8u + 2 + 3);
  // A long escape takes six bytes in place of one, hence 5 on top of the four characters and the
  // two quotes.
  EXPECT_EQ(zj::json_size("abc\x01"s), 4u + 2 + 5);
  EXPECT_EQ(zj::json_size("\xc3\xa9"s), 4u);
  EXPECT_EQ(zj::json_size(std::uint64_t{0}), 1u);
  EXPECT_EQ(zj::json_size(std::numeric_limits<std::uint64_t>::max()), 20u);
  EXPECT_EQ(zj::json_size(std::int64_t{-1}), 2u);
  // 19 digits and a sign. This value cannot be negated in 64 bits, so it is the one a digit
  // counter working on the absolute value has to treat with care.
  EXPECT_EQ(zj::json_size(std::numeric_limits<std::int64_t>::min()), 20u);
  EXPECT_EQ(zj::json_size(std::optional<std::string>()), 4u);
  EXPECT_EQ(zj::json_size(MediaKind::File), 6u);
  EXPECT_EQ(zj::json_size(MediaKind::Image), 7u);
  // Base64url without padding takes the next whole number of characters above n * 4 / 3, plus two
  // quotes. For 32 bytes that is 42.67, so 43 characters and 45 in all; lengths 1 and 2 cover both
  // kinds of remainder.
  const std::pair<std::size_t, std::uint64_t> byte_strings[] = {{0, 2}, {1, 4}, {2, 5}, {3, 6}, {32, 45}};
  for (auto [n, want] : byte_strings) EXPECT_EQ(zj::json_size(std::vector<std::uint8_t>(n, 0xff)), want);
  Bin b;
  b.digest = Digest{};
  EXPECT_EQ(write(b).size(), zj::json_size(b));
}

TEST(JsonSize, AgreesWithTheWriterOnGeneratedRecords) {
  std::mt19937 rng(11);
  auto text = [&] {
    // Whole characters only, never single bytes of one, so that each text put together from them
    // is valid UTF-8 and must be writable.
    static const std::string pieces[] = {"a", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "/", "\xc3\xa9",
                                         "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\t", " "};
    std::string s;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    SyncItem item;
    item.id = text();
    // About a third of the sizes are zero, and the optional fields are set about half the time, so
    // that fields which may be left out or written as null occur in many combinations.
    item.size = rng() % 3 ? rng() : 0;
    if (rng() % 2) item.blob_id = text();
    item.hash.resize(rng() % 40);
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) item.blob_ids.push_back(text());
    // Widened to a signed 64-bit value before the minus; negating the unsigned result itself would
    // wrap to a large positive number.
    item.created_at = -static_cast<std::int64_t>(rng());
    Settings s{.max_items = static_cast<std::uint32_t>(rng()),
               .onboarding = {.resume = rng() % 2 ? std::optional(text()) : std::nullopt,
                              .granted = rng() % 2 ? std::optional(text()) : std::nullopt},
               .paused = rng() % 2 == 0};
    Frame f{Hello{.port = static_cast<std::uint16_t>(rng()), .name = rng() % 2 ? std::optional(text()) : std::nullopt}};
    write(item);  // write() checks json_size against the text
    write(s);
    write(f);
    auto back = zj::from_json<SyncItem>(write(item));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, item);
  }
}

// ---- Reading whole texts -----------------------------------------------------------------------

TEST(JsonRead, ReadsOneValueSurroundedByWhiteSpace) {
  EXPECT_TRUE(zj::from_json<Nothing>("{} \t\r\n"));
  EXPECT_TRUE(zj::from_json<Nothing>(" \n{}"));
  // Columns count bytes from 1 and name the byte at fault. At the end of the input there is no
  // such byte, so the place is that of the last byte read, and an empty text gives column 0.
  EXPECT_EQ(read_error<Nothing>("{} a"), "trailing characters at line 1 column 4");
  EXPECT_EQ(read_error<Nothing>("{}\n\n  x"), "trailing characters at line 3 column 3");
  EXPECT_EQ(read_error<Nothing>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_error<Nothing>(" \n "), "EOF while parsing a value at line 2 column 1");
  // A form feed is not white space in JSON, though isspace would accept it.
  EXPECT_EQ(read_error<Nothing>("{}\f"), "trailing characters at line 1 column 3");
}

TEST(JsonRead, SyntaxErrorsNameTheFaultAndItsPlace) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[.5]", "expected value at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[-1e400]", "number out of range at line 1 column 2"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{\n\"a\":\n  x}", "expected value at line 3 column 3"},
  };
  // Read as zj::Value, which accepts any kind of JSON value, so that no type error can come before
  // the syntax error under test.
  for (const auto& c : cases) EXPECT_EQ(read_error<zj::Value>(c.text), c.message) << c.text;
}

TEST(JsonRead, ReadsStringsAndTheirEscapes) {
  struct Case {
    std::string_view text;
    std::string value;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xf0\x9f\x98\x80 \x7f\"", "\xf0\x9f\x98\x80 \x7f"},
  };
  for (const auto& c : cases) {
    auto r = zj::from_json<std::string>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.value);
  }
}

// Strings are scanned several bytes at a time: every kind of byte that ends a plain run must be
// seen at each place of a run, with neighbours one value away from it (0x21 and 0x23 beside '"',
// 0x5B and 0x5D beside '\\', 0x20 and 0x7F at the edges of plain bytes).
TEST(JsonRead, SeesEveryStopByteAtEachPlaceOfALongRun) {
  const std::string run = "!#[] \x7f~!#[] \x7f~!#[] \x7f~!";
  struct Stop {
    std::string text;   // put into the run
    std::string value;  // what it reads as; empty for an error
    std::string error;  // the message before " at line 1 column N"
  };
  const Stop stops[] = {
      {"\\\"", "\"", ""},
      {"\\\\", "\\", ""},
      {"\\u00e9", "\xc3\xa9", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string(1, '\0'), "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid unicode code point"},
      {"\x80", "", "invalid unicode code point"},
  };
  for (const Stop& stop : stops) {
    for (std::size_t at = 0; at <= run.size(); ++at) {
      // The opening quote is column 1, so the byte at index at of the run is column at + 2. The
      // error cases below count on that and on the fault being the stop's first byte.
      const std::string text = "\"" + run.substr(0, at) + stop.text + run.substr(at) + "\"";
      auto r = zj::from_json<std::string>(text);
      if (stop.error.empty()) {
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        EXPECT_EQ(*r, run.substr(0, at) + stop.value + run.substr(at)) << text;
      } else {
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, stop.error + " at line 1 column " + std::to_string(at + 2)) << text;
      }
    }
  }
  // A run that ends with the input, at each length.
  for (std::size_t n = 0; n <= run.size(); ++n) {
    // There is no closing quote, so the scan must end with the input and not read past it. The
    // last byte is column n + 1, and for n = 0 that is the opening quote itself.
    EXPECT_EQ(read_error<std::string>("\"" + run.substr(0, n)),
              "EOF while parsing a string at line 1 column " + std::to_string(n + 1));
  }
}

TEST(JsonRead, LimitsNestingTo127Levels) {
  // The last depth accepted and the first one refused. The place reported is the bracket that
  // opens level 128.
  EXPECT_TRUE(zj::parse(nested_arrays(127)));
  EXPECT_EQ(read_error<zj::Value>(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  // With far more brackets the answer is the same: reading stops at the limit and does not first
  // descend to the end.
  EXPECT_EQ(read_error<zj::Value>(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  // A list of lists counts its own level.
  using Deep = std::vector<std::vector<int>>;
  EXPECT_TRUE(zj::from_json<Deep>("[[1],[]]"));
}

TEST(JsonRead, SkipsIgnoredValuesOfDirectRecordsAtAnyDepth) {
  // Far beyond the 127 levels allowed in a buffered value. An ignored value of this record type is
  // only passed over, so its depth does not count, and skipping it must not use up the call stack
  // either.
  const std::string deep = nested_arrays(200000);
  std::string text = R"({"x":)" + deep + R"(,"id":"a","size":1,"blob_id":null,"hash":"","head":")" +
                     std::string(64, '0') + R"(","kind":"image"})";
  auto r = zj::from_json<SyncItem>(text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "a");
  // Still checked for syntax.
  EXPECT_EQ(read_error<SyncItem>(R"({"x":[[{"a" 1}]]})"), "expected `:` at line 1 column 13");
  // Skipped numbers are held to the range of a double as well, so an unknown key does not hide a
  // number that could not be read elsewhere.
  EXPECT_EQ(read_error<SyncItem>(R"({"x":[1e999]})"), "number out of range at line 1 column 7");
}

// ---- Records -----------------------------------------------------------------------------------

const std::string kHead = std::string(64, 'a');
// A valid item without its two optional keys. The extra text goes in just before the closing brace
// and must bring its own leading comma. What precedes it is 132 bytes long, so a key added this
// way starts at column 134.
std::string item_text(std::string_view extra = "") {
  return R"({"id":"i","size":2,"blob_id":"b","hash":"AQ","head":")" + kHead + R"(","kind":"file")" +
         std::string(extra) + "}";
}

TEST(JsonRecord, ReadsKeysInAnyOrderAndSettlesMissingOnes) {
  auto r = zj::from_json<SyncItem>(item_text(R"(,"unknown":{"deep":[1,2,{"x":null}]})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->blob_id, "b");
  EXPECT_EQ(r->hash, std::vector<std::uint8_t>{1});
  // 64 digits 'a' make 32 bytes of 0xaa.
  EXPECT_EQ(r->head[0], 0xaa);
  EXPECT_EQ(r->kind, MediaKind::File);
  // The item has neither blob_ids nor created_at. Both may be missing and then read as an empty
  // list and zero.
  EXPECT_TRUE(r->blob_ids.empty());
  EXPECT_EQ(r->created_at, 0);

  auto moved = zj::from_json<SyncItem>(
      R"({"kind":"image","created_at":-5,"blob_ids":["x"],"head":")" + kHead +
      R"(","hash":"","blob_id":null,"size":0,"id":"z"})");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->blob_id, std::nullopt);
  EXPECT_EQ(moved->created_at, -5);
  EXPECT_EQ(moved->blob_ids, std::vector<std::string>{"x"});

  // Leaving blob_id out reads the same as giving null, although the writer puts the null there.
  const std::string without_blob_id = R"({"id":"i","size":2,"hash":"AQ","head":")" + kHead + R"(","kind":"file"})";
  auto absent = zj::from_json<SyncItem>(without_blob_id);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->blob_id, std::nullopt);
}

TEST(JsonRecord, RefusesWhatTheRulesRefuse) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  // A duplicate key and an unknown one are placed at the key, a wrong type at the value, and a
  // missing field at the closing brace. Having a default for a missing key does not make null
  // acceptable, as created_at and blob_ids show. An array is taken as the positional form, so [1]
  // fails on its first element and not for being an array.
  const Case cases[] = {
      {item_text(R"(,"size":3)"), "duplicate field `size` at line 1 column 134"},
      {R"({"id":"i"})", "missing field `size` at line 1 column 10"},
      {item_text(R"(,"created_at":null)"), "invalid type: null, expected i64 at line 1 column 147"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 7"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"i","blob_ids":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"id":"i","blob_ids":["a",]})", "trailing comma at line 1 column 27"},
      {R"("item")", "invalid type: string \"item\", expected an object at line 1 column 1"},
      {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["i",1])", "invalid length 2, expected an array of 7 to 8 elements at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<SyncItem>(c.text), c.message) << c.text;
}

TEST(JsonRecord, ReadsThePositionalForm) {
  // Elements follow the order of declaration. Only created_at, the last field, may be left out, so
  // lengths 7 and 8 are accepted; blob_ids has a default too, but it must be given because kind
  // comes after it.
  const std::string text = R"(["i",2,null,"AQ",")" + kHead + R"(",["x"],"file"])";
  auto r = zj::from_json<SyncItem>(text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "i");
  EXPECT_EQ(r->blob_ids, std::vector<std::string>{"x"});
  EXPECT_EQ(r->created_at, 0);
  const std::string full = R"(["i",2,null,"AQ",")" + kHead + R"(",[],"file",9])";
  EXPECT_EQ(zj::from_json<SyncItem>(full)->created_at, 9);
  // The first element too many is the one reported: column 97 is where the 10 starts.
  EXPECT_EQ(read_error<SyncItem>(R"(["i",2,null,"AQ",")" + kHead + R"(",[],"file",9,10])"),
            "invalid length 9, expected an array of 7 to 8 elements at line 1 column 97");
  EXPECT_EQ(read_error<Moved>(R"(["g"])"), "invalid length 1, expected an array of 3 elements at line 1 column 5");
  // Settings, which has an embedded record, takes no positional form at all.
  EXPECT_EQ(read_error<Settings>("[1]"), "invalid type: sequence, expected an object at line 1 column 2");
}

TEST(JsonRecord, StrictRecordsRefuseUnknownKeys) {
  EXPECT_TRUE(zj::from_json<Moved>(R"({"group":"g","device":"d","at":1})"));
  // Column 14 is the quote of the unknown key. Unlike SyncItem, these records do not pass over
  // keys they do not know, and the message lists the ones they do.
  EXPECT_EQ(read_error<Moved>(R"({"group":"g","x":1})"),
            "unknown field `x`, expected one of `group`, `device`, `at` at line 1 column 14");
  EXPECT_EQ(read_error<Nothing>(R"({"x":1})"), "unknown field `x`, there are no fields at line 1 column 2");
}

TEST(JsonRecord, IntegersAreExactAndWithinTheirWidth) {
  struct Case {
    std::string text;
    std::string_view message;  // empty: reads
  };
  // Each width is tried at its limit and one past it. Numbers are judged by how they are written:
  // 1.0 and 1e2 are floats and no integer field takes them, even though their values are whole,
  // and -0 is refused for u64. The other way round, a whole number is fine for a float field.
  // Values beyond 64 bits appear in the message with their exact digits.
  const Case cases[] = {
      {R"({"port":65535})", ""},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 9"},
      {R"({"max_items":4294967295})", ""},
      {R"({"max_items":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 14"},
      {R"({"seq":18446744073709551615})", ""},
      {R"({"seq":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 8"},
      {R"({"seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"seq":-0})", "invalid value: integer `-0`, expected u64 at line 1 column 8"},
      {R"({"seq":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
      {R"({"seq":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 8"},
      {R"({"seq":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 8"},
      {R"({"seq":true})", "invalid type: boolean `true`, expected u64 at line 1 column 8"},
      {R"({"ts":-9223372036854775808})", ""},
      {R"({"ts":9223372036854775807})", ""},
      {R"({"ts":-9223372036854775809})", "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 7"},
      {R"({"ts":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 7"},
      {R"({"max_age":null})", ""},
      {R"({"max_age":[]})", "invalid type: sequence, expected u32 at line 1 column 12"},
      {R"({"w":120})", ""},
      {R"({"w":-1.5e3})", ""},
      {R"({"w":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = zj::from_json<Numbers>(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      EXPECT_EQ(read_error<Numbers>(c.text), c.message) << c.text;
    }
  }
  // Read through a double, the first value would round up to 18446744073709551616, since a double
  // holds only 53 significant bits.
  auto n = zj::from_json<Numbers>(R"({"seq":18446744073709551615,"ts":-9223372036854775808,"w":120})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->seq, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(n->ts, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(n->w, 120.0);
}

TEST(JsonRecord, ReadsEnumerationWords) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: reads
  };
  // A word may also come as an object with that word as its one key and null as its value. Words
  // are compared with their case. An unknown word is refused for media and channel, but item takes
  // it and reads it as Unknown.
  const Case cases[] = {
      {R"({"media":"file"})", ""},
      {R"({"media":{"file":null}})", ""},
      {R"({"media":"Image"})", "unknown variant `Image`, expected `image` or `file` at line 1 column 10"},
      {R"({"media":{"gif":null}})", "unknown variant `gif`, expected `image` or `file` at line 1 column 11"},
      {R"({"media":{"file":1}})", "invalid type: integer `1`, expected null at line 1 column 18"},
      {R"({"media":{"file":null,"image":null}})", "invalid length 2, expected a map of one key at line 1 column 23"},
      {R"({"media":{}})", "invalid length 0, expected a map of one key at line 1 column 11"},
      {R"({"media":1})", "invalid type: integer `1`, expected an enumeration word at line 1 column 10"},
      {R"({"channel":"alpha"})",
       "unknown variant `alpha`, expected one of `stable`, `beta`, `nightly` at line 1 column 12"},
      {R"({"item":"video"})", ""},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) {
      auto r = zj::from_json<Words>(c.text);
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      EXPECT_EQ(read_error<Words>(c.text), c.message) << c.text;
    }
  }
  auto w = zj::from_json<Words>(R"({"media":{"file":null},"item":"video"})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->media, MediaKind::File);
  EXPECT_EQ(w->item, ItemKind::Unknown);
  // The word "video" is not kept, so writing the record back gives "unknown". The channel was
  // missing from the input and is written with its default.
  EXPECT_EQ(write(*w), R"({"media":"file","item":"unknown","channel":"stable"})");
}

TEST(JsonRecord, ReadsByteStringsDigestsAndBareValues) {
  // The numbers 0, 8, 16 and so on up to 31 * 8 = 248, which still fits into a byte. Each element
  // differs, so one read into the wrong place would be noticed.
  const std::string bare32 = [] {
    std::string s = "[";
    for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(i * 8);
    return s + "]";
  }();
  // "AAE" is three groups of six bits, 0, 0 and 4: 16 bits make the bytes 0 and 1, and the two
  // bits left over are zero.
  auto ok = zj::from_json<Bin>(R"({"data":"AAE","key":"AQIDBA","digest":")" + std::string(62, '0') +
                               R"(0f","bare":)" + bare32 + R"(,"checks":[)" + bare32 + "]}");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok->data, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(ok->key, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ((*ok->digest)[31], 0x0f);
  EXPECT_EQ(ok->bare[31], 248);
  EXPECT_EQ(ok->checks.size(), 1u);
  EXPECT_EQ(zj::from_json<Bin>(R"({"data":"\u0041Q"})")->data, std::vector<std::uint8_t>{1});

  struct Case {
    std::string text;
    std::string message;
  };
  // Cuts at the last comma, which drops the final number and leaves 31.
  const std::string bare31 = bare32.substr(0, bare32.rfind(',')) + "]";
  // "AR" has the same first byte as "AQ" but bits set in its unused remainder, so only one
  // spelling of each byte string is accepted. Five characters leave a single group of six bits,
  // too few for a byte, and '+' belongs to the other base64 alphabet. A digest written with an
  // escape is refused even when it resolves to 64 lowercase digits.
  const Case cases[] = {
      {R"({"data":"AQ=="})", "invalid base64url at line 1 column 9"},
      {R"({"data":"AR"})", "invalid base64url at line 1 column 9"},
      {R"({"data":"AAAAA"})", "invalid base64url at line 1 column 9"},
      {R"({"data":"A+"})", "invalid base64url at line 1 column 9"},
      {R"({"data":[1]})", "invalid type: sequence, expected a base64url (no padding) string at line 1 column 9"},
      {R"({"key":"AQID"})", "invalid length 3, expected 4 bytes at line 1 column 8"},
      {R"({"digest":")" + std::string(63, 'a') + R"("})", "digest is not 64 hex digits at line 1 column 11"},
      {R"({"digest":"A)" + std::string(63, 'a') + R"("})", "digest is not lowercase hex at line 1 column 11"},
      {R"({"digest":"\u0061)" + std::string(63, 'a') + R"("})",
       "invalid type: string \"" + std::string(64, 'a') + "\", expected a borrowed string at line 1 column 11"},
      {R"({"digest":"\u0041)" + std::string(63, 'a') + R"("})",
       "invalid type: string \"A" + std::string(63, 'a') + "\", expected a borrowed string at line 1 column 11"},
      {R"({"bare":)" + bare31 + "}", "invalid length 31, expected an array of length 32 at line 1 column 118"},
      {R"({"bare":)" + bare32.substr(0, bare32.size() - 1) + ",0]}",
       "invalid length 33, expected an array of length 32 at line 1 column 123"},
      {R"({"bare":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 10"},
      {R"({"bare":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 10"},
      {R"({"bare":"AA"})", "invalid type: string \"AA\", expected an array of length 32 at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Bin>(c.text), c.message) << c.text;

  Bin b;
  // These bytes encode to "-_8", so the round trip covers both characters in which base64url
  // differs from plain base64.
  b.data = std::vector<std::uint8_t>{0xfb, 0xff};
  b.digest = Digest{};
  auto back = zj::from_json<Bin>(write(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, b.data);
  EXPECT_EQ(back->digest, b.digest);
}

TEST(JsonRecord, MapsKeepTheLastDuplicate) {
  // The second "a" replaces the first without adding an entry. This holds for the keys of a map
  // only: a repeated key of the record itself is an error, as the last check shows.
  auto g = zj::from_json<Geometry>(R"({"positions":{"a":1,"b":2,"a":3.5},"size":null})");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->positions.at("a"), 3.5);
  EXPECT_EQ(g->positions.size(), 2u);
  EXPECT_EQ(read_error<Geometry>(R"({"positions":{"a":1},"positions":{}})"),
            "duplicate field `positions` at line 1 column 22");
}

TEST(JsonRecord, EmbeddedRecordReadsTheKeysSetAside) {
  // The embedded record's keys may stand before, between or after the outer ones, and an unknown
  // key among them is passed over.
  auto s = zj::from_json<Settings>(R"({"axGrantedIdentity":"g","maxItems":3,"other":[1],"resumeTarget":"r"})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, (Settings{.max_items = 3, .onboarding = {.resume = "r", .granted = "g"}, .paused = false}));
  // With none of its keys present the embedded record is simply its default; they are not reported
  // as missing.
  auto bare = zj::from_json<Settings>(R"({"maxItems":3})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->onboarding, Onboarding{});
  EXPECT_EQ(read_error<Settings>(R"({"maxItems":3,"resumeTarget":"a","resumeTarget":null})"),
            "duplicate field `resumeTarget` at line 1 column 34");
  // The value is read only after it was set aside, yet the error still gives its place in the
  // original text, column 17.
  EXPECT_EQ(read_error<Settings>(R"({"resumeTarget":5,"maxItems":3})"),
            "invalid type: integer `5`, expected a string at line 1 column 17");
  // Keys set aside are held to the nesting limit, as a buffered tree would be.
  EXPECT_TRUE(zj::from_json<Settings>(R"({"maxItems":1,"x":)" + nested_arrays(126) + "}"));
  // The outer object is level 1, so the 127th bracket opens level 128. It stands at column 18 +
  // 127 = 145. SyncItem has no such limit for keys it ignores.
  EXPECT_EQ(read_error<Settings>(R"({"maxItems":1,"x":)" + nested_arrays(127) + "}"),
            "recursion limit exceeded at line 1 column 145");
}

TEST(JsonRecord, RecordFieldMayHoldAnyValue) {
  auto h = zj::from_json<Holder>(R"({"id":"a","extra":{"k":[1,-2,2.5,"s",null,true]}})");
  ASSERT_TRUE(h) << h.error().message;
  // The text comes back byte for byte: integers stay integers, the negative one included, and the
  // order of the list is kept.
  EXPECT_EQ(write(*h), R"({"id":"a","extra":{"k":[1,-2,2.5,"s",null,true]}})");
}

// ---- Tagged variants ---------------------------------------------------------------------------

TEST(JsonTagged, ReadsTheTagAnywhere) {
  struct Case {
    std::string_view text;
    Frame want;
  };
  // Fields may come before the tag that says how to read them, so they have to be held until it is
  // known. A field foreign to the chosen alternative is not checked for its type: "port" may be a
  // string in a ping. In the array form the word comes first and the fields follow by position,
  // with a trailing optional one left out at will.
  const Case cases[] = {
      {R"({"t":"ping"})", Frame{Ping{}}},
      {R"({"x":[{}],"t":"ping","port":"ignored"})", Frame{Ping{}}},
      {R"({"port":5,"name":null,"t":"hello"})", Frame{Hello{.port = 5}}},
      {R"({"t":"hello","port":5,"extra":1,"name":"n"})", Frame{Hello{.port = 5, .name = "n"}}},
      {R"(["hello",6,"m"])", Frame{Hello{.port = 6, .name = "m"}}},
      {R"(["hello",6])", Frame{Hello{.port = 6}}},
      {R"(["ping"])", Frame{Ping{}}},
  };
  for (const auto& c : cases) {
    auto r = zj::from_json<Frame>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // OpenFrame takes a word it does not know, whatever the remaining fields hold, while Frame
  // refuses one.
  auto open = zj::from_json<OpenFrame>(R"({"t":"later","port":"x"})");
  ASSERT_TRUE(open);
  EXPECT_TRUE(std::holds_alternative<zj::Unknown>(open->msg));
  EXPECT_TRUE(std::holds_alternative<zj::Unknown>(zj::from_json<OpenFrame>(R"(["later",[1]])")->msg));
}

TEST(JsonTagged, RefusesMissingDuplicateAndUnknownTags) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A repeated tag is refused even when both words agree. In the array form the word is not
  // counted, so ["hello"] has length 0. A broken value gives the same syntax error before the tag
  // and after it, and the syntax error comes ahead of the complaint that port cannot be a list.
  const Case cases[] = {
      {R"({"port":5})", "missing field `t` at line 1 column 10"},
      {R"({"t":"ping","t":"ping"})", "duplicate field `t` at line 1 column 13"},
      {R"({"t":"pong"})", "unknown variant `pong`, expected `ping` or `hello` at line 1 column 6"},
      {R"({"t":1})", "invalid type: integer `1`, expected a variant word at line 1 column 6"},
      {R"({"t":"hello"})", "missing field `port` at line 1 column 13"},
      {R"({"t":"hello","port":5,"port":6})", "duplicate field `port` at line 1 column 23"},
      {R"({"t":"hello","port":[1})", "expected `,` or `]` at line 1 column 23"},
      {R"({"port":[1},"t":"hello"})", "expected `,` or `]` at line 1 column 11"},
      {R"(["hello"])", "invalid length 0, expected an array of 1 to 2 elements at line 1 column 9"},
      {R"([])", "invalid length 0, expected an array beginning with the variant word at line 1 column 2"},
      {R"("ping")", "invalid type: string \"ping\", expected an object at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Frame>(c.text), c.message) << c.text;
}

TEST(JsonTagged, HoldsEveryValueToTheNestingLimit) {
  // The frame's own object is level 1, so the array nest under an unknown key adds 126 levels.
  EXPECT_TRUE(zj::from_json<Frame>(R"({"t":"ping","x":)" + nested_arrays(126) + "}"));
  EXPECT_EQ(read_error<Frame>(R"({"t":"ping","x":)" + nested_arrays(127) + "}"),
            "recursion limit exceeded at line 1 column 143");
  // The limit also holds for a value met before the tag. The column is smaller only because the
  // key starts earlier: 5 + 127 = 132.
  EXPECT_EQ(read_error<Frame>(R"({"x":)" + nested_arrays(127) + R"(,"t":"ping"})"),
            "recursion limit exceeded at line 1 column 132");
}

// ---- The buffered tree -------------------------------------------------------------------------

TEST(JsonValue, KeepsNumbersExactAndKeysInOrder) {
  // The nine entries cover each kind of number, the limits of both integer kinds, one integer just
  // too large for 64 bits, and a key given twice.
  auto v = zj::parse(R"({"u":18446744073709551615,"i":-9223372036854775808,"f":1.5,"e":1e2,"z":-0,)"
                     R"("big":18446744073709551616,"s":"x","a":[true,null],"u":2})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->find("i")->kind(), zj::Value::Kind::I64);
  EXPECT_EQ(*v->find("i")->as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(v->find("f")->kind(), zj::Value::Kind::F64);
  EXPECT_EQ(v->find("e")->kind(), zj::Value::Kind::F64);
  // Negative zero becomes the unsigned integer 0 and loses its sign. An integer record field of
  // type u64 refuses the same text.
  EXPECT_EQ(v->find("z")->kind(), zj::Value::Kind::U64);
  // One more than the largest u64. It is a power of two, so the float holds it exactly and it can
  // be written back with all its digits.
  EXPECT_EQ(v->find("big")->kind(), zj::Value::Kind::F64);
  EXPECT_EQ(*v->find("u")->as_u64(), 2u);  // the last entry of a key
  // Both entries for "u" stay in the tree and both are written again in their places; only find()
  // prefers the later one.
  EXPECT_EQ(v->as_object()->size(), 9u);
  EXPECT_EQ(write(*v), R"({"u":18446744073709551615,"i":-9223372036854775808,"f":1.5,"e":100.0,"z":0,)"
                       R"("big":18446744073709551616.0,"s":"x","a":[true,null],"u":2})");
  // The first text is not reproduced, since 1e2 becomes 100.0 and -0 becomes 0, but the tree must
  // be. The ".0" matters here: without it 100 would come back as an integer and the two trees
  // would differ.
  auto again = zj::parse(write(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

}  // namespace
