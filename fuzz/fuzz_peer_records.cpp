// Feeds arbitrary bytes to the readers of what LAN peers send (an operation batch, a reconcile
// message, one operation, one stream state, a media description) and of the outbox's stored
// records (an operation body and a text add snapshot). Whatever reads must write, be counted
// exactly, read back equal, and go through the batch check without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/store/journal/outbox.hpp"
#include "core/store/lan/peer_apply.hpp"
#include "core/store/journal/peer_log.hpp"
#include "proto/peer_records.hpp"
#include "base/json.hpp"
#include "proto/op_wire.hpp"
#include "fuzz/fuzz_support.hpp"

namespace zj = zorvane::json;
namespace zs = zorvane::store;

namespace {

[[noreturn]] void die(const char* what, std::string_view text) { zorvane::fuzzing::die("fuzz_peer_records", what, text); }

template <class T>
const T* round_trip(std::string_view input, T& slot) {
  auto v = zj::from_json<T>(input);
  if (!v) return nullptr;
  zorvane::fuzzing::check_json_round_trip("fuzz_peer_records", *v);
  slot = std::move(*v);
  return &slot;
}

void check_counted(const zs::PeerOp& op) {
  auto text = zj::to_json(op);
  if (!text) die("op does not write", text.error().message);
  if (zs::serialize_counted(op) != text->size()) die("counted size disagrees with the writer", *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zs::OpBatch batch;
  if (const auto* b = round_trip(input, batch)) {
    for (const auto& op : b->ops) check_counted(op);
    const auto limited = zs::check_op_batch(*b, zs::kMaxSessionBatchOps);
    const auto unlimited = zs::check_op_batch(*b, std::nullopt);
    // The count limit is the only difference between the two checks.
    if (b->ops.size() <= zs::kMaxSessionBatchOps && limited != unlimited) die("checks disagree", input);
    if (!unlimited) {
      for (const auto& op : b->ops) {
        if (!zs::is_device_id(op.origin)) die("an accepted batch has a bad origin", op.origin);
        (void)zs::op_fields_of(op);  // crashes only: any accepted op must have its fields
      }
    }
  }
  zs::PeerOp op;
  if (const auto* o = round_trip(input, op)) check_counted(*o);
  // The round trip checks itself; what it read is not needed here.
  zs::ReconcileMsg msg;
  // round_trip checks what it reads itself; the record is not needed here.
  (void)round_trip(input, msg);
  zs::StreamState state;
  (void)round_trip(input, state);
  // A media description as the peer media table stores it.
  zs::MediaDesc desc;
  (void)round_trip(input, desc);
  zs::OpWire wire;
  if (round_trip(input, wire) != nullptr) {
    auto body = zs::write_op_wire(wire);
    if (!body) die("op body does not write", body.error());
    auto back = zs::parse_op_wire(*body);
    if (!back || !(*back == wire)) die("op body does not read back", *body);
  }
  zs::TextItemForSync snapshot;
  (void)round_trip(input, snapshot);
  return 0;
}
