/*
 * Feeds JSON texts to the readers of the peer roster records and of the store's media descriptor,
 * then checks the value read or a fragment of the error message. Texts that must fail sit in
 * tables that pair each one with its expected fragment, and a loop runs them through a single
 * reader. Good texts are mostly checked one by one, because their values matter as well. The tests
 * share no state and can run in any order. Together they pin how strict each record is: which keys
 * may be unknown, which may be absent, and how the array form is counted.
 */
#include "core/peer/wire/roster_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/peer_records.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zj = zorvane::json;
using ::testing::HasSubstr;

// The record reads as an object or as an array in key order, and an unknown key such as `extra` is
// skipped here, whereas the roster body refuses one. The body has to be a JSON string: an object
// in its place is a type error, even though the string itself may hold JSON text.
TEST(RosterRecords, SignedRosterForms) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"body":"{}","sig":""})", nullptr},
      {R"({"body":"x","sig":"AA","extra":[1,2]})", nullptr},
      {R"(["b","AA"])", nullptr},
      {R"({"body":"x","sig":"=="})", "invalid base64url"},
      {R"({"sig":"AA"})", "missing field `body`"},
      {R"({"body":"x"})", "missing field `sig`"},
      {R"({"body":"x","body":"y","sig":""})", "duplicate field `body`"},
      {R"({"body":{},"sig":""})", "invalid type"},
      {R"(["b"])", "invalid length 1, expected struct SignedRoster with 2 elements"},
      {R"(["b","AA","c"])", "invalid length 3, expected struct SignedRoster with 2 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct SignedRoster"},
  };
  for (const auto& c : cases) {
    auto r = zp::SignedRoster::deserialize(c.text);
    // A failure message is built only when its check fails, so error() is not called on a result
    // that holds a value.
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    } else {
      // ASSERT leaves the test at once, which keeps the next line from asking a successful result
      // for its error.
      ASSERT_FALSE(r.has_value()) << c.text;
      // Matching a substring leaves the rest of the message free, such as a position at its end.
      EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.text;
    }
  }
  // The table shows only that an empty signature reads; this checks that it gives zero bytes and
  // not an error.
  auto empty = zp::SignedRoster::deserialize(R"({"body":"{}","sig":""})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->sig.empty());
  // The same length rule under another record: one value where two are needed, with the message
  // naming the record being read.
  auto moved = zj::from_json<zp::MovedNotice>(R"(["b"])");
  ASSERT_FALSE(moved.has_value());
  EXPECT_THAT(moved.error().message, HasSubstr("expected struct MovedNotice with 2 elements"));
}

TEST(RosterRecords, SignedRosterList) {
  // Object and array elements may be mixed in one list. "AQ" is the six-bit values 0 and 16, whose
  // first eight bits are 00000001, hence the single byte 1. The space after the closing bracket is
  // part of the text and must be accepted, unlike the "x" further down.
  auto ok = zp::parse_signed_roster(R"([{"body":"a","sig":"AQ"},["b",""]] )");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<zp::SignedRoster>{{"a", {1}}, {"b", {}}}));
  EXPECT_TRUE(zp::parse_signed_roster("[]").has_value());
  auto trailing = zp::parse_signed_roster("[] x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_THAT(trailing.error().message, HasSubstr("trailing characters"));
  // One bad element fails the whole list; the good element before it is not returned on its own.
  auto bad = zp::parse_signed_roster(R"([{"body":"a","sig":"AQ"},{"body":"b"}])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, HasSubstr("missing field `sig`"));
}

TEST(RosterRecords, RosterBody) {
  // The unknown key `extra` is skipped inside a member, although the roster around it refuses
  // unknown keys.
  const std::string member = R"({"id":"i","cert":"AQ","name":"n","platform":"linux","extra":1})";
  // The version is 2^64 - 1, the largest unsigned 64-bit value, so a reader that went through a
  // signed or floating type would not give it back exactly.
  auto ok = zp::parse_roster(R"({"group":"g","version":18446744073709551615,"host":"h","prev":"","members":[)" +
                             member + "]}");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->version, 18446744073709551615ull);
  EXPECT_EQ(ok->members, (std::vector<zp::Member>{{"i", {1}, "n", "linux"}}));
  // Some texts break more than one rule and so pin which error wins: with `group`, `host` and
  // `prev` all absent `group` is named, and a repeated `group` is reported before the absent keys.
  // A negative version is an "invalid value" but a fraction is an "invalid type". The cert "A"
  // carries only six bits, too few for one byte.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"group":"g","version":1,"host":"h","prev":"","members":[],"note":1})",
       "unknown field `note`, expected one of `group`, `version`, `host`, `prev`, `members`"},
      {R"({"group":"g","version":1,"host":"h","prev":null,"members":[]})", "invalid type: null"},
      {R"({"group":"g","version":-1,"host":"h","prev":"","members":[]})", "invalid value"},
      {R"({"group":"g","version":1.5,"host":"h","prev":"","members":[]})", "invalid type"},
      {R"({"version":1,"members":[]})", "missing field `group`"},
      {R"({"group":"g","version":1,"prev":"","members":[]})", "missing field `host`"},
      {R"({"group":"g","group":"g"})", "duplicate field `group`"},
      {R"(["g",1,"h",""])", "invalid length 4, expected struct Roster with 5 elements"},
      {R"({"group":"g","version":1,"host":"h","prev":"","members":[{"id":"i","cert":"A","name":"n","platform":"p"}]})",
       "invalid base64url"},
      {R"({"group":"g","version":1,"host":"h","prev":"","members":[["i","AQ","n"]]})",
       "expected struct Member with 4 elements"},
      {R"({"group":"g","version":1,"host":"h","prev":"","members":[{"cert":"AQ"}]})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    auto r = zp::parse_roster(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.text;
  }
}

TEST(RosterRecords, MovedBody) {
  // The time is signed, so a value below zero reads.
  auto ok = zp::parse_group_device(R"({"group":"g","device":"d","at":-5})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->at, -5);
  // 2^63 - 1 is the largest signed 64-bit value and still reads, here in the array form.
  EXPECT_TRUE(zp::parse_group_device(R"(["g","d",9223372036854775807])").has_value());
  // One more than the largest value has to be refused rather than wrap round to a negative time.
  auto over = zp::parse_group_device(R"({"group":"g","device":"d","at":9223372036854775808})");
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over.error().message, HasSubstr("invalid value"));
  auto extra = zp::parse_group_device(R"({"group":"g","device":"d","at":1,"x":0})");
  ASSERT_FALSE(extra.has_value());
  EXPECT_THAT(extra.error().message, HasSubstr("unknown field `x`, expected one of `group`, `device`, `at`"));
}

// The media descriptor's reader as a frame's operation content reaches it.
TEST(FrameFieldReaders, MediaDescriptor) {
  // 64 lowercase hex digits, the one form of `hash` that is accepted; the table below varies the
  // length and the case.
  const std::string hash(64, 'a');
  // The raw string ends just after the opening quote of the hash value, so the closing quote comes
  // from the ordinary literal that follows.
  auto only_required = zj::from_json<zs::MediaDesc>(R"({"kind":"image","size":1,"hash":")" + hash + "\"}");
  ASSERT_TRUE(only_required.has_value());
  EXPECT_FALSE(only_required->width.has_value());
  EXPECT_TRUE(only_required->entries.empty());
  // The kind may also be written as an object whose single key is the variant's name, with null as
  // its value.
  auto one_key_kind = zj::from_json<zs::MediaDesc>(R"({"kind":{"file":null},"size":1,"hash":")" + hash + "\"}");
  ASSERT_TRUE(one_key_kind.has_value());
  EXPECT_EQ(one_key_kind->kind, zs::MediaKind::File);
  // The array form: the values in key order, the last five of which may be left off.
  auto three_values = zj::from_json<zs::MediaDesc>(R"(["image",1,")" + hash + "\"]");
  ASSERT_TRUE(three_values.has_value()) << three_values.error().message;
  // Leaving the last five values off the array must equal leaving their keys out of the object.
  EXPECT_EQ(*three_values, *only_required);
  // The sixth value is the height, so 7 landing there proves the order; nulls stand for absent
  // optional values.
  auto eight_values = zj::from_json<zs::MediaDesc>(R"(["file",1,")" + hash + R"(",null,null,7,null,[]])");
  ASSERT_TRUE(eight_values.has_value()) << eight_values.error().message;
  EXPECT_EQ(eight_values->height, 7u);
  // The width 4294967296 is 2^32, one more than 32 bits hold. `entries` may be left out but not be
  // null. A hash written with an escape is refused even though it decodes to the right digits, and
  // column 33 is its opening quote. A ninth array value gives "trailing characters", not the
  // length error that a third value gives in a signed roster.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"kind":"image","size":1,"hash":")" + hash + R"(","width":4294967296})", "invalid value"},
      {R"({"kind":"image","size":1,"hash":")" + hash + R"(","entries":null})", "invalid type: null"},
      {R"({"kind":"image","size":1})", "missing field `hash`"},
      {R"({"kind":"video","size":1,"hash":")" + hash + "\"}", "unknown variant `video`"},
      {R"({"kind":"image","size":1,"hash":")" + std::string(64, 'A') + "\"}", "digest is not lowercase hex"},
      {R"({"kind":"image","size":1,"hash":")" + std::string(66, 'a') + "\"}", "digest is not 64 hex digits"},
      {R"({"kind":"image","size":1,"hash":"\u0061)" + std::string(63, 'a') + "\"}",
       "invalid type: string \"" + hash + "\", expected a borrowed string at line 1 column 33"},
      {"[]", "invalid length 0, expected struct MediaDesc with 8 elements at line 1 column 2"},
      {R"(["image",1])", "invalid length 2, expected struct MediaDesc with 8 elements at line 1 column 11"},
      {R"(["file",1,")" + hash + R"(",null,null,null,null,[],1])", "trailing characters at line 1 column 101"},
      {"5", "invalid type: integer `5`, expected struct MediaDesc"},
      {R"({"kind":"image","size":1,"hash":")" + hash + R"(","thumb":"*"})", "invalid base64url"},
      {R"({"kind":"file","size":1,"hash":")" + hash + R"(","entries":[{"path":"p","size":1,"dir":false}]})",
       "missing field `exec`"},
  };
  for (const auto& c : cases) {
    auto r = zj::from_json<zs::MediaDesc>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.text;
  }
}
