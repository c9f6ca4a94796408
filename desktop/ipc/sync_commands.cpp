// The cloud sync commands whose bodies exist: `sync_status`, the status the UI shows.

#include "base/expected_macros.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/cloud/sync_runtime.hpp"

namespace zorvane::desktop::ipc {
namespace {

base::Task<BodyResult> sync_status(AsyncCall call) {
  auto rt = call.inject.sync;
  // A named closure: GCC 12 destroys a temporary one twice across the co_await.
  auto snapshot = [rt]() -> tl::expected<SyncStatusDto, Failure> {
    ZV_ASSIGN_OR_RETURN(auto status, sync_status_snapshot(*rt), Failure(std::move(error)));
    return status;
  };
  ZV_CO_ASSIGN_OR_RETURN(auto status, co_await run_blocking(call, std::move(snapshot)));
  co_return json_value(status);
}

}  // namespace

void install_sync_commands() { register_async_body("sync_status", sync_status); }

}  // namespace zorvane::desktop::ipc
