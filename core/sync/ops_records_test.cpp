/*
 * Pins the JSON forms of the operation log exchange and of the items and stored operations it
 * carries. Accepted texts are compared with whole records or with chosen fields, refused ones with
 * the exact message, line and column. Most of the tests are tables run by one loop, with
 * read_error turning a read into a comparable string and page_of wrapping operations into a pull
 * page. Positions follow a pattern: a wrong value is reported where it starts, a missing field or
 * short array at the closing bracket, a duplicate at its second key.
 */
#include "core/sync/ops_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/store/journal/outbox.hpp"

namespace zorvane::sync {
namespace {

// Gives the error text of a refused body. A body that is wrongly accepted gives "read", which
// matches no expected message, so the table loop reports it instead of touching a missing error.
template <class T>
std::string read_error(std::string_view text) {
  auto r = T::from_json(text);
  if (r) return "read";
  return r.error().message;
}

struct Refusal {
  std::string_view text;
  std::string_view message;
};

constexpr std::string_view kOp = R"({"seq":1,"op_id":"o","device_id":"d","ts":5,"type":"pin","item_id":"i"})";

// Puts eight characters before the operations, so column n of the first operation is column n + 8
// of the page. In kOp the value of "type" starts at column 52, hence the 60 in the refusal table
// below.
std::string page_of(std::string_view ops) {
  return std::string(R"({"ops":[)") + std::string(ops) + R"(],"head_seq":9,"has_more":false})";
}

TEST(GetOpsResponseWire, ReadsPagesAndOperations) {
  auto empty = GetOpsResponseWire::from_json(R"({"has_more":false,"ops":[],"head_seq":0})");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, (GetOpsResponseWire{{}, 0, false}));

  // The array form takes its values in the order of json_fields: ops, head_seq, has_more. White
  // space after the body is allowed.
  auto arr = GetOpsResponseWire::from_json("[[],7,true]\n");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*arr, (GetOpsResponseWire{{}, 7, true}));

  struct Case {
    std::string_view op;
    OpType type;
    std::int64_t ts;
    bool has_item;
  };
  // An absent item and a null item both read as no item, in the object form and in the array form.
  // Type words are case-sensitive, so "ADD" is as unknown as "archive", and {"add":null} is
  // accepted as another spelling of "add". The last row puts the item before the other keys and
  // adds the unknown keys "width" and "future", which are skipped. The check after the loop uses
  // that row by its index 7, so new rows belong after it.
  const Case cases[] = {
      {kOp, OpType::Pin, 5, false},
      {R"({"seq":1,"op_id":"o","device_id":"d","ts":5,"type":"pin","item_id":"i","item":null})", OpType::Pin, 5, false},
      {R"([1,"o","d",5,"unpin","i"])", OpType::Unpin, 5, false},
      {R"([1,"o","d",5,"delete","i",null])", OpType::Delete, 5, false},
      {R"({"seq":1,"op_id":"o","device_id":"d","ts":-1,"type":"archive","item_id":"i"})", OpType::Unknown, -1, false},
      {R"({"seq":1,"op_id":"o","device_id":"d","ts":5,"type":{"add":null},"item_id":"i"})", OpType::Add, 5, false},
      {R"({"seq":1,"op_id":"o","device_id":"d","ts":5,"type":"ADD","item_id":"i"})", OpType::Unknown, 5, false},
      {R"({"item":{"id":"i","kind":"image","hash":"AAAA","device_id":"d","created_at":1,"size":2,"payload":"AQ",)"
       R"("preview":"Ag","blob_id":null,"blob_ids":["b1","b2"],"thumb":"Aw","width":3},)"
       R"("seq":1,"op_id":"o","device_id":"d","ts":5,"type":"add","item_id":"i","future":[{}]})",
       OpType::Add, 5, true},
  };
  for (const auto& c : cases) {
    auto r = GetOpsResponseWire::from_json(page_of(c.op));
    ASSERT_TRUE(r) << c.op << ": " << r.error().message;
    ASSERT_EQ(r->ops.size(), 1u);
    const ServerOpWire& op = r->ops[0];
    EXPECT_EQ(op.seq, 1u);
    EXPECT_EQ(op.op_id, "o");
    EXPECT_EQ(op.type, c.type) << c.op;
    EXPECT_EQ(op.ts, c.ts) << c.op;
    EXPECT_EQ(op.item.has_value(), c.has_item) << c.op;
  }
  // The media keys of an item survive the pull.
  auto media = GetOpsResponseWire::from_json(page_of(cases[7].op));
  // Binary fields are base64url without padding: "AAAA" gives three zero bytes and "Aw" the single
  // byte 3.
  const SyncItem& item = *media->ops[0].item;
  EXPECT_EQ(item.kind, proto::ItemKind::Image);
  EXPECT_EQ(item.hash, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(item.blob_ids, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(item.thumb, (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(item.blob_id, std::nullopt);
}

// Owns its text because page_of returns a temporary string; a string_view kept in the table would
// dangle before the loop runs.
struct OwnedRefusal {
  std::string text;
  std::string_view message;
};

TEST(GetOpsResponseWire, RefusesWhatItsRulesRefuse) {
  // The first two operations are complete, so the error must come from the third. Its closing
  // brace is at column 8 + 71 + 1 + 71 + 1 + 63 = 215, which shows that columns count from the
  // start of the whole body, not of the operation.
  const std::string third_without_seq = page_of(std::string(kOp) + "," + std::string(kOp) +
                                                R"(,{"op_id":"o","device_id":"d","ts":5,"type":"pin","item_id":"i"})");
  // Key names are case-sensitive, so "Head_Seq" is skipped as unknown and head_seq is then
  // missing. Unsigned numbers must be written as plain integers: -0, 5.0 and 1e3 are refused
  // although their values would fit, and 18446744073709551616 is one above the largest u64. An
  // array that is too long is reported at its first extra value, as trailing characters. Of the
  // seven values of an operation only the item may be left off, so five are too few. An item
  // itself must be an object.
  const OwnedRefusal cases[] = {
      {R"({"ops":[],"has_more":false})", "missing field `head_seq` at line 1 column 27"},
      {R"({"ops":[],"Head_Seq":1,"has_more":false})", "missing field `head_seq` at line 1 column 40"},
      {R"({"ops":null,"head_seq":0,"has_more":false})", "invalid type: null, expected a sequence at line 1 column 8"},
      {R"({"ops":[],"head_seq":0,"head_seq":0,"has_more":false})", "duplicate field `head_seq` at line 1 column 24"},
      {R"({"ops":[],"head_seq":-0,"has_more":false})", "invalid value: integer `-0`, expected u64 at line 1 column 22"},
      {R"({"ops":[],"head_seq":5.0,"has_more":false})", "invalid type: floating point `5.0`, expected u64 at line 1 column 22"},
      {R"({"ops":[],"head_seq":1e3,"has_more":false})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 22"},
      {R"({"ops":[],"head_seq":18446744073709551616,"has_more":false})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 22"},
      {R"({"ops":[],"head_seq":01,"has_more":false})", "invalid number at line 1 column 23"},
      {R"([[],7])", "invalid length 2, expected struct GetOpsResponseWire with 3 elements at line 1 column 6"},
      {R"([[],7,true,1])", "trailing characters at line 1 column 12"},
      {R"(7)", "invalid type: integer `7`, expected struct GetOpsResponseWire at line 1 column 1"},
      {"{\"ops\":[],\"head_seq\":0,\"has_more\":false}\n{}", "trailing characters at line 2 column 1"},
      {page_of(R"({"seq":1,"op_id":"o","device_id":"d","ts":5,"type":null,"item_id":"i"})"),
       "invalid type: null, expected an enumeration word at line 1 column 60"},
      {page_of(R"({"seq":1,"op_id":"o","device_id":"d","ts":5,"type":{"add":1},"item_id":"i"})"),
       "invalid type: integer `1`, expected null at line 1 column 67"},
      {page_of(R"([1,"o","d",5,"pin"])"), "invalid length 5, expected struct ServerOpWire with 7 elements at line 1 column 27"},
      {page_of(R"({"seq":1,"op_id":"o","device_id":"d","ts":1.5,"type":"pin","item_id":"i"})"),
       "invalid type: floating point `1.5`, expected i64 at line 1 column 51"},
      {third_without_seq, "missing field `seq` at line 1 column 215"},
      {page_of(R"({"seq":1,"op_id":"o","device_id":"d","ts":5,"type":"add","item_id":"i","item":["i"]})"),
       "invalid type: sequence, expected struct MediaSyncItem at line 1 column 87"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<GetOpsResponseWire>(c.text), c.message) << c.text;
}

TEST(PostOpsResponse, ReadsAndRefuses) {
  // Both forms of a record may be mixed within one list.
  auto r = PostOpsResponse::from_json(R"({"results":[{"op_id":"a","seq":3,"dup":false},["b",4,true]],"head_seq":4})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (PostOpsResponse{{{"a", 3, false}, {"b", 4, true}}, 4}));
  // The default of OpResult::dup does not make its key optional: a result without it is refused in
  // either form.
  const Refusal cases[] = {
      {R"({"results":[{"op_id":"a","seq":3}],"head_seq":4})", "missing field `dup` at line 1 column 33"},
      {R"({"head_seq":4})", "missing field `results` at line 1 column 14"},
      {R"([[]])", "invalid length 1, expected struct PostOpsResponse with 2 elements at line 1 column 4"},
      {R"({"results":[["a",3]],"head_seq":4})", "invalid length 2, expected struct OpResult with 3 elements at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<PostOpsResponse>(c.text), c.message) << c.text;
}

TEST(PostOpsRequest, WritesOperationsInOrderAndReadsThemBack) {
  std::vector<OpWire> ops{
      {"o1", "d", 7, OpType::Pin, "i1", std::nullopt},
      {"o2", "d", 8, OpType::Add, "i2", json::Value(json::Value::Object{{"id", "i2"}, {"blob_ids", json::Value::Array{"b"}}})},
  };
  auto body = write_post_ops_request(ops);
  ASSERT_TRUE(body);
  // An operation without an item gets no "item" key at all, rather than a null. The item's own
  // keys keep the order in which they were given.
  EXPECT_EQ(*body, R"({"ops":[{"op_id":"o1","device_id":"d","ts":7,"type":"pin","item_id":"i1"},)"
                   R"({"op_id":"o2","device_id":"d","ts":8,"type":"add","item_id":"i2","item":{"id":"i2","blob_ids":["b"]}}]})");
  // write_post_ops_request builds the outer object by hand, so it is held to the same bytes as the
  // generic writer. A key added to PostOpsRequest must be added there as well.
  EXPECT_EQ(*body, *json::to_json(PostOpsRequest{ops}));
  EXPECT_EQ(*write_post_ops_request({}), R"({"ops":[]})");
  auto back = PostOpsRequest::from_json(*body);
  ASSERT_TRUE(back) << back.error().message;
  // The item is carried as a JSON value, so it returns equal without being read as a SyncItem.
  EXPECT_EQ(back->ops, ops);
}

TEST(SyncItem, WholeTextFormKeepsMediaAndOmitsIt) {
  proto::SyncItem item;
  item.id = "i";
  item.kind = proto::ItemKind::Text;
  item.hash = {1};
  item.device_id = "d";
  item.created_at = -3;
  item.size = 4;
  item.payload = {2};
  item.preview = {3};
  // Without media: exactly the nine item keys, blob_id written as null.
  const std::string plain = *json::to_json(item);
  EXPECT_EQ(plain, R"({"id":"i","kind":"text","hash":"AQ","device_id":"d","created_at":-3,"size":4,"payload":"Ag",)"
                   R"("preview":"Aw","blob_id":null})");
  EXPECT_EQ(*proto::SyncItem::from_json(plain), item);
  item.blob_ids = {"b"};
  item.thumb = std::vector<std::uint8_t>{9};
  const std::string media = *json::to_json(item);
  // The media keys are appended after blob_id: the plain text loses its closing brace and gains
  // the two keys. The byte 9 is written as "CQ".
  EXPECT_EQ(media, plain.substr(0, plain.size() - 1) + R"(,"blob_ids":["b"],"thumb":"CQ"})");
  EXPECT_EQ(*proto::SyncItem::from_json(media + " \n"), item);

  // An empty blob_ids list is omitted on writing, but null is not accepted for it on reading. The
  // duplicate "hash" is reported at once, before the keys that this text also lacks are missed.
  // Errors call the type MediaSyncItem, and the array form is refused even with its values in
  // order.
  const Refusal cases[] = {
      {R"({"id":"i","kind":"video","hash":"","device_id":"d","created_at":1,"size":1,"payload":"","preview":"","blob_ids":null})",
       "invalid type: null, expected a sequence at line 1 column 113"},
      {R"({"id":"i","kind":"text","hash":"","hash":"","device_id":"d"})", "duplicate field `hash` at line 1 column 35"},
      {R"({"id":"i","kind":"text","hash":"","device_id":"d","created_at":1,"size":1,"payload":""})",
       "missing field `preview` at line 1 column 87"},
      {R"({"id":"i","kind":"text","hash":"","device_id":"d","created_at":1,"size":1,"payload":"","preview":"","thumb":"A="})",
       "invalid base64url at line 1 column 109"},
      {R"(["i","text","","d",1,1,"",""])", "invalid type: sequence, expected struct MediaSyncItem at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<proto::SyncItem>(c.text), c.message) << c.text;
  // An unknown kind does not fail the read, so a newer kind cannot block an item. The text also
  // has no blob_id, which is therefore optional on reading.
  auto unknown_kind = proto::SyncItem::from_json(
      R"({"id":"i","kind":"video","hash":"","device_id":"d","created_at":1,"size":1,"payload":"","preview":"","blob_ids":[]})");
  ASSERT_TRUE(unknown_kind) << unknown_kind.error().message;
  EXPECT_EQ(unknown_kind->kind, proto::ItemKind::Unknown);
}

}  // namespace
}  // namespace zorvane::sync

namespace zorvane::sync {
namespace {

TEST(StoredOperationRecords, NameThemselvesInErrors) {
  struct Case {
    std::string text;
    std::string message;  // empty: reads
  };
  // Five values read because the item may be left off; four do not, and the message still counts
  // all six fields.
  const Case cases[] = {
      {R"(["o","d",1,"pin","i"])", ""},
      {R"(["o","d",1,"pin"])", "invalid length 4, expected struct OpWire with 6 elements at line 1 column 17"},
      {R"("op")", "invalid type: string \"op\", expected struct OpWire at line 1 column 1"},
      {R"({"op_id":"o","device_id":"d","ts":1,"type":"archive","item_id":"i"})", ""},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<OpWire>(c.text);
    EXPECT_EQ(r ? std::string() : r.error().message, c.message) << c.text;
  }
  // Depends on the "archive" row staying at index 3.
  EXPECT_EQ(json::from_json<OpWire>(cases[3].text)->type, OpType::Unknown);
  // The name in the message is the record's own JSON name, AddSnapshot, not the C++ type name.
  EXPECT_EQ(json::from_json<store::TextItemForSync>(R"(["t",null,null,1])").error().message,
            "invalid length 4, expected struct AddSnapshot with 5 elements at line 1 column 17");
}

}  // namespace
}  // namespace zorvane::sync
