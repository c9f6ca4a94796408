/*
 * Feeds literal JSON texts to the from_json readers of the sync server's records and compares the
 * resulting record, or the exact refusal message with its line and column. Most tests walk a table
 * of cases, and those for refusals go through read_error, which turns either outcome into one
 * string. The last tests check the error categories and positions, then the written form,
 * including that written records read back as equal. Changing a field's name, order or default in
 * json_fields therefore shows up here as a changed text or position.
 */
#include "core/sync/server_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::sync {
namespace {

// Reduces a read to one comparable string. A text that is accepted by mistake yields "read", which
// matches no expected message, so the case fails without touching error() on a success.
template <class T>
std::string read_error(std::string_view text) {
  auto r = T::from_json(text);
  if (r) return "read";
  return r.error().message;
}

// The outcome of reading one text: "ok" or the reader's message.
struct Refusal {
  std::string_view text;
  std::string_view message;
};

// Leaves out "features" so that its default is used, and has neither media key, so the
// MediaServerInfo test can read the same text.
constexpr std::string_view kInfo = R"({"serverVersion":"1.2","protocol":"zv0","allowRegister":true})";

TEST(ServerInfo, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view text;
    ServerInfo want;
  };
  // The nested value under "more" must be skipped whole. The array form may stop after three
  // values because the fourth, features, has a default; the first three have none.
  const Case cases[] = {
      {kInfo, {"1.2", "zv0", true, {}}},
      {R"({"serverVersion":"1","protocol":"p","allowRegister":false,"features":["media-v1","x"],"more":{"a":[1,{}]}})",
       {"1", "p", false, {"media-v1", "x"}}},
      {R"(["1","p",true,["media-v1"]])", {"1", "p", true, {"media-v1"}}},
      {R"(["1","p",true])", {"1", "p", true, {}}},
      {" \t\r\n{\"serverVersion\":\"1\",\"protocol\":\"p\",\"allowRegister\":true}\n \r\t", {"1", "p", true, {}}},
  };
  for (const auto& c : cases) {
    auto r = ServerInfo::from_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_TRUE(ServerInfo::from_json(R"(["1","p",true,["media-v1"]])")->has_feature("media-v1"));
}

TEST(ServerInfo, RefusesWhatItsRulesRefuse) {
  const Refusal cases[] = {
      {R"({"serverVersion":"1","protocol":"p","allowRegister":true,"features":null})",
       "invalid type: null, expected a sequence at line 1 column 69"},
      {R"({"serverVersion":"1","protocol":"p","allowregister":true})", "missing field `allowRegister` at line 1 column 57"},
      {R"(["1","p"])", "invalid length 2, expected struct ServerInfo with 4 elements at line 1 column 9"},
      {R"(["1","p",true,[],5])", "trailing characters at line 1 column 18"},
      {R"({"serverVersion":"1","serverVersion":"1","protocol":"p","allowRegister":true})",
       "duplicate field `serverVersion` at line 1 column 22"},
      {R"("info")", "invalid type: string \"info\", expected struct ServerInfo at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {std::string_view(R"({"serverVersion":"1","protocol":"p","allowRegister":true} x)"),
       "trailing characters at line 1 column 59"},
      {R"({"serverVersion":"1","protocol":"p","allowRegister":true}{})", "trailing characters at line 1 column 58"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ServerInfo>(c.text), c.message) << c.text;
}

TEST(MediaServerInfo, ReadsMediaFieldsBesideTheServerDescription) {
  // The server's members stand between the two media keys, which shows that the flattened
  // ServerInfo is matched by key at the same level and not as one block. The unknown "x" belongs
  // to neither record and is skipped.
  auto r = MediaServerInfo::from_json(
      R"({"max_chunk_bytes":4194304,"serverVersion":"1","x":[1],"protocol":"p","allowRegister":true,)"
      R"("features":["media-v1"],"max_item_media_bytes":null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->max_chunk_bytes, 4194304u);
  EXPECT_EQ(r->max_item_media_bytes, std::nullopt);
  EXPECT_EQ(r->info, (ServerInfo{"1", "p", true, {"media-v1"}}));

  // Both limits may be missing altogether, which reads the same as null.
  auto bare = MediaServerInfo::from_json(kInfo);
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->max_chunk_bytes, std::nullopt);
  EXPECT_TRUE(bare->info.features.empty());
}

TEST(MediaServerInfo, RefusesWhatItsRulesRefuse) {
  // Flattening must not loosen the ServerInfo rules: its required members, its duplicate check and
  // its refusal of null features still hold. An exponent makes a number floating point even when
  // its value is whole, so 1e6 is refused for a u64. The array form, accepted for ServerInfo, is
  // refused here.
  const Refusal cases[] = {
      {R"({"max_chunk_bytes":10,"protocol":"p","allowRegister":true})", "missing field `serverVersion` at line 1 column 58"},
      {R"({"max_chunk_bytes":-1,"serverVersion":"1","protocol":"p","allowRegister":true})",
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"max_chunk_bytes":1.5,"serverVersion":"1","protocol":"p","allowRegister":true})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {R"({"max_chunk_bytes":1e6,"serverVersion":"1","protocol":"p","allowRegister":true})",
       "invalid type: floating point `1e+06`, expected u64 at line 1 column 20"},
      {R"({"max_chunk_bytes":1,"max_chunk_bytes":1,"serverVersion":"1","protocol":"p","allowRegister":true})",
       "duplicate field `max_chunk_bytes` at line 1 column 22"},
      {R"({"serverVersion":"1","protocol":"p","allowRegister":true,"protocol":"q"})",
       "duplicate field `protocol` at line 1 column 58"},
      {R"({"serverVersion":"1","protocol":"p","allowRegister":true,"features":null})",
       "invalid type: null, expected a sequence at line 1 column 69"},
      {R"([null,null,"1","p",true])", "invalid type: sequence, expected struct MediaServerInfo at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<MediaServerInfo>(c.text), c.message) << c.text;
}

TEST(ErrorBody, ReadsCodesAndFallsBackToUnknown) {
  struct Case {
    std::string_view text;
    ApiErrorCode code;
    std::string_view message;
  };
  // Only the exact wire word selects a code, so the enumerator's spelling "NotFound" falls back to
  // Unknown just as an empty or new word does. A word may also come as the single key of an object
  // with a null value, and both record levels accept the array form.
  const Case cases[] = {
      {R"({"error":{"code":"device_paused","message":"paused"}})", ApiErrorCode::DevicePaused, "paused"},
      {R"({"error":{"code":"cloud_space_full","message":""}})", ApiErrorCode::CloudSpaceFull, ""},
      {R"({"error":{"code":"brand_new","message":"m"}})", ApiErrorCode::Unknown, "m"},
      {R"({"error":{"code":"","message":"m"}})", ApiErrorCode::Unknown, "m"},
      {R"({"error":{"code":"unknown","message":"m"}})", ApiErrorCode::Unknown, "m"},
      {R"({"error":{"code":"NotFound","message":"m"}})", ApiErrorCode::Unknown, "m"},
      {R"({"error":{"code":{"not_found":null},"message":"m"}})", ApiErrorCode::NotFound, "m"},
      {R"({"error":["internal","m"]})", ApiErrorCode::Internal, "m"},
      {R"([["quota_exceeded","m"]])", ApiErrorCode::QuotaExceeded, "m"},
  };
  for (const auto& c : cases) {
    auto r = ErrorBody::from_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->error.code, c.code) << c.text;
    EXPECT_EQ(r->error.message, c.message) << c.text;
  }
  // Every known code reads from its own wire word.
  for (std::size_t i = 0; i < 17; ++i) {
    const auto code = static_cast<ApiErrorCode>(i);
    auto r = ErrorBody::from_json(std::string(R"({"error":{"code":")") + std::string(api_error_code_wire(code)) +
                                  R"(","message":"m"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error.code, code);
  }
}

TEST(ErrorBody, RefusesWhatItsRulesRefuse) {
  // The fallback to Unknown covers unfamiliar strings only: a number or null in place of the code
  // is still a type error. For nested records the column is that of the inner one, so a missing
  // message is reported at column 29, the brace that closes the detail object, and not at the
  // outer brace.
  const Refusal cases[] = {
      {R"({"error":{"code":404,"message":"m"}})", "invalid type: integer `404`, expected an enumeration word at line 1 column 18"},
      {R"({"error":{"code":null,"message":"m"}})", "invalid type: null, expected an enumeration word at line 1 column 18"},
      {R"({"error":{"code":"not_found"}})", "missing field `message` at line 1 column 29"},
      {R"({"error":{}})", "missing field `code` at line 1 column 11"},
      {R"({})", "missing field `error` at line 1 column 2"},
      {R"([])", "invalid length 0, expected struct ErrorBody with 1 element at line 1 column 2"},
      {R"({"error":["internal"]})", "invalid length 1, expected struct ErrorDetail with 2 elements at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ErrorBody>(c.text), c.message) << c.text;
}

TEST(ShortErrorBody, ReadsTheCodeAsText) {
  // This word has no ApiErrorCode, so ErrorBody would turn it into Unknown; the short form keeps
  // the text for the caller to compare. It also needs no message, which ErrorBody requires.
  EXPECT_EQ(read_error_code_text(R"({"error":{"code":"cursor_expired"}})"), "cursor_expired");
  EXPECT_EQ(read_error_code_text(R"({"error":{"code":"cursor_expired","message":"x"},"y":1})"), "cursor_expired");
  EXPECT_EQ(read_error_code_text(R"([["cursor_expired"]])"), "cursor_expired");
  EXPECT_EQ(read_error_code_text(R"({"error":{}})"), std::nullopt);
  // Text after the closing brace voids the whole read, even though the code itself was well
  // formed.
  EXPECT_EQ(read_error_code_text(R"({"error":{"code":"a"}} x)"), std::nullopt);
  // Reads the same text that gave nullopt above, this time through Body, to show the reason that
  // read_error_code_text drops.
  EXPECT_EQ(read_error<Body>(R"({"error":{}})"), "missing field `code` at line 1 column 11");
  EXPECT_EQ(read_error<Body>(R"({"error":[]})"), "invalid length 0, expected struct Detail with 1 element at line 1 column 11");
}

TEST(TokenAndSessionAnswers, ReadAndRefuse) {
  auto token = DeviceTokenResponse::from_json(R"({"account_id":"A","token":"t","extra":{"n":[1]}})");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, (DeviceTokenResponse{"A", "t"}));
  auto session = DeviceSessionResponse::from_json(R"({"account_id":"A","token":"t","head_seq":0})");
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(*session, (DeviceSessionResponse{"A", "t", 0}));

  EXPECT_EQ(read_error<DeviceTokenResponse>(R"({"account_id":"A"})"), "missing field `token` at line 1 column 18");
  EXPECT_EQ(read_error<DeviceTokenResponse>(R"({"account_id":"A","token":"t","token":"t"})"),
            "duplicate field `token` at line 1 column 31");
  EXPECT_EQ(read_error<DeviceTokenResponse>(R"(["A"])"),
            "invalid length 1, expected struct DeviceTokenResponse with 2 elements at line 1 column 5");
  // Zero was accepted above and -1 is refused as an invalid value, while 1.5 is an invalid type.
  // Both point at column 42, where the number starts.
  EXPECT_EQ(read_error<DeviceSessionResponse>(R"({"account_id":"A","token":"t","head_seq":-1})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 42");
  EXPECT_EQ(read_error<DeviceSessionResponse>(R"({"account_id":"A","token":"t","head_seq":1.5})"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 42");
  // The record's initial value of 0 for head_seq is not a reading default: leaving the field out
  // is refused in the array form too.
  EXPECT_EQ(read_error<DeviceSessionResponse>(R"(["A","t"])"),
            "invalid length 2, expected struct DeviceSessionResponse with 3 elements at line 1 column 9");
}

TEST(RecoveryJoinResponse, ReadsCanonicalBase64urlOnly) {
  struct Case {
    std::string_view value;
    std::string_view outcome;  // "ok" or the message
    std::vector<std::uint8_t> bytes;
  };
  // "QQ" carries 12 bits, 010000 010000: the first eight make 0x41 and the four left over are
  // zero. "QR" ends in 010001, so its leftover bits are not zero and it is refused, which leaves
  // one accepted spelling per byte string. A lone "Q" holds only six bits, too few for a byte.
  // Padding, spaces and the "+" and "/" of the standard alphabet are refused, while "_-8" gives
  // 0xff 0xef.
  const Case cases[] = {
      {R"("QQ")", "ok", {0x41}},
      {R"("")", "ok", {}},
      {R"("QUJD")", "ok", {0x41, 0x42, 0x43}},
      {R"("_-8")", "ok", {0xff, 0xef}},
      {R"("QR")", "invalid base64url at line 1 column 66", {}},
      {R"("QQ==")", "invalid base64url at line 1 column 66", {}},
      {R"("Q")", "invalid base64url at line 1 column 66", {}},
      {R"("Q Q")", "invalid base64url at line 1 column 66", {}},
      {R"("+/8")", "invalid base64url at line 1 column 66", {}},
      {R"(65)", "invalid type: integer `65`, expected a base64url (no padding) string at line 1 column 66", {}},
      {R"(null)", "invalid type: null, expected a base64url (no padding) string at line 1 column 66", {}},
  };
  for (const auto& c : cases) {
    // The fixed text before the value is 65 characters long, which is why each refusal in the
    // table names column 66. Changing this prefix means changing those messages.
    const std::string text =
        std::string(R"({"account_id":"A","token":"t","head_seq":3,"wrapped_dk_recovery":)") + std::string(c.value) + "}";
    auto r = RecoveryJoinResponse::from_json(text);
    if (c.outcome == "ok") {
      ASSERT_TRUE(r) << text << ": " << r.error().message;
      EXPECT_EQ(r->wrapped_dk_recovery, c.bytes) << text;
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().message, c.outcome) << text;
    }
  }
}

TEST(DeviceList, ReadsEntriesInOrder) {
  // The three entries cover last_seen when absent, null and set, and mix the object and array
  // forms in one list. The value -5 passes because the field is signed and its range is not
  // checked.
  auto r = DeviceListResponse::from_json(
      R"({"devices":[{"id":"a","name":"A","platform":"linux","current":true},)"
      R"({"id":"b","name":"B","platform":"win","last_seen":null,"current":false},)"
      R"(["c","C","mac",-5,false]]})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->devices.size(), 3u);
  EXPECT_EQ(r->devices[0], (DeviceEntry{"a", "A", "linux", std::nullopt, true}));
  EXPECT_EQ(r->devices[1].last_seen, std::nullopt);
  EXPECT_EQ(r->devices[2], (DeviceEntry{"c", "C", "mac", -5, false}));

  // The field current starts as false in the struct but must still be present in the answer, so a
  // missing one is not taken as false.
  EXPECT_EQ(read_error<DeviceListResponse>(R"({"devices":[{"id":"a","name":"A","platform":"p"}]})"),
            "missing field `current` at line 1 column 48");
  EXPECT_EQ(read_error<DeviceListResponse>(R"({"devices":null})"),
            "invalid type: null, expected a sequence at line 1 column 12");
  // The 1 is taken as last_seen, the fourth value; the array then closes at column 27 without the
  // fifth, current.
  EXPECT_EQ(read_error<DeviceListResponse>(R"({"devices":[["a","A","p",1]]})"),
            "invalid length 4, expected struct DeviceEntry with 5 elements at line 1 column 27");
}

TEST(AccountUsage, ReadsOptionalLimitsAsNone) {
  auto r = AccountUsageResponse::from_json(R"({"device_count":2,"used_bytes":10,"devices":[]})");
  ASSERT_TRUE(r) << r.error().message;
  // An absent limit must stay distinct from zero, so the three optional limits read as nullopt.
  EXPECT_EQ(*r, (AccountUsageResponse{2, std::nullopt, 10, std::nullopt, std::nullopt, {}}));
  auto full = AccountUsageResponse::from_json(
      R"({"device_count":2,"max_devices":5,"used_bytes":10,"quota_bytes":100,"retention_days":30,)"
      R"("devices":[{"id":"a","paused":true},["b",false]]})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(*full, (AccountUsageResponse{2, 5, 10, 100, 30, {{"a", true}, {"b", false}}}));
  // Unlike features in ServerInfo, devices has no reading default: an account without devices has
  // to send an empty list.
  EXPECT_EQ(read_error<AccountUsageResponse>(R"({"device_count":2,"used_bytes":10})"),
            "missing field `devices` at line 1 column 34");
  EXPECT_EQ(read_error<AccountUsageResponse>(R"({"device_count":2,"used_bytes":10,"devices":[{"id":"a"}]})"),
            "missing field `paused` at line 1 column 55");
}

TEST(ServerRecords, ErrorsCarryCategoryAndPosition) {
  struct Case {
    std::string_view text;
    json::Error::Category category;
    std::size_t line, column;
  };
  const Case cases[] = {
      {R"({"account_id":"A",)", json::Error::Category::Eof, 1, 18},
      {"{\"account_id\":\"A\",\n \"token\":7}", json::Error::Category::Data, 2, 10},
      {R"({"account_id" "A"})", json::Error::Category::Syntax, 1, 15},
      {R"({"account_id":"A","token":"t"} 1)", json::Error::Category::Syntax, 1, 32},
  };
  for (const auto& c : cases) {
    auto r = DeviceTokenResponse::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().category, c.category) << c.text << ": " << r.error().message;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  EXPECT_EQ(json::category_name(json::Error::Category::Syntax), "Syntax");
  // The message is built from the category and position alone, so the reader's own wording, such
  // as the name of the missing field in the next check, does not appear in it.
  EXPECT_EQ(malformed_json_message(DeviceTokenResponse::from_json("{\"account_id\":\"A\",").error()),
            "malformed JSON (Eof) at line 1 column 18");
  EXPECT_EQ(malformed_json_message(DeviceTokenResponse::from_json("{}").error()),
            "malformed JSON (Data) at line 1 column 2");
}

TEST(ServerRecords, WriteTheFormTheyRead) {
  // The test server writes these; the exact texts keep key order and null for absent optionals.
  MediaServerInfo info{4194304, std::nullopt, {"1", "p", true, {"media-v1"}}};
  // Keys come out in json_fields order, with the flattened members after the record's own two and
  // at the same level. The limit that is not set is written as null instead of being left out.
  EXPECT_EQ(*json::to_json(info),
            R"({"max_chunk_bytes":4194304,"max_item_media_bytes":null,"serverVersion":"1","protocol":"p",)"
            R"("allowRegister":true,"features":["media-v1"]})");
  EXPECT_EQ(*json::to_json(ErrorBody{{ApiErrorCode::CloudSpaceFull, "full"}}),
            R"({"error":{"code":"cloud_space_full","message":"full"}})");
  AccountUsageResponse usage{1, std::nullopt, 0, 9, std::nullopt, {{"d", true}}};
  auto text = *json::to_json(usage);
  EXPECT_EQ(text, R"({"device_count":1,"max_devices":null,"used_bytes":0,"quota_bytes":9,"retention_days":null,)"
                  R"("devices":[{"id":"d","paused":true}]})");
  // Reading the written text back shows that the nulls return as nullopt and do not turn into
  // zeros.
  EXPECT_EQ(*AccountUsageResponse::from_json(text), usage);
  RecoveryJoinResponse join{"A", "t", 4, {1, 2, 3}};
  // Takes the byte field through base64url and back: 1, 2, 3 is written as "AQID". Only the
  // resulting record is compared here, not the text.
  EXPECT_EQ(*RecoveryJoinResponse::from_json(*json::to_json(join)), join);
}

}  // namespace
}  // namespace zorvane::sync
