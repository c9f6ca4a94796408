// The bodies of the account and device commands of the settings page's sync section. The flows
// they run are in desktop/account_flows.cpp; here are the locks, the status event and the replies.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/account/account_client.hpp"
#include "core/account/probe.hpp"
#include "core/util/log.hpp"
#include "desktop/account_flows.hpp"
#include "desktop/device_names.hpp"
#include "desktop/ipc/account_records.hpp"
#include "desktop/ipc/events.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/paste_records.hpp"
#include "desktop/seams.hpp"
#include "desktop/state.hpp"
#include "platform/clipboard_write.hpp"

namespace zorvane::desktop::ipc {
namespace {

constexpr auto kProbeDeadline = std::chrono::seconds(6);

Failure command_failure(CommandError e) { return Failure(std::move(e)); }
Failure account_failure(const AccountError& e) { return Failure(CommandError::from_account_error(e)); }

// The status after an account command, whatever it answered.
util::Task<void> emit_status_after(AsyncCall& call, SyncRuntime& rt) {
  auto snapshot = [&rt]() { return sync_status_snapshot(rt); };
  auto status = co_await run_blocking_raw(call, std::move(snapshot));
  if (!status) {
    emit_sync_status(*call.app, tl::unexpected(CommandError::direct("account_read", status.error())));
    co_return;
  }
  emit_sync_status(*call.app, *status);
}

util::Task<BodyResult> account_info(AsyncCall call) {
  auto rt = call.state<SyncRuntime>();
  auto build = [rt]() -> tl::expected<AccountInfoDto, Failure> {
    auto info = build_account_info(*rt);
    if (!info) return tl::unexpected(command_failure(std::move(info.error())));
    return std::move(*info);
  };
  auto info = co_await run_blocking(call, std::move(build));
  if (!info) co_return tl::unexpected(std::move(info.error()));
  co_return json_value(*info);
}

util::Task<tl::expected<account::ProbeResult, AccountError>> probe_within(sync::ApiClient client) {
  co_return co_await account::probe_server(client);
}
util::Task<void> probe_deadline() { co_await util::sleep_for(kProbeDeadline); }

util::Task<BodyResult> server_info(AsyncCall call) {
  using namespace boost::asio::experimental::awaitable_operators;
  account::AccountContext context;
  auto client = account::with_host_fingerprint(context, call.text(0), std::nullopt);
  if (!client) co_return tl::unexpected(account_failure(client.error()));
  auto raced = co_await (probe_within(std::move(client->client)) || probe_deadline());
  if (raced.index() == 1) co_return tl::unexpected(account_failure(AccountError::network("server probe timed out")));
  auto& probed = std::get<0>(raced);
  if (!probed) co_return tl::unexpected(account_failure(probed.error()));
  if (std::holds_alternative<account::LegacyServer>(*probed)) co_return server_info_json(std::nullopt);
  co_return server_info_json(std::get<sync::ServerInfo>(*probed));
}

// Steps 4 of enable_sync: a device signed in, or still marked revoked, must log out first.
tl::expected<void, Failure> refuse_signed_in(SyncRuntime& rt) {
  auto facts = read_account_info(rt);
  if (!facts) return tl::unexpected(command_failure(std::move(facts.error())));
  if (facts->state || facts->revoked) {
    return tl::unexpected(account_failure(AccountError(AccountError::Kind::AlreadyLoggedIn)));
  }
  return {};
}

// What enable_sync and join_with_recovery_code share around their flow: the engine slot (held
// until the answer is ready), the pairings cancelled, the engine restarted after the session lock
// is released, the account_info answer, and the status event after the slot is released.
util::Task<BodyResult> sign_in_command(AsyncCall& call, bool join) {
  auto rt = call.state<SyncRuntime>();
  BodyResult out = tl::unexpected(Failure(std::string("not started")));
  {
    auto slot = co_await refuse_if_closing(*rt);
    if (!slot) {
      out = tl::unexpected(command_failure(std::move(slot.error())));
    } else {
      cancel_all_pairings(*rt);
      tl::expected<void, Failure> allowed;
      if (!join) {
        auto check = [rt]() { return refuse_signed_in(*rt); };
        auto checked = co_await run_blocking(call, std::move(check));
        if (!checked) allowed = tl::unexpected(std::move(checked.error()));
      }
      if (!allowed) {
        out = tl::unexpected(std::move(allowed.error()));
      } else {
        tl::expected<SignedIn, AccountError> signed_in;
        if (join) {
          std::string code = std::move(std::get<std::string>(call.args[1]));
          wipe_string(std::get<std::string>(call.args[1]));
          signed_in = co_await join_with_recovery_code_flow(*rt, call.text(0), std::move(code));
        } else {
          signed_in = co_await enable_sync_flow(*rt, call.text(0));
        }
        if (!signed_in) {
          out = tl::unexpected(account_failure(signed_in.error()));
        } else {
          (void)co_await restart_engine(*rt, signed_in->server_url, signed_in->device_id);
          auto build = [rt]() -> tl::expected<AccountInfoDto, Failure> {
            auto info = build_account_info(*rt);
            if (!info) return tl::unexpected(command_failure(std::move(info.error())));
            return std::move(*info);
          };
          auto info = co_await run_blocking(call, std::move(build));
          if (!info) {
            out = tl::unexpected(std::move(info.error()));
          } else {
            out = json_value(*info);
          }
        }
      }
    }
  }
  co_await emit_status_after(call, *rt);
  co_return out;
}

util::Task<BodyResult> enable_sync(AsyncCall call) { co_return co_await sign_in_command(call, false); }
util::Task<BodyResult> join_with_recovery_code(AsyncCall call) { co_return co_await sign_in_command(call, true); }

util::Task<BodyResult> list_devices(AsyncCall call) {
  auto rt = call.state<SyncRuntime>();
  auto listed = co_await list_devices_flow(*rt);
  if (!listed) co_return tl::unexpected(command_failure(std::move(listed.error())));
  if (auto names = call.app->try_state<DeviceNames>()) {
    std::vector<ListedDevice> entries;
    entries.reserve(listed->size());
    for (const auto& d : *listed) entries.push_back(ListedDevice{d.id, d.name, d.platform});
    auto merge = [names, entries = std::move(entries)]() { return names->merge(entries); };
    auto changed = co_await run_blocking_raw(call, std::move(merge));
    if (changed && *changed) (void)emit_event(*call.app, "items_changed", ItemsChangedPayload{});
  }
  co_return cloud_devices_to_json(*listed);
}

util::Task<BodyResult> rename_device(AsyncCall call) {
  auto rt = call.state<SyncRuntime>();
  auto slot = co_await refuse_if_closing(*rt);
  if (!slot) co_return tl::unexpected(command_failure(std::move(slot.error())));
  auto renamed = co_await rename_device_flow(*rt, call.text(0), call.text(1));
  if (!renamed) co_return tl::unexpected(command_failure(std::move(renamed.error())));
  co_return null_value();
}

util::Task<BodyResult> recovery_code_generate(AsyncCall call) {
  auto rt = call.state<SyncRuntime>();
  auto slot = co_await refuse_if_closing(*rt);
  if (!slot) co_return tl::unexpected(command_failure(std::move(slot.error())));
  auto code = co_await generate_recovery_code(*rt);
  if (!code) co_return tl::unexpected(account_failure(code.error()));
  RecoveryCodeDto dto(std::move(*code));
  co_return json_value(dto);
}

util::Task<BodyResult> logout(AsyncCall call) {
  auto rt = call.state<SyncRuntime>();
  tl::expected<void, Failure> outcome;
  {
    auto slot = co_await refuse_if_closing(*rt);
    if (!slot) {
      outcome = tl::unexpected(command_failure(std::move(slot.error())));
    } else if (auto out = co_await logout_flow(*rt); !out) {
      outcome = tl::unexpected(account_failure(out.error()));
    }
  }
  co_await emit_status_after(call, *rt);
  if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
  co_return null_value();
}

util::Task<BodyResult> remove_device(AsyncCall call) {
  auto rt = call.state<SyncRuntime>();
  tl::expected<void, Failure> outcome;
  {
    auto slot = co_await refuse_if_closing(*rt);
    if (!slot) {
      outcome = tl::unexpected(command_failure(std::move(slot.error())));
    } else {
      tl::expected<void, AccountError> out;
      if (call.text(0) == rt->core->local_device().id) {
        // This device: a sign-out, exactly as `logout` does it.
        out = co_await logout_flow(*rt);
      } else {
        out = co_await remove_other_device(*rt, call.text(0));
      }
      if (!out) outcome = tl::unexpected(account_failure(out.error()));
    }
  }
  co_await emit_status_after(call, *rt);
  if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
  co_return null_value();
}

util::Task<BodyResult> sync_now(AsyncCall call) {
  auto rt = call.state<SyncRuntime>();
  tl::expected<void, Failure> outcome;
  {
    auto slot = co_await refuse_if_closing(*rt);
    if (!slot) {
      outcome = tl::unexpected(command_failure(std::move(slot.error())));
    } else if (auto out = co_await sync_now_flow(*rt); !out) {
      outcome = tl::unexpected(command_failure(std::move(out.error())));
    }
  }
  co_await emit_status_after(call, *rt);
  if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
  co_return null_value();
}

// The code goes to the clipboard marked as this program's own write and as a secret (the
// password-manager hint), so that neither our watcher nor a clipboard manager keeps it.
util::Task<BodyResult> copy_recovery_code(AsyncCall call) {
  std::shared_ptr<platform::ClipboardSink> sink;
  if (auto state = call.app->try_state<AppState>()) sink = state->paste_services().clipboard;
  std::string code = std::move(std::get<std::string>(call.args[0]));
  wipe_string(std::get<std::string>(call.args[0]));
  auto write = [sink, code = std::move(code)]() mutable -> tl::expected<std::monostate, Failure> {
    tl::expected<void, platform::PlatformError> written =
        tl::unexpected(platform::PlatformError::clipboard("no clipboard"));
    if (sink) written = platform::write_clipboard(*sink, code, true, std::nullopt);
    wipe_string(code);
    if (!written) return tl::unexpected(Failure(written.error().message()));
    return std::monostate{};
  };
  auto r = co_await run_blocking(call, std::move(write));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return null_value();
}

}  // namespace

void install_account_commands() {
  register_async_body("account_info", account_info);
  register_async_body("server_info", server_info);
  register_async_body("enable_sync", enable_sync);
  register_async_body("join_with_recovery_code", join_with_recovery_code);
  register_async_body("list_devices", list_devices);
  register_async_body("rename_device", rename_device);
  register_async_body("recovery_code_generate", recovery_code_generate);
  register_async_body("logout", logout);
  register_async_body("remove_device", remove_device);
  register_async_body("sync_now", sync_now);
  register_async_body("copy_recovery_code", copy_recovery_code);
}

}  // namespace zorvane::desktop::ipc
