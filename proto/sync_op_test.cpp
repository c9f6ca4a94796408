/*
 * Checks validate_server_op by taking an operation that passes, breaking one copy of it per table
 * row and comparing the resulting text with the exact message expected. good_op supplies the base,
 * item_for the optional item, and outcome turns both success and failure into a string. A second
 * test covers how operation types are read from and written to JSON.
 */
#include "proto/sync_op.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zorvane::proto {
namespace {

constexpr std::string_view kOp = "01HZZZZZZZZZZZZZZZZZZ00001";
constexpr std::string_view kDevice = "01HZZZZZZZZZZZZZZZZZZ00002";
constexpr std::string_view kItem = "01HZZZZZZZZZZZZZZZZZZ00003";

// The id and device are parameters so that a row can build an item that is sound in itself but
// disagrees with its operation.
SyncItem item_for(std::string_view id, std::string_view device) {
  SyncItem it;
  it.id = std::string(id);
  it.device_id = std::string(device);
  it.kind = ItemKind::Text;
  it.hash.assign(32, 1);
  it.created_at = 1;
  it.payload.assign(64, 0);
  it.preview.assign(41, 0);
  return it;
}

// Carries no item, so with OpType::Unknown the type is the only thing wrong with it.
ServerOpWire good_op(OpType type) {
  ServerOpWire op;
  op.seq = 9;
  op.op_id = std::string(kOp);
  op.device_id = std::string(kDevice);
  op.ts = 5;
  op.type = type;
  op.item_id = std::string(kItem);
  return op;
}

std::string outcome(const ServerOpWire& op) {
  auto r = validate_server_op(op);
  return r ? std::string("ok") : r.error().message();
}

TEST(ValidateOp, ChecksInOrderAndTheFirstFailureWins) {
  struct Case {
    const char* name;
    OpType type;
    // Gets a fresh operation for each row, so no row sees another's changes.
    std::function<void(ServerOpWire&)> change;
    const char* message;
  } cases[] = {
      {"add without item", OpType::Add, [](ServerOpWire&) {}, "ok"},
      {"add with its item", OpType::Add, [](ServerOpWire& o) { o.item = item_for(kItem, kDevice); }, "ok"},
      {"pin", OpType::Pin, [](ServerOpWire&) {}, "ok"},
      {"ts zero", OpType::Unpin, [](ServerOpWire& o) { o.ts = 0; }, "ok"},
      {"bad op id before everything", OpType::Unknown,
       [](ServerOpWire& o) {
         // Three faults at once, counting the Unknown type: only the op_id message may come back.
         o.op_id = "x";
         o.device_id = "y";
       },
       "invalid op_id"},
      {"bad device id", OpType::Add, [](ServerOpWire& o) { o.device_id = std::string(25, '0'); }, "invalid op device_id"},
      {"bad item id", OpType::Add, [](ServerOpWire& o) { o.item_id = "8" + std::string(25, '0'); }, "invalid op item_id"},
      {"negative ts", OpType::Add, [](ServerOpWire& o) { o.ts = -1; }, "invalid op ts"},
      {"unknown type", OpType::Unknown, [](ServerOpWire&) {}, "invalid op type"},
      {"unknown type with item", OpType::Unknown, [](ServerOpWire& o) { o.item = item_for(kItem, kDevice); },
       "invalid op type"},
      {"delete with item", OpType::Delete, [](ServerOpWire& o) { o.item = item_for(kItem, kDevice); },
       "invalid only add may carry item"},
      {"item failing its own check", OpType::Add,
       [](ServerOpWire& o) {
         o.item = item_for(kItem, kDevice);
         // One byte short of the 32 that item_for fills in. The ids still match, so the length
         // alone is at fault.
         o.item->hash.resize(31);
       },
       "invalid length: expected 32, got 31"},
      {"item of another id", OpType::Add, [](ServerOpWire& o) { o.item = item_for(kOp, kDevice); },
       "invalid item.id must equal item_id"},
      {"item of another device", OpType::Add, [](ServerOpWire& o) { o.item = item_for(kItem, kOp); },
       "invalid item.device_id must equal device_id"},
      // Only the item's own check runs for an operation, not its blob check.
      {"item with too many blob ids", OpType::Add,
       [](ServerOpWire& o) {
         o.item = item_for(kItem, kDevice);
         o.item->blob_ids.assign(300, "not an id");
       },
       "ok"},
  };
  for (const auto& c : cases) {
    ServerOpWire op = good_op(c.type);
    c.change(op);
    EXPECT_EQ(outcome(op), c.message) << c.name;
  }
}

TEST(ValidateOp, TypeWordsReadAndWrite) {
  EXPECT_EQ(json::from_json<OpType>(R"("delete")").value(), OpType::Delete);
  // An unrecognised word still parses. It becomes Unknown, which validate_server_op then refuses
  // with "invalid op type".
  EXPECT_EQ(json::from_json<OpType>(R"("archive")").value(), OpType::Unknown);
  EXPECT_EQ(json::to_json(OpType::Unpin).value(), R"("unpin")");
}

}  // namespace
}  // namespace zorvane::proto
