/*
 * Pins the exact JSON text of the sync records, byte for byte, and what their readers accept or
 * refuse. Rejections go through writing, size prediction and reading back, and error messages are
 * compared down to the column. The upload plan and the digest text are tried at the edges of their
 * 32-element length. A second part with its own include does the same for the media descriptor,
 * whose absent members are left out of the text.
 */
#include "core/store/media/cloud_records.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace zorvane::sync {
namespace {

using R = FileSyncRejection;

TEST(FileSyncRejection, WritesTheStoredForm) {
  struct Case {
    FileSyncRejection r;
    std::string_view text;
  };
  const Case cases[] = {
      {{R::Missing{}}, R"({"reason":"missing"})"},
      {{R::Unsupported{}}, R"({"reason":"unsupported"})"},
      {{R::TooMany{}}, R"({"reason":"too_many"})"},
      {{R::Filtered{"png", store::FileSyncFilter::Exclude}}, R"({"reason":"filtered","suffix":"png","mode":"exclude"})"},
      {{R::TooLarge{5, std::nullopt}}, R"({"reason":"too_large","observedBytes":5,"limitBytes":null})"},
      {{R::TooLarge{5, 4}}, R"({"reason":"too_large","observedBytes":5,"limitBytes":4})"},
      {{R::Changing{}}, R"({"reason":"changing"})"},
      {{R::ServerRejected{}}, R"({"reason":"server_rejected"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*c.r.serialize(), c.text);
    // json_size must predict the written length exactly, escapes, nulls and numbers included.
    EXPECT_EQ(json::json_size(c.r), c.text.size());
    EXPECT_EQ(*FileSyncRejection::deserialize(c.text), c.r) << c.text;
  }
  // The object is left without its closing brace because the append only adds members. With first
  // false it has to put a comma before "reason"; the quote inside the suffix checks the escaping.
  std::string open = R"({"state":"fileRejected")";
  ASSERT_TRUE(append_file_sync_rejection(open, false, {R::Filtered{"a\"b", store::FileSyncFilter::Include}}));
  EXPECT_EQ(open + "}", R"({"state":"fileRejected","reason":"filtered","suffix":"a\"b","mode":"include"})");
  std::string empty = "{";
  ASSERT_TRUE(append_file_sync_rejection(empty, true, {R::Missing{}}));
  EXPECT_EQ(empty + "}", R"({"reason":"missing"})");
}

TEST(FileSyncRejection, ReadsAndRefuses) {
  struct Case {
    std::string_view text;
    std::string_view outcome;  // "ok" or the message
  };
  // The accepted rows show that limitBytes may be absent, that the tag may come after the
  // variant's own keys, and that a key foreign to the variant is ignored. In the refused rows a
  // missing field is reported at the closing brace, while a bad value or a repeated key is
  // reported at its opening quote: the second observedBytes starts at column 41.
  const Case cases[] = {
      {R"({"reason":"too_large","observedBytes":5})", "ok"},
      {R"({"mode":"exclude","reason":"filtered","suffix":"png"})", "ok"},
      {R"({"reason":"missing","suffix":"png"})", "ok"},
      {R"({"reason":"filtered","mode":"exclude"})", "missing field `suffix` at line 1 column 38"},
      {R"({"reason":"too_large","observedBytes":5,"observedBytes":5})", "duplicate field `observedBytes` at line 1 column 41"},
      {R"({"reason":"gone"})",
       "unknown variant `gone`, expected one of `missing`, `unsupported`, `too_many`, `filtered`, `too_large`, "
       "`changing`, `server_rejected` at line 1 column 11"},
      {R"({"suffix":"png"})", "missing field `reason` at line 1 column 16"},
      {R"({"reason":"filtered","suffix":"png","mode":"both"})",
       "unknown variant `both`, expected `exclude` or `include` at line 1 column 44"},
  };
  for (const auto& c : cases) {
    auto r = FileSyncRejection::deserialize(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.outcome) << c.text;
  }
  EXPECT_EQ(*FileSyncRejection::deserialize(R"({"reason":"too_large","observedBytes":5})"),
            (FileSyncRejection{R::TooLarge{5, std::nullopt}}));
}

TEST(FilePlan, ReadsChecksAsBare32ByteValues) {
  std::string item = R"({"id":"i","kind":"file","hash":"","device_id":"d","created_at":1,"size":1,"payload":"","preview":""})";
  std::string zeros = format_bytes32_list(std::array<std::uint8_t, 32>{});
  auto plan = FilePlan::from_json(R"({"wire":)" + item + R"(,"checks":[)" + zeros + "]}");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->checks.size(), 1u);
  EXPECT_EQ(plan->wire.kind, proto::ItemKind::File);
  // Builds 31 zeros: 61 characters between the brackets, of which the loop turns every second one
  // into a comma, so 31 digits and 30 commas remain.
  std::string short31 = "[" + std::string(61, '0') + "]";
  for (std::size_t i = 1; i < 61; i += 2) short31[i + 1] = ',';
  auto bad = FilePlan::from_json(R"({"wire":)" + item + R"(,"checks":[)" + short31 + "]}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.substr(0, 45), "invalid length 31, expected an array of lengt");
  // The prefix takes 8 characters and the item 100, so the closing brace, where the absence is
  // noticed, is column 109.
  EXPECT_EQ(FilePlan::from_json(R"({"wire":)" + item + "}").error().message,
            "missing field `checks` at line 1 column 109");
  // A plan also reads from an array, its members by position: the empty object stands for wire,
  // and its first missing member is reported at its own closing brace.
  EXPECT_EQ(FilePlan::from_json(R"([{}])").error().message,
            "missing field `id` at line 1 column 3");
}

TEST(ContentDigestText, WritesAndReadsExactly) {
  std::array<std::uint8_t, 32> zero{}, up{}, top{};
  for (std::size_t i = 0; i < 32; ++i) {
    up[i] = static_cast<std::uint8_t>(i);
    top[i] = 255;
  }
  // Shortest and longest text: 32 one-digit numbers, 31 commas and 2 brackets make 65; with three
  // digits each, 96 + 31 + 2 make 129.
  EXPECT_EQ(format_bytes32_list(zero).size(), 65u);
  EXPECT_EQ(format_bytes32_list(top).size(), 129u);
  EXPECT_EQ(format_bytes32_list(up).substr(0, 12), "[0,1,2,3,4,5");
  EXPECT_EQ(*parse_bytes32_list(format_bytes32_list(up)), up);
  std::string spaced = "[ 0";
  for (int i = 1; i < 32; ++i) spaced += ", " + std::to_string(i);
  EXPECT_EQ(*parse_bytes32_list(spaced + " ]\n"), up);
  std::string text31 = format_bytes32_list(zero);
  text31.erase(1, 2);  // drop the first "0,"
  EXPECT_FALSE(parse_bytes32_list(text31));
  // Removing the bracket and adding two zeros turns 31 values into 33, so both neighbours of 32
  // are refused.
  EXPECT_FALSE(parse_bytes32_list(text31.substr(0, text31.size() - 1) + ",0,0]"));
  std::string with256 = format_bytes32_list(zero);
  with256.replace(1, 1, "256");
  EXPECT_FALSE(parse_bytes32_list(with256));
  EXPECT_FALSE(parse_bytes32_list("{}"));
}

}  // namespace
}  // namespace zorvane::sync

#include "proto/peer_records.hpp"

namespace zorvane::sync {
namespace {

TEST(MediaDesc, LeavesAbsentMembersOutAndReadsStrictly) {
  // The zeroed hash is written as 64 hex zeros, while the unset optionals and the empty entries
  // list leave no key behind.
  store::MediaDesc file{store::MediaKind::File, 7, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}};
  const std::string hash(64, '0');
  EXPECT_EQ(*json::to_json(file), R"({"kind":"file","size":7,"hash":")" + hash + R"("})");
  store::MediaDesc tall = file;
  tall.kind = store::MediaKind::Image;
  tall.height = 9;
  EXPECT_EQ(*json::to_json(tall), R"({"kind":"image","size":7,"hash":")" + hash + R"(","height":9})");
  EXPECT_EQ(json::json_size(tall), json::to_json(tall)->size());

  const std::string head = R"({"kind":"file","size":7,"hash":")" + hash + "\"";
  struct Case {
    std::string text;
    bool reads;
  };
  // Unknown keys are skipped whatever they contain, and null is accepted for an optional member
  // but not for the entries list. A hash of 63 digits is refused, and so is one of 64 with an
  // upper-case letter.
  const Case cases[] = {
      {head + "}", true},
      {head + R"(,"future":{"x":[1]},"digest":null,"width":null})", true},
      {head + R"(,"entries":null})", false},
      {head + R"(,"size":7})", false},
      {R"({"kind":"video","size":7,"hash":")" + hash + R"("})", false},
      {R"({"kind":"file","size":7,"hash":")" + hash.substr(1) + R"("})", false},
      {R"({"kind":"file","size":7,"hash":"A)" + hash.substr(1) + R"("})", false},
      {head + R"(,"thumb":"AQ=="})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::from_json<store::MediaDesc>(c.text).has_value(), c.reads) << c.text;
  EXPECT_TRUE(json::from_json<store::MediaDesc>(head + "}")->entries.empty());
  EXPECT_EQ(*json::from_json<store::WireRich>("{}"), (store::WireRich{std::nullopt, std::nullopt, 0, ""}));
}

}  // namespace
}  // namespace zorvane::sync
