#include "core/store/journal/outbox.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include "proto/op_wire.hpp"

namespace zorvane::store {
namespace {

TEST(OpWireRecord, BodyKeysAndUnknownType) {
  OpWire op{"OP", "DEV", 5, OpType::Pin, "ITEM", std::nullopt};
  EXPECT_EQ(write_op_wire(op).value(),
            "{\"op_id\":\"OP\",\"device_id\":\"DEV\",\"ts\":5,\"type\":\"pin\",\"item_id\":\"ITEM\"}");
  auto back = parse_op_wire("{\"op_id\":\"OP\",\"device_id\":\"D\",\"ts\":5,\"type\":\"archive\",\"item_id\":\"I\"}");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->type, OpType::Unknown);
  EXPECT_NE(write_op_wire(*back).value().find("\"type\":\"unknown\""), std::string::npos);
  // An item travels through a rewrite whole, media keys included.
  const std::string with_item =
      "{\"op_id\":\"OP\",\"device_id\":\"D\",\"ts\":5,\"type\":\"add\",\"item_id\":\"I\",\"item\":{\"id\":\"I\","
      "\"blob_ids\":[\"B\"],\"thumb\":\"AA\"}}";
  EXPECT_EQ(write_op_wire(parse_op_wire(with_item).value()).value(), with_item);
  EXPECT_FALSE(parse_op_wire("{\"op_id\":\"OP\"}").has_value());
  EXPECT_EQ(encode_item_summary(TextItemForSync{"t", std::nullopt, "w", 9, "p"}).value(),
            "{\"text\":\"t\",\"source_app\":null,\"source_title\":\"w\",\"created_at\":9,\"preview\":\"p\"}");
}

}  // namespace
}  // namespace zorvane::store
