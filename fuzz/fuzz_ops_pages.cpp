// Feeds arbitrary bytes to the readers of the operation log exchange: a pulled page, a push answer,
// a push body and one stored item. Whatever reads must write, be counted exactly and read back
// equal, and every pulled operation must go through the operation check without trouble.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/sync/ops_records.hpp"
#include "fuzz/fuzz_support.hpp"
#include "proto/sync_op.hpp"

namespace zj = zorvane::json;
namespace zy = zorvane::sync;

namespace {

constexpr const char* kName = "fuzz_ops_pages";

template <class T>
const T* read(std::string_view input, T& slot) {
  auto v = zj::from_json<T>(input);
  if (!v) return nullptr;
  zorvane::fuzzing::check_json_round_trip(kName, *v);
  slot = std::move(*v);
  return &slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zy::GetOpsResponseWire page;
  if (const auto* p = read(input, page)) {
    for (const auto& op : p->ops) {
      // The outcome does not matter here; the check must only take any operation read.
      (void)zorvane::proto::validate_server_op(op);
      if (op.item) (void)op.item->validate_all();
    }
  }
  zy::PostOpsResponse answer;
  (void)read(input, answer);
  zy::PostOpsRequest push;
  if (const auto* r = read(input, push)) {
    auto body = zy::write_post_ops_request(r->ops);
    if (!body || *body != *zj::to_json(*r)) zorvane::fuzzing::die(kName, "push body writers disagree", input);
  }
  zy::SyncItem item;
  (void)read(input, item);
  return 0;
}
