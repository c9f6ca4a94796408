// Feeds arbitrary bytes to the readers of the sync server's answers (server info, error bodies,
// tokens, accounts, devices, usage, pair sessions) and of the neighbouring records read beside them.
// Whatever reads must write, be counted exactly and read back equal; every failure must carry the
// position its message names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/media/cloud_records.hpp"
#include "core/sync/neighbour_records.hpp"
#include "core/sync/pair_records.hpp"
#include "core/sync/server_records.hpp"
#include "fuzz/fuzz_support.hpp"

namespace zj = zorvane::json;
namespace zy = zorvane::sync;

namespace {

constexpr const char* kName = "fuzz_server_records";

void check_error(const zj::Error& e) {
  const std::string tail = " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  if (e.line == 0 || !e.message.ends_with(tail)) zorvane::fuzzing::die(kName, "error position disagrees", e.message);
}

template <class T>
void one(std::string_view input) {
  auto v = zj::from_json<T>(input);
  if (!v) {
    check_error(v.error());
    return;
  }
  zorvane::fuzzing::check_json_round_trip(kName, *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  one<zy::ServerInfo>(input);
  one<zy::MediaServerInfo>(input);
  one<zy::ErrorBody>(input);
  one<zy::Body>(input);
  one<zy::DeviceTokenResponse>(input);
  one<zy::DeviceSessionResponse>(input);
  one<zy::RecoveryJoinResponse>(input);
  one<zy::DeviceListResponse>(input);
  one<zy::AccountUsageResponse>(input);
  one<zy::PairSessionResponse>(input);
  one<zy::DeviceInfo>(input);
  one<zy::FileSyncRejection>(input);
  one<zy::FilePlan>(input);
  one<zy::DeviceSources>(input);
  one<zy::MemberAddresses>(input);
  one<zy::Joined>(input);
  // The short-body reader agrees with the record it is built on.
  if (zy::read_error_code_text(input).has_value() != zy::Body::from_json(input).has_value()) {
    zorvane::fuzzing::die(kName, "error code text disagrees with Body", input);
  }
  return 0;
}
