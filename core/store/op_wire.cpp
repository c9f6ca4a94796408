#include "core/store/op_wire.hpp"

namespace zorvane::store {

namespace zj = zorvane::json;

namespace {

// Bodies and payloads are small: start with room for 128 bytes.
template <class T>
tl::expected<std::string, std::string> write_small(const T& v) {
  std::string out;
  out.reserve(128);
  auto r = zj::write_json(out, v);
  if (!r) return tl::unexpected(std::move(r.error().message));
  return out;
}

}  // namespace

tl::expected<std::string, std::string> write_op_wire(const OpWire& op) { return write_small(op); }

tl::expected<OpWire, std::string> parse_op_wire(std::string_view body) {
  auto op = zj::from_json<OpWire>(body);
  if (!op) return tl::unexpected(std::move(op.error().message));
  return std::move(*op);
}

tl::expected<std::string, std::string> encode_item_summary(const TextItemForSync& item) { return write_small(item); }

tl::expected<TextItemForSync, std::string> parse_item_summary(std::string_view json) {
  auto item = zj::from_json<TextItemForSync>(json);
  if (!item) return tl::unexpected(std::move(item.error().message));
  return std::move(*item);
}

}  // namespace zorvane::store
