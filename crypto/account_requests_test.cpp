/*
 * Pins the error texts, the order of the checks and the exact JSON of the account and pairing
 * requests. Bodies are mostly built through their create or from_code functions and compared as
 * text, so a renamed key or a moved field shows up as a failure. Where one input holds two faults,
 * the expected message tells which check runs first. Locators and recovery keys are compared with
 * what the crypto functions return, so the tests cover where these values go and not how they are
 * derived.
 */
#include "crypto/account_requests.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "crypto/test_support.hpp"

namespace zorvane::crypto {
namespace {

using testing::filled_key;
using testing::test_id;

std::string outcome(const tl::expected<void, ProtoError>& r) {
  return r ? std::string("ok") : r.error().message();
}

// n counts copies of s, not bytes: the two-byte "\xC3\xA9" taken 128 times is 256 bytes but 128
// characters, and the name limit is measured in characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DeviceChecks, NamesAndPlatforms) {
  // The C2 cases walk the edge of the C1 controls: C2 80 and C2 9F encode U+0080 and U+009F and
  // are refused, while C2 A0 is U+00A0, the first character after them, and passes. A byte FF
  // cannot occur in UTF-8, so it is refused too.
  struct Case {
    std::string name;
    const char* message;
  } names[] = {
      {repeat("a", 128), "ok"},
      {repeat("a", 129), "invalid device name"},
      {repeat("\xC3\xA9", 128), "ok"},  // counted in characters, not bytes
      {"", "invalid device name"},
      {"a\tb", "invalid device name"},
      {"a\nb", "invalid device name"},
      {"a\x7F", "invalid device name"},
      {"a\xC2\x80", "invalid device name"},
      {"a\xC2\x9F", "invalid device name"},
      {"a\xC2\xA0", "ok"},
      {"a\xFF", "invalid device name"},
  };
  for (const auto& c : names) EXPECT_EQ(outcome(check_device_name(c.name)), c.message) << c.name;

  EXPECT_EQ(outcome(check_device_platform(repeat("x", 32))), "ok");
  EXPECT_EQ(outcome(check_device_platform(repeat("x", 33))), "invalid device platform");
  EXPECT_EQ(outcome(check_device_platform("")), "invalid device platform");
  EXPECT_EQ(outcome(check_device_platform("lin\tux")), "invalid device platform");

  DeviceRecord d{test_id(1), "laptop", "lin\tux"};
  EXPECT_EQ(outcome(check_device_info(d)), "ok");  // the platform's characters are not tested here
  d.platform = "";
  EXPECT_EQ(outcome(check_device_info(d)), "invalid device platform");
  // The platform is still empty at this point, so the id's message shows that the id is checked
  // before the platform.
  d.id = "x";
  EXPECT_EQ(outcome(check_device_info(d)), "invalid device id");
}

TEST(AccountRequests, BuildAndCheck) {
  const Key32 cred = filled_key(1);
  EXPECT_EQ(DeviceTokenRequest::create(test_id(1), std::vector<std::uint8_t>(31)).error().message(),
            "invalid length: expected 32, got 31");
  EXPECT_EQ(DeviceTokenRequest::create("bad", cred.span()).error().message(), "invalid device id");
  EXPECT_EQ(CreateAccountRequest::create({test_id(1), "", "linux"}, cred.span()).error().message(),
            "invalid device name");
  EXPECT_EQ(CreateAccountRequest::create({test_id(1), "n", "linux"}, std::vector<std::uint8_t>(33))
                .error()
                .message(),
            "invalid length: expected 32, got 33");

  RecoverySecret secret;
  // Both the empty platform and the 3-byte credential are wrong here; the platform's message shows
  // that the device is checked before the credential's length.
  EXPECT_EQ(RecoveryJoinRequest::from_code(secret, {test_id(1), "n", ""}, std::vector<std::uint8_t>(3))
                .error()
                .message(),
            "invalid device platform");
  auto join = RecoveryJoinRequest::from_code(secret, {test_id(1), "n", "p"}, cred.span());
  ASSERT_TRUE(join);
  EXPECT_EQ(join->locator, derive_recovery_locator(secret));
  EXPECT_EQ(join->recovery_auth, derive_recovery_keys(secret).recovery_auth);
}

TEST(AccountRequests, ByteExactJson) {
  const Key32 cred = filled_key(0);
  const std::string cred64 = base::base64url_encode(cred.span());
  // 32 bytes are 256 bits, which at 6 bits a character and without padding take 43 characters.
  ASSERT_EQ(cred64.size(), 43u);
  const DeviceRecord dev{test_id(1), "Ann's \"pc\"", "linux"};
  const std::string dev_json =
      R"({"id":")" + test_id(1) + R"(","name":"Ann's \"pc\"","platform":"linux"})";

  EXPECT_EQ(json::to_json(DeviceTokenRequest::create(test_id(2), cred.span()).value()).value(),
            R"({"device_id":")" + test_id(2) + R"(","device_credential":")" + cred64 + R"("})");
  EXPECT_EQ(json::to_json(CreateAccountRequest::create(dev, cred.span()).value()).value(),
            R"({"device":)" + dev_json + R"(,"device_credential":")" + cred64 + R"("})");

  auto rec = create_recovery(filled_key(9)).value();
  const RecoverySetRequest set = RecoverySetRequest::create(rec);
  const std::string set_json = json::to_json(set).value();
  EXPECT_EQ(set_json, R"({"locator":")" + base::base64url_encode(derive_recovery_locator(rec.secret).span()) +
                          R"(","recovery_auth":")" + base::base64url_encode(rec.recovery_auth.span()) +
                          R"(","wrapped_dk_recovery":")" +
                          base::base64url_encode(rec.wrapped_dk_recovery.bytes()) + R"("})");
  // 73 bytes are 24 groups of three, giving 96 characters, and one byte left over, giving 2 more:
  // 98 without padding.
  EXPECT_EQ(base::base64url_encode(rec.wrapped_dk_recovery.bytes()).size(), 98u);

  const auto join = RecoveryJoinRequest::from_code(rec.secret, dev, cred.span()).value();
  const std::string join_json = json::to_json(join).value();
  EXPECT_EQ(join_json.substr(0, 12), R"({"locator":")");
  EXPECT_NE(join_json.find(R"(","device":)" + dev_json + R"(,"device_credential":")" + cred64 + R"("})"),
            std::string::npos);

  // direction has no default value, so it has to be set before the request is written.
  CreatePairSessionRequest pair;
  // FB FB FB splits into the 6-bit values 62, 63, 47 and 59, written "-_v7", so the id exercises
  // both characters in which base64url differs from plain base64. The sixteenth byte stands alone
  // and ends the text as "-w".
  pair.session_id.fill(0xFB);
  pair.direction = ShowMode::ExistingShows;
  EXPECT_EQ(json::to_json(pair).value(),
            R"({"session_id":"-_v7-_v7-_v7-_v7-_v7-w","direction":"existing_shows"})");
  pair.direction = ShowMode::NewShows;
  EXPECT_NE(json::to_json(pair).value().find(R"("direction":"new_shows")"), std::string::npos);

  EXPECT_EQ(json::to_json(PairClaimRequest{{1, 2, 3}}).value(), R"({"claim":"AQID"})");
  EXPECT_EQ(secret_request_body(join).value(), join_json);
}

TEST(ReceivedChecks, PairingMessagesAndRecoveryAnswer) {
  using Msg = std::optional<std::vector<std::uint8_t>>;
  const Msg none;
  EXPECT_EQ(outcome(check_pairing_message(none, none, none, none)), "ok");
  EXPECT_EQ(outcome(check_pairing_message(none, none, Msg(std::vector<std::uint8_t>(4096, 0)), none)), "ok");
  EXPECT_EQ(outcome(check_pairing_message(none, none, Msg(std::vector<std::uint8_t>(4097, 0)), none)),
            "too large: pairing message");
  EXPECT_EQ(outcome(check_pairing_message(Msg(std::vector<std::uint8_t>(40, 0)), none, none, none)),
            "invalid envelope: too short");
  EXPECT_EQ(outcome(check_pairing_message(none, none, none, Msg(std::vector<std::uint8_t>(41, 3)))),
            "unsupported envelope version 3");

  std::vector<std::uint8_t> wrapped(74, 0);
  EXPECT_EQ(outcome(check_recovery_join_response(test_id(1), wrapped)),
            "invalid length: expected 73, got 74");
  // The length is still 74, yet the version is now reported: it is judged before the exact length
  // of 73. The 40-byte case below likewise gets the envelope's own minimum error and not the
  // length mismatch.
  wrapped[0] = 1;
  EXPECT_EQ(outcome(check_recovery_join_response(test_id(1), wrapped)), "unsupported envelope version 1");
  EXPECT_EQ(outcome(check_recovery_join_response(test_id(1), std::vector<std::uint8_t>(40, 0))),
            "invalid envelope: too short");
  EXPECT_EQ(outcome(check_recovery_join_response("x", std::vector<std::uint8_t>(73, 0))),
            "invalid account id");
  EXPECT_EQ(outcome(check_recovery_join_response(test_id(1), std::vector<std::uint8_t>(73, 0))), "ok");
}

}  // namespace
}  // namespace zorvane::crypto
