#include "proto/op_wire.hpp"

#include "base/expected_macros.hpp"

namespace zorvane::store {

namespace zj = zorvane::json;

tl::expected<std::string, std::string> write_op_wire(const OpWire& op) {
  // Bodies are small: start with room for 128 bytes.
  std::string out;
  out.reserve(128);
  auto r = zj::write_json(out, op);
  if (!r) return tl::unexpected(std::move(r.error().message));
  return out;
}

tl::expected<OpWire, std::string> parse_op_wire(std::string_view body) {
  ZV_ASSIGN_OR_RETURN(auto op, zj::from_json<OpWire>(body), std::move(error.message));
  return op;
}

}  // namespace zorvane::store
