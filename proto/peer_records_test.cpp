#include "proto/peer_records.hpp"

#include <gtest/gtest.h>

namespace zorvane::store {
namespace {

namespace zj = zorvane::json;

const std::string kDev(64, 'a');

PeerOp sample_op() {
  PeerOp op;
  op.origin = kDev;
  op.epoch = 18'446'744'073'709'551'615u;
  op.seq = 3;
  op.op_id = "01J00000000000000000000001";
  op.kind = PeerOpKind::Unpin;
  op.item_id = "01J00000000000000000000002";
  op.ts = -1;
  return op;
}

TEST(PeerRecords, OpWithoutContentOrRich) {
  const PeerOp op = sample_op();
  const std::string text = zj::to_json(op).value();
  EXPECT_EQ(text, "{\"origin\":\"" + kDev +
                      "\",\"epoch\":18446744073709551615,\"seq\":3,\"op_id\":\"01J00000000000000000000001\","
                      "\"kind\":\"Unpin\",\"item_id\":\"01J00000000000000000000002\",\"ts\":-1,\"ids\":[],"
                      "\"content\":null,\"forked\":false}");
  EXPECT_EQ(zj::from_json<PeerOp>(text).value(), op);
  EXPECT_EQ(serialize_counted(op), text.size());
}

TEST(PeerRecords, AddContentKeys) {
  AddContent c{"hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(zj::to_json(c).value(), "{\"text\":\"hi\",\"source_app\":null,\"source_title\":null}");
  c.source_app_name = "Editor";
  c.media = MediaDesc{MediaKind::File, 5, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      {MediaFileEntry{"a/b", 5, false, false}}};
  const std::string text = zj::to_json(c).value();
  EXPECT_EQ(text,
            "{\"text\":\"hi\",\"source_app\":null,\"source_app_name\":\"Editor\",\"source_title\":null,"
            "\"media\":{\"kind\":\"file\",\"size\":5,\"hash\":\"" +
                std::string(64, '0') + "\",\"entries\":[{\"path\":\"a/b\",\"size\":5,\"dir\":false,\"exec\":false}]}}");
  EXPECT_EQ(zj::from_json<AddContent>(text).value(), c);
}

TEST(PeerRecords, StreamStateForms) {
  StreamState s{kDev, 1, 9, {}, true, std::nullopt, {}};
  EXPECT_EQ(zj::to_json(s).value(), "{\"origin\":\"" + kDev + "\",\"epoch\":1,\"recv\":9,\"digest\":\"" +
                                        std::string(64, '0') + "\",\"forked\":true,\"op_ids\":null,\"gaps\":[]}");
  s.op_ids = std::vector<std::string>{};
  s.gaps = {{3, 5}, {9, 9}};
  const std::string text = zj::to_json(s).value();
  EXPECT_NE(text.find("\"op_ids\":[],\"gaps\":[[3,5],[9,9]]"), std::string::npos);
  EXPECT_EQ(zj::from_json<StreamState>(text).value(), s);
  ReconcileMsg msg{{s}};
  EXPECT_EQ(zj::from_json<ReconcileMsg>(zj::to_json(msg).value()).value(), msg);
}

TEST(PeerRecords, WireRichDefaults) {
  auto r = zj::from_json<WireRich>("{\"html\":\"<b>x</b>\"}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (WireRich{"<b>x</b>", std::nullopt, 0, ""}));
  EXPECT_EQ(zj::to_json(WireRich{std::nullopt, "e1xydGY=", 4, "op"}).value(), "{\"rtf\":\"e1xydGY=\",\"ts\":4,\"op\":\"op\"}");
}

// The reader's refusals, by record.
TEST(PeerRecords, ReaderRefusals) {
  const std::string base = "{\"origin\":\"" + kDev + "\",\"epoch\":1,\"seq\":1,\"op_id\":\"o\",\"item_id\":\"i\",\"ts\":0,";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string message_part;
  };
  const std::vector<Case> op_cases = {
      {"lower-case kind", base + "\"kind\":\"add\",\"ids\":[],\"forked\":false}", false, "unknown variant"},
      {"one-key kind", base + "\"kind\":{\"Format\":null},\"ids\":[],\"forked\":false}", true, ""},
      {"no ids", base + "\"kind\":\"Pin\",\"forked\":false}", false, "missing field `ids`"},
      {"null ids", base + "\"kind\":\"Pin\",\"ids\":null,\"forked\":false}", false, "invalid type"},
      {"forked 1", base + "\"kind\":\"Pin\",\"ids\":[],\"forked\":1}", false, "invalid type"},
      {"extra key", base + "\"kind\":\"Pin\",\"ids\":[],\"forked\":false,\"extra\":[1,{}]}", true, ""},
      {"repeated key", base + "\"kind\":\"Pin\",\"ids\":[],\"forked\":false,\"seq\":2}", false, "duplicate field `seq`"},
      {"negative epoch", "{\"origin\":\"x\",\"epoch\":-1}", false, "invalid value"},
  };
  for (const auto& tc : op_cases) {
    auto r = zj::from_json<PeerOp>(tc.text);
    EXPECT_EQ(r.has_value(), tc.ok) << tc.name;
    if (!r) {
      EXPECT_NE(r.error().message.find(tc.message_part), std::string::npos) << tc.name << ": " << r.error().message;
    }
  }
  const std::string state = "{\"origin\":\"o\",\"epoch\":1,\"recv\":0,\"forked\":false,\"op_ids\":null,";
  const std::vector<Case> state_cases = {
      {"digest 63", state + "\"digest\":\"" + std::string(63, 'a') + "\",\"gaps\":[]}", false,
       "digest is not 64 hex digits"},
      {"digest 65", state + "\"digest\":\"" + std::string(65, 'a') + "\",\"gaps\":[]}", false,
       "digest is not 64 hex digits"},
      {"upper-case digest", state + "\"digest\":\"A" + std::string(63, 'a') + "\",\"gaps\":[]}", false,
       "digest is not lowercase hex"},
      {"escaped digest", state + "\"digest\":\"\\u0061" + std::string(63, 'a') + "\",\"gaps\":[]}", false, ""},
      {"gap of one", state + "\"digest\":\"" + std::string(64, 'a') + "\",\"gaps\":[[1]]}", false,
       "a tuple of size 2"},
      {"gap of three", state + "\"digest\":\"" + std::string(64, 'a') + "\",\"gaps\":[[1,2,3]]}", false,
       "fewer elements in array"},
      {"reversed gap kept", state + "\"digest\":\"" + std::string(64, 'a') + "\",\"gaps\":[[5,2]]}", true, ""},
  };
  for (const auto& tc : state_cases) {
    auto r = zj::from_json<StreamState>(tc.text);
    EXPECT_EQ(r.has_value(), tc.ok) << tc.name;
    if (!r) {
      EXPECT_NE(r.error().message.find(tc.message_part), std::string::npos) << tc.name << ": " << r.error().message;
    }
  }
}

TEST(PeerRecords, CountedSizeMatchesTheWriter) {
  PeerOp op = sample_op();
  op.kind = PeerOpKind::Add;
  op.ids = {"a\"b", "\x01"};
  op.content = AddContent{"caf\xc3\xa9 \n\t\x1f end", "app", "App", "title \xe6\x97\xa5", std::nullopt};
  op.rich = WireRich{"<p>\xe2\x80\xa8</p>", "e1xydGY=", -9, "op"};
  EXPECT_EQ(serialize_counted(op), zj::to_json(op).value().size());
  op.content->media = MediaDesc{MediaKind::Image, 12, {}, std::vector<std::uint8_t>{1, 2, 3}, 4, 5,
                                std::vector<std::uint8_t>(100, 7), {}};
  EXPECT_EQ(serialize_counted(op), zj::to_json(op).value().size());
  OpBatch batch{{op, sample_op()}, true};
  EXPECT_EQ(zj::from_json<OpBatch>(zj::to_json(batch).value()).value(), batch);
}

}  // namespace
}  // namespace zorvane::store
