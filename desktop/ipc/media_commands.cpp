#include "desktop/ipc/media_commands.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/cloud/auto_download.hpp"
#include "core/cloud/engine.hpp"
#include "core/sync/neighbour_records.hpp"
#include "core/cloud/media_download.hpp"
#include "core/cloud/remote_media_status.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/media_lan.hpp"
#include "base/mutex.hpp"
#include "desktop/cloud/sync_runtime.hpp"
#include "desktop/lan/lan_sync.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop::ipc {

json::Value account_usage_value(const sync::AccountUsageResponse& usage) {
  const auto number_or_null = [](const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(); };
  json::Value::Array paused;
  for (auto& id : sync::paused_device_ids(usage)) paused.emplace_back(std::move(id));
  json::Value::Object o;
  o.emplace_back("deviceCount", usage.device_count);
  o.emplace_back("maxDevices", number_or_null(usage.max_devices));
  o.emplace_back("usedBytes", usage.used_bytes);
  o.emplace_back("quotaBytes", number_or_null(usage.quota_bytes));
  o.emplace_back("retentionDays", number_or_null(usage.retention_days));
  o.emplace_back("pausedDeviceIds", json::Value(std::move(paused)));
  return json::Value(std::move(o));
}

CommandError account_usage_error(const SyncError& e) {
  std::string_view code = "server";
  if (e.kind == SyncError::Kind::NotLoggedIn) {
    code = "not_logged_in";
  } else if (e.kind == SyncError::Kind::Api && e.api.kind == ApiError::Kind::Network) {
    code = "network";
  }
  return CommandError::direct(code, e.message());
}

namespace {

Failure not_logged_in() { return Failure(CommandError::direct("not_logged_in", "not logged in to sync")); }

BodyResult media_usage_value(std::uint64_t blocked, const std::optional<sync::AccountUsageResponse>& usage) {
  json::Value::Object o;
  o.emplace_back("blockedImages", blocked);
  if (usage) {
    json::Value::Object u;
    u.emplace_back("usedBytes", usage->used_bytes);
    u.emplace_back("quotaBytes", usage->quota_bytes ? json::Value(*usage->quota_bytes) : json::Value());
    o.emplace_back("usage", json::Value(std::move(u)));
  } else {
    o.emplace_back("usage", json::Value());
  }
  return json_value(json::Value(std::move(o)));
}

// The account's usage as the server reports it, through the running engine's session.
base::Task<BodyResult> account_usage(AsyncCall call) {
  auto rt = call.inject.sync;
  if (!rt->engine) co_return tl::unexpected(not_logged_in());
  ZV_CO_ASSIGN_OR_RETURN(auto asked, co_await cloud::engine_usage(rt->engine), cancelled_failure(call, error));
  ZV_CO_ASSIGN_OR_RETURN(auto usage, std::move(asked), Failure(account_usage_error(error)));
  co_return json_value(account_usage_value(usage));
}

// The runtime's LAN side when this device is in a LAN group: the media commands then answer from
// the group instead of the cloud. The group's check reads the store, so it runs off the command's
// thread.
base::Task<std::shared_ptr<PeerLan>> lan_in_group(const AsyncCall& call) {
  auto peer = call.inject.peer;
  std::shared_ptr<PeerLan> lan = peer ? peer->lan : nullptr;
  if (!lan) co_return nullptr;
  auto check = [lan] { return lan->in_group(); };
  auto in_group = co_await run_blocking(call, std::move(check));
  co_return in_group && *in_group ? lan : nullptr;
}

base::Task<BodyResult> media_usage(AsyncCall call) {
  // In a LAN group the cloud is not consulted: old quota failures give no storage-full hint.
  if (co_await lan_in_group(call)) co_return media_usage_value(0, std::nullopt);
  auto state = call.services->state.get();  // not injected: the store is read when it exists
  if (!state || !state->core()) co_return tl::unexpected(Failure(CommandError::direct("local", "store unavailable")));
  // Store work runs on the blocking pool, never on the command's own thread.
  auto count_blocked = [store = state->core()]() -> tl::expected<std::uint64_t, Failure> {
    ZV_ASSIGN_OR_RETURN(auto n, store->quota_failed_uploads(), Failure(CommandError::direct("local", error.message())));
    return n;
  };
  ZV_CO_ASSIGN_OR_RETURN(auto counted, co_await run_blocking(call, std::move(count_blocked)));
  // The server is asked only while uploads wait for room; without an engine, or when the request
  // fails, the figures are unknown and the count stands alone.
  std::optional<sync::AccountUsageResponse> usage;
  auto rt = call.inject.sync;
  if (counted != 0 && rt && rt->engine) {
    auto engine = rt->engine;
    ZV_CO_ASSIGN_OR_RETURN(auto asked, co_await cloud::engine_usage(engine), cancelled_failure(call, error));
    if (asked) usage = std::move(*asked);
  }
  co_return media_usage_value(counted, usage);
}

// The UI's error of a failed media download: the display text, with the code the pages act on.
CommandError media_error(const SyncDownloadError& e) {
  using K = SyncDownloadError::Kind;
  std::string_view code = "local";
  switch (e.kind) {
    case K::Cancelled: code = "cancelled"; break;
    case K::OriginalUnavailable: code = "unavailable"; break;
    case K::IntegrityFailed: code = "integrity"; break;
    case K::DiskSpace: code = "disk_space"; break;
    case K::InProgress: code = "in_progress"; break;
    case K::StoreFailed:
    case K::Store: code = "local"; break;
    case K::Sync:
      if (e.sync.kind == SyncError::Kind::NotLoggedIn) {
        code = "not_logged_in";
      } else if (e.sync.kind == SyncError::Kind::Api) {
        if (e.sync.api.kind == ApiError::Kind::Network) {
          code = "network";
        } else if (e.sync.api.kind == ApiError::Kind::Api && e.sync.api.status == 401) {
          code = "unauthorized";
        } else {
          code = "server";
        }
      }
      break;
  }
  return CommandError::direct(code, e.message());
}

// The command's hold on its registry entry: released (the entry gone, its token cancelled) when
// the command ends, also when its task is dropped half-way.
class InflightDownload {
 public:
  InflightDownload(std::shared_ptr<SyncRuntime> rt, std::string id, base::CancelToken token)
      : rt_(std::move(rt)), id_(std::move(id)), token_(std::move(token)) {}
  InflightDownload(const InflightDownload&) = delete;
  InflightDownload& operator=(const InflightDownload&) = delete;
  ~InflightDownload() {
    {
      base::MutexLock lock(rt_->download_requests_mutex);
      rt_->download_requests.erase(id_);
    }
    token_.cancel();
  }

 private:
  std::shared_ptr<SyncRuntime> rt_;
  std::string id_;
  base::CancelToken token_;
};

base::Task<BodyResult> download_original(AsyncCall call) {
  auto rt = call.inject.sync;
  const std::string id = call.text(0);
  if (auto lan = co_await lan_in_group(call)) {
    auto fetching = download_original_from_peer(std::move(lan), id);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return tl::unexpected(Failure(std::move(fetched.error())));
    co_return null_value();
  }
  base::CancelToken token;
  {
    base::MutexLock lock(rt->download_requests_mutex);
    if (!rt->download_requests.emplace(id, token).second) {
      co_return tl::unexpected(Failure(media_error(SyncDownloadError::Kind::InProgress)));
    }
  }
  InflightDownload hold(rt, id, token);
  if (!rt->engine) co_return tl::unexpected(Failure(media_error(SyncError(SyncError::Kind::NotLoggedIn))));
  ZV_CO_ASSIGN_OR_RETURN(auto run, co_await cloud::running_engine(rt->engine), Failure(media_error(std::move(error))));
  ZV_CO_ASSIGN_OR_RETURN(auto done, co_await cloud::download_remote_media(run, id, token, false),
                         cancelled_failure(call, error));
  if (!done) co_return tl::unexpected(Failure(media_error(done.error())));
  co_return null_value();
}

// Cancels the download running for the id through download_original, and the automatic download
// of it (queued or running): the group's in a LAN group, else the cloud's. An id that is not being
// downloaded is ignored.
base::Task<BodyResult> cancel_download(AsyncCall call) {
  auto rt = call.inject.sync;
  const std::string id = call.text(0);
  if (auto lan = co_await lan_in_group(call)) {
    cancel_peer_download(*lan, id);
    co_return null_value();
  }
  {
    base::MutexLock lock(rt->download_requests_mutex);
    auto it = rt->download_requests.find(id);
    if (it != rt->download_requests.end()) it->second.cancel();
  }
  if (rt->engine) {
    if (auto run = co_await cloud::try_running_engine(*rt->engine)) cloud::cancel_auto_download((*run)->auto_downloads, id);
  }
  co_return null_value();
}

using MediaStates = std::vector<std::pair<std::string, json::Value>>;
using MediaStatesLookup = std::function<tl::expected<MediaStates, CommandError>()>;

// The lookup of the ids' media states (blocking): the group's view while this device is in a LAN
// group, else the cloud's.
base::Task<MediaStatesLookup> media_states_for(const AsyncCall& call) {
  if (auto lan = co_await lan_in_group(call)) {
    co_return [lan, ids = call.texts(0)] { return peer_media_states(*lan, ids); };
  }
  auto rt = call.inject.sync;
  std::shared_ptr<cloud::EngineRun> run;
  if (rt->engine) {
    if (auto running = co_await cloud::try_running_engine(*rt->engine)) run = std::move(*running);
  }
  co_return [store = rt->core, run, ids = call.texts(0)]() -> tl::expected<MediaStates, CommandError> {
    if (!store) return tl::unexpected(CommandError::direct("local", "store unavailable"));
    ZV_ASSIGN_OR_RETURN(auto states, cloud::cloud_media_states(*store, run.get(), ids),
        CommandError::direct("local", error.message()));
    return states;
  };
}

base::Task<BodyResult> media_states(AsyncCall call) {
  auto lookup = co_await media_states_for(call);
  auto read = [lookup = std::move(lookup)]() -> tl::expected<json::Value, Failure> {
    ZV_ASSIGN_OR_RETURN(auto states, lookup(), Failure(std::move(error)));
    json::Value::Object out;
    for (auto& [id, record] : states) out.emplace_back(id, std::move(record));
    return json::Value(std::move(out));
  };
  ZV_CO_ASSIGN_OR_RETURN(auto states, co_await run_blocking(call, std::move(read)));
  co_return json_value(std::move(states));
}

}  // namespace

void install_media_commands() {
  register_async_body("account_usage", account_usage);
  register_async_body("media_usage", media_usage);
  register_async_body("cancel_download", cancel_download);
  register_async_body("download_original", download_original);
  register_async_body("media_states", media_states);
}

}  // namespace zorvane::desktop::ipc
