/*
 * Pins the exact JSON texts that the stream messages and the pairing records read and write. The
 * reading tests are tables whose rows pair an input with its expected outcome, and a loop runs
 * them and prints the input of a failing row. Error wording, line and column are compared whole,
 * so a change to the JSON layer's messages shows up here as well.
 */
#include "core/sync/stream_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "core/sync/pair_records.hpp"

namespace zorvane::sync {
namespace {

// Flattens success and failure into one string, so a single table column can hold both. What is
// neither an error, Head nor Pong must be Unknown.
std::string outcome(std::string_view text) {
  auto r = ServerMsg::from_json(text);
  if (!r) return r.error().message;
  if (auto* h = std::get_if<ServerMsg::Head>(&r->msg)) return "head " + std::to_string(h->seq);
  if (std::holds_alternative<ServerMsg::Pong>(r->msg)) return "pong";
  return "unknown";
}

TEST(ServerMsg, ReadsEveryFormItsRulesAllow) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // Objects take keys in either order and ignore extra ones; arrays put the tag first. Head's
  // array needs exactly one element after the tag, while Pong's ignores the rest. Columns count
  // from 1: the second `seq` is reported at 21, its opening quote, and a missing `seq` at 12, the
  // closing brace.
  const Case cases[] = {
      {R"({"t":"head","seq":42})", "head 42"},
      {R"({"seq":42,"t":"head","x":1})", "head 42"},
      {R"(["head",7])", "head 7"},
      {R"({"t":"pong"})", "pong"},
      {R"({"t":"pong","at":5})", "pong"},
      {R"(["pong",1,[2]])", "pong"},
      {R"({"t":"bye"})", "unknown"},
      {R"({"t":"PONG"})", "unknown"},
      {R"(["later",{"a":1}])", "unknown"},
      {" {\"t\":\"head\",\"seq\":0}\r\n", "head 0"},
      {R"({"t":"head"})", "missing field `seq` at line 1 column 12"},
      {R"({"t":"head","seq":1,"seq":1})", "duplicate field `seq` at line 1 column 21"},
      {R"({"t":"head","seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"seq":1})", "missing field `t` at line 1 column 9"},
      {R"({"t":"pong","t":"pong"})", "duplicate field `t` at line 1 column 13"},
      {R"({"t":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 6"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"(42)", "invalid type: integer `42`, expected internally tagged enum ServerMsg at line 1 column 1"},
      {R"("42")", "invalid type: string \"42\", expected internally tagged enum ServerMsg at line 1 column 1"},
      {R"(["head"])", "invalid length 0, expected struct variant ServerMsg::Head with 1 element at line 1 column 8"},
      {R"(["head",1,2])", "invalid length 2, expected struct variant ServerMsg::Head with 1 element at line 1 column 11"},
      {R"([])", "missing field `t` at line 1 column 2"},
      {R"({"t":"pong"} {})", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(StreamMessages, WriteExactTexts) {
  EXPECT_EQ(client_ping_text(), R"({"t":"ping"})");
  EXPECT_EQ(client_ping_text().size(), 12u);
  EXPECT_EQ(*json::to_json(ClientMsg{json::Unknown{}}), R"({"t":"unknown"})");
  EXPECT_EQ(*json::to_json(ServerMsg{ServerMsg::Head{5}}), R"({"t":"head","seq":5})");
  EXPECT_EQ(*json::to_json(ServerMsg{ServerMsg::Pong{}}), R"({"t":"pong"})");
}

// Bytes are written as base64url without padding: 0xff gives "_w", where plain base64 would give
// "/w==". Empty bytes are written as an empty string, not left out.
TEST(PairRecords, BodiesAreOneKeyObjects) {
  EXPECT_EQ(*json::to_json(PairClaimBody{{1, 2, 3}}), R"({"claim":"AQID"})");
  EXPECT_EQ(*json::to_json(PairAnswerBody{{0xff}}), R"({"answer":"_w"})");
  EXPECT_EQ(*json::to_json(PairRevealBody{{}}), R"({"reveal":""})");
  EXPECT_EQ(*json::to_json(PairDeliveryBody{{1, 2}}), R"({"delivery":"AQI"})");
  EXPECT_EQ(*json::to_json(DeviceInfo{"Desk", "linux", {7}}),
            R"({"name":"Desk","platform":"linux","credential_digest":"Bw"})");
}

TEST(PairRecords, SessionStateReadsOptionalMessages) {
  struct Case {
    std::string_view text;
    std::string_view outcome;  // "ok" or the message
    // Compared in the "ok" rows alone; error rows leave it empty.
    PairSessionResponse want;
  };
  // An absent key, a null and a short array all read as no value. Padding is refused, and so is a
  // fifth array element, reported at column 22 where it starts.
  const Case cases[] = {
      {"{}", "ok", {}},
      {R"({"claim":null})", "ok", {}},
      {R"({"claim":"AQ","delivery":"Ag","x":[1]})", "ok", {std::vector<std::uint8_t>{1}, {}, {}, std::vector<std::uint8_t>{2}}},
      {R"(["AQ",null])", "ok", {std::vector<std::uint8_t>{1}, {}, {}, {}}},
      {R"({"claim":"AQ","claim":"AQ"})", "duplicate field `claim` at line 1 column 15", {}},
      {R"({"reveal":"AQ=="})", "invalid base64url at line 1 column 11", {}},
      {R"(["AQ",null,null,null,null])", "trailing characters at line 1 column 22", {}},
  };
  for (const auto& c : cases) {
    auto r = PairSessionResponse::from_json(c.text);
    if (c.outcome == "ok") {
      // The ASSERT leaves the test on failure, so `*r` below is not reached without a value, and
      // `r.error()` is evaluated just when the check has failed.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.outcome) << c.text;
    }
  }
}

}  // namespace
}  // namespace zorvane::sync
