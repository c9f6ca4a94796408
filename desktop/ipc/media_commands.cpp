#include "desktop/ipc/media_commands.hpp"

#include "desktop/ipc/frame.hpp"
#include "desktop/seams.hpp"
#include "desktop/state.hpp"

namespace zorvane::desktop::ipc {
namespace {

// No cloud engine runs in this build, so there is never a session to ask the server with.
Failure not_logged_in() { return Failure(CommandError::direct("not_logged_in", "not logged in to sync")); }

BodyResult media_usage_value(std::uint64_t blocked) {
  json::Value::Object o;
  o.emplace_back("blockedImages", blocked);
  o.emplace_back("usage", json::Value());
  return json_value(json::Value(std::move(o)));
}

util::Task<BodyResult> account_usage(AsyncCall) { co_return tl::unexpected(not_logged_in()); }

util::Task<BodyResult> media_usage(AsyncCall call) {
  auto state = call.state<AppState>();
  if (!state || !state->core()) co_return tl::unexpected(Failure(CommandError::direct("local", "store unavailable")));
  // Store work runs on the blocking pool, never on the command's own thread.
  auto count_blocked = [store = state->core()]() -> tl::expected<std::uint64_t, Failure> {
    auto n = store->quota_failed_uploads();
    if (!n) return tl::unexpected(Failure(CommandError::direct("local", n.error().message())));
    return *n;
  };
  auto counted = co_await run_blocking(call, std::move(count_blocked));
  if (!counted) co_return tl::unexpected(std::move(counted.error()));
  // With uploads blocked the account's figures would be added; without an engine they are unknown.
  co_return media_usage_value(*counted);
}

// An id that is not being downloaded is ignored; with no engine and no LAN download running,
// nothing is.
util::Task<BodyResult> cancel_download(AsyncCall) { co_return null_value(); }

}  // namespace

void install_media_commands() {
  register_async_body("account_usage", account_usage);
  register_async_body("media_usage", media_usage);
  register_async_body("cancel_download", cancel_download);
}

}  // namespace zorvane::desktop::ipc
