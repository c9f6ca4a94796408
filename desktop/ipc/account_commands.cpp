// The bodies of the account and device commands of the settings page's sync section. The flows
// they run are in desktop/cloud/account_flows.cpp; here are the locks, the status event and the replies.

#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/expected_macros.hpp"
#include "core/account/account_client.hpp"
#include "core/account/probe.hpp"
#include "base/log.hpp"
#include "core/account/flows/pairing.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/cloud/account_pairing.hpp"
#include "desktop/devices/device_names.hpp"
#include "desktop/ipc/account_commands.hpp"
#include "desktop/bridge/account_records.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/bridge/events.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/bridge/paste_records.hpp"
#include "desktop/cloud/sync_runtime.hpp"
#include "desktop/state/state.hpp"
#include "platform/clipboard_write.hpp"
#include "base/overloaded.hpp"

namespace zorvane::desktop::ipc {
namespace {

// Upper bound on the whole server probe in server_info. After six seconds the page gets a network
// error instead of waiting for a host that never answers.
constexpr auto kProbeDeadline = std::chrono::seconds(6);

// Two adapters for the error argument of the ZV_ macros: every body answers with a Failure, while
// the flows fail with either CommandError or AccountError. The second one goes through
// from_account_error, which supplies the code and message the page sees.
Failure command_failure(CommandError e) { return Failure(std::move(e)); }
Failure account_failure(const AccountError& e) { return Failure(CommandError::from_account_error(e)); }

// The status after an account command, whatever it answered.
base::Task<void> emit_status_after(AsyncCall& call, SyncRuntime& rt) {
  // The snapshot goes through run_blocking_raw instead of being taken inline in the coroutine. It
  // borrows rt, so the caller's own handle has to stay alive until this task finishes; the
  // commands below await it while they hold theirs.
  auto snapshot = [&rt]() { return sync_status_snapshot(rt); };
  auto status = co_await run_blocking_raw(call, std::move(snapshot));
  // A failed read still produces an event, carrying an account_read error, so the page is told
  // that the status is unknown rather than being left with the previous one. The command's own
  // answer is not affected.
  if (!status) {
    emit_sync_status(*call.app, tl::unexpected(CommandError::direct("account_read", status.error())));
    co_return;
  }
  emit_sync_status(*call.app, *status);
}

base::Task<BodyResult> account_info(AsyncCall call) {
  auto rt = call.inject.sync;
  // The closure takes its own copy of the runtime handle, not a reference into the coroutine
  // frame, and builds the whole record in one blocking step.
  auto build = [rt]() -> tl::expected<AccountInfoDto, Failure> {
    ZV_ASSIGN_OR_RETURN(auto info, build_account_info(*rt), command_failure(std::move(error)));
    return info;
  };
  ZV_CO_ASSIGN_OR_RETURN(auto info, co_await run_blocking(call, std::move(build)));
  co_return json_value(info);
}

// The client is taken by value so that it lives in this coroutine's frame for as long as the probe
// runs. The caller's client is moved in and cannot be relied on afterwards.
base::Task<tl::expected<account::ProbeResult, AccountError>> probe_within(sync::ApiClient client) {
  co_return co_await account::probe_server(client);
}
// Wraps the timer as a task without a value, so that it can stand on the right side of the || in
// server_info, where its completion shows up as index 1.
base::Task<void> probe_deadline() { co_await base::sleep_for(kProbeDeadline); }

base::Task<BodyResult> server_info(AsyncCall call) {
  using namespace boost::asio::experimental::awaitable_operators;
  account::AccountContext context;
  // The typed URL is checked while the client is built, before anything is sent. A plain http
  // address on a public host, for example, fails here and never reaches the probe.
  auto client = account::with_host_fingerprint(context, call.text(0), std::nullopt);
  if (!client) co_return tl::unexpected(account_failure(client.error()));
  // The || operator resumes with whichever side completes first and cancels the other. A probe
  // that returns an error value counts as completed, so a refused connection is answered at once
  // and does not sit out the six seconds.
  auto raced = co_await (probe_within(std::move(client->client)) || probe_deadline());
  if (raced.index() == 1) co_return tl::unexpected(account_failure(AccountError::network("server probe timed out")));
  auto& probed = std::get<0>(raced);
  if (!probed) co_return tl::unexpected(account_failure(probed.error()));
  // A legacy server is a successful answer, not an error: the page gets {"legacy":true} without
  // version or feature fields.
  if (std::holds_alternative<account::LegacyServer>(*probed)) co_return server_info_json(std::nullopt);
  co_return server_info_json(base::remaining_alternative<sync::ServerInfo, account::LegacyServer>(*probed));
}

// Steps 4 of enable_sync: a device signed in, or still marked revoked, must log out first.
tl::expected<void, Failure> refuse_signed_in(SyncRuntime& rt) {
  // A failed read refuses the command too. Without knowing the stored account, enabling sync could
  // run on top of an existing sign-in.
  ZV_ASSIGN_OR_RETURN(auto facts, read_account_info(rt), command_failure(std::move(error)));
  if (facts.state || facts.revoked) {
    return tl::unexpected(account_failure(AccountError(AccountError::Kind::AlreadyLoggedIn)));
  }
  return {};
}

// What enable_sync and join_with_recovery_code share around their flow: the engine slot (held
// until the answer is ready), the pairings cancelled and settled, the engine restarted after the
// session lock is released, the account_info answer, and the status event after the slot is
// released.
base::Task<BodyResult> sign_in_command(AsyncCall& call, bool join) {
  // The handle is held in this frame to the end, because the flows, the restart and the final
  // status event all work on references to the runtime.
  auto rt = call.inject.sync;
  // Placeholder only: each branch in the block below assigns out. The result is kept in a variable
  // rather than returned from inside, so that ordinary failures also reach the status event after
  // the block.
  BodyResult out = tl::unexpected(Failure(std::string("not started")));
  {
    // The slot belongs to the inner block, and its release at the closing brace is what lets
    // emit_status_after run without it. Moving the event into the block would report the status
    // while the slot is still taken.
    auto slot = co_await refuse_if_closing(*rt);
    if (!slot) {
      out = tl::unexpected(command_failure(std::move(slot.error())));
    } else {
      // Cancelling comes before settling: the settle step that follows can then collect the runs
      // this call ended, along with those that had finished earlier.
      cancel_all_pairings(*rt);
      // Runs that ended are settled first: one that signed this device in has the engine
      // restarted for it, and the check below then refuses the command.
      tl::expected<void, Failure> allowed;
      // Two layers of result: the outer one says the wait was cancelled and leaves the command
      // right here, without a status event; the inner one is a settle error, which becomes the
      // command's refusal and still gets the event.
      ZV_CO_ASSIGN_OR_RETURN(auto settled, co_await settle_open_pairings(*rt), cancelled_failure(call, error));
      if (!settled) allowed = tl::unexpected(command_failure(std::move(settled.error())));
      // Only enable_sync refuses a device that is signed in or revoked. Joining with a recovery
      // code goes straight to its flow, which has to deal with such a device itself.
      if (allowed && !join) {
        auto check = [rt]() { return refuse_signed_in(*rt); };
        auto checked = co_await run_blocking(call, std::move(check));
        if (!checked) allowed = tl::unexpected(std::move(checked.error()));
      }
      if (!allowed) {
        out = tl::unexpected(std::move(allowed.error()));
      } else {
        tl::expected<SignedIn, AccountError> signed_in;
        if (join) {
          // The recovery code is moved out of the arguments rather than copied. A moved-from
          // string has unspecified content and may still hold short text, so the argument is wiped
          // as well.
          std::string code = std::move(std::get<std::string>(call.args[1]));
          wipe_string(std::get<std::string>(call.args[1]));
          signed_in = co_await join_with_recovery_code_flow(*rt, call.text(0), std::move(code));
        } else {
          signed_in = co_await enable_sync_flow(*rt, call.text(0));
        }
        if (!signed_in) {
          out = tl::unexpected(account_failure(signed_in.error()));
        } else {
          // The engine is restarted with the server and device id the flow returned, not with the
          // text the user typed. This happens before the record is built, so the answer describes
          // the account after the restart.
          ZV_CO_TRY(co_await restart_engine(*rt, signed_in->server_url, signed_in->device_id),
                    cancelled_failure(call, error));
          auto build = [rt]() -> tl::expected<AccountInfoDto, Failure> {
            ZV_ASSIGN_OR_RETURN(auto info, build_account_info(*rt), command_failure(std::move(error)));
            return info;
          };
          auto info = co_await run_blocking(call, std::move(build));
          // The sign-in has already taken effect here. A failure to read the record makes the
          // command answer an error, but nothing is rolled back.
          if (!info) {
            out = tl::unexpected(std::move(info.error()));
          } else {
            out = json_value(*info);
          }
        }
      }
    }
  }
  // Reached with the slot free, after success and after refusals alike, so the page's status is
  // refreshed even when the command was turned down.
  co_await emit_status_after(call, *rt);
  co_return out;
}

base::Task<BodyResult> enable_sync(AsyncCall call) { co_return co_await sign_in_command(call, false); }
base::Task<BodyResult> join_with_recovery_code(AsyncCall call) { co_return co_await sign_in_command(call, true); }

// Takes no engine slot, so it neither waits for a running account command nor is refused while the
// program is closing.
base::Task<BodyResult> list_devices(AsyncCall call) {
  auto rt = call.inject.sync;
  ZV_CO_ASSIGN_OR_RETURN(auto listed, co_await list_devices_flow(*rt), command_failure(std::move(error)));
  // The fetched names also feed the local name store. If that service is absent the merge is
  // skipped and the list is answered as usual.
  if (auto names = call.services->device_names.get()) {
    std::vector<ListedDevice> entries;
    entries.reserve(listed.size());
    // Only id, name and platform are copied. The full list stays untouched because the reply at
    // the end is built from it.
    for (const auto& d : listed) entries.push_back(ListedDevice{d.id, d.name, d.platform});
    auto merge = [names, entries = std::move(entries)]() { return names->merge(entries); };
    auto changed = co_await run_blocking_raw(call, std::move(merge));
    // The history is told to refresh only when the merge really changed a name. A failed merge and
    // a failed emit are both ignored, since neither makes the device list wrong.
    if (changed && *changed) (void)emit_event(*call.app, "items_changed", ItemsChangedPayload{});
  }
  co_return cloud_devices_to_json(listed);
}

base::Task<BodyResult> rename_device(AsyncCall call) {
  auto rt = call.inject.sync;
  // The slot is a local of the whole body, so it is held until the answer has been built. The
  // closing check comes before the id and name are looked at: while closing, even a malformed
  // rename answers app_closing.
  auto slot = co_await refuse_if_closing(*rt);
  if (!slot) co_return tl::unexpected(command_failure(std::move(slot.error())));
  auto renamed = co_await rename_device_flow(*rt, call.text(0), call.text(1));
  if (!renamed) co_return tl::unexpected(command_failure(std::move(renamed.error())));
  co_return null_value();
}

base::Task<BodyResult> recovery_code_generate(AsyncCall call) {
  auto rt = call.inject.sync;
  // Held across the generation, so another command that needs the slot cannot change the account
  // halfway. No status event follows, unlike logout or sync_now.
  auto slot = co_await refuse_if_closing(*rt);
  if (!slot) co_return tl::unexpected(command_failure(std::move(slot.error())));
  ZV_CO_ASSIGN_OR_RETURN(auto code, co_await generate_recovery_code(*rt), account_failure(error));
  // The code is moved into the record, so this body keeps no second copy of it besides the record
  // and the JSON reply.
  RecoveryCodeDto dto(std::move(code));
  co_return json_value(dto);
}

base::Task<BodyResult> logout(AsyncCall call) {
  auto rt = call.inject.sync;
  // Starts out as success, and only a failing branch overwrites it. The value outlives the block
  // so that the error can be returned after the slot is released and the status event sent.
  tl::expected<void, Failure> outcome;
  {
    auto slot = co_await refuse_if_closing(*rt);
    if (!slot) {
      outcome = tl::unexpected(command_failure(std::move(slot.error())));
    } else if (auto out = co_await logout_flow(*rt); !out) {
      outcome = tl::unexpected(account_failure(out.error()));
    }
  }
  // Sent even when the logout failed, because a flow that stopped partway may still have changed
  // what the status shows.
  co_await emit_status_after(call, *rt);
  if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
  co_return null_value();
}

base::Task<BodyResult> remove_device(AsyncCall call) {
  auto rt = call.inject.sync;
  tl::expected<void, Failure> outcome;
  {
    auto slot = co_await refuse_if_closing(*rt);
    if (!slot) {
      outcome = tl::unexpected(command_failure(std::move(slot.error())));
    } else {
      tl::expected<void, AccountError> out;
      // The id decides the path. The device's own id takes the local sign-out, and any other text
      // goes to remove_other_device, which is also where a malformed id such as "a/b" is refused.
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

base::Task<BodyResult> sync_now(AsyncCall call) {
  auto rt = call.inject.sync;
  tl::expected<void, Failure> outcome;
  {
    auto slot = co_await refuse_if_closing(*rt);
    if (!slot) {
      outcome = tl::unexpected(command_failure(std::move(slot.error())));
    } else {
      // A cancelled wait returns from inside the block: the slot is released by its destructor and
      // no status event is sent. An ordinary sync error is stored in outcome instead and takes the
      // normal way out.
      ZV_CO_ASSIGN_OR_RETURN(auto out, co_await sync_now_flow(*rt), cancelled_failure(call, error));
      if (!out) outcome = tl::unexpected(command_failure(std::move(out.error())));
    }
  }
  co_await emit_status_after(call, *rt);
  if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
  co_return null_value();
}

// The code goes to the clipboard marked as this program's own write and as a secret (the
// password-manager hint), so that neither our watcher nor a clipboard manager keeps it.
base::Task<BodyResult> copy_recovery_code(AsyncCall call) {
  std::shared_ptr<platform::ClipboardSink> sink;
  // Without the state service the sink stays null. That is not answered here but in the closure,
  // which then reports "no clipboard", so the code is wiped on that path too.
  if (auto state = call.services->state.get()) sink = state->paste_services().clipboard;
  std::string code = std::move(std::get<std::string>(call.args[0]));
  wipe_string(std::get<std::string>(call.args[0]));
  // Mutable because the closure owns the code and has to overwrite it after the write.
  auto write = [sink, code = std::move(code)]() mutable -> tl::expected<std::monostate, Failure> {
    tl::expected<void, platform::PlatformError> written =
        tl::unexpected(platform::PlatformError::clipboard("no clipboard"));
    if (sink) written = platform::write_clipboard(*sink, code, true, std::nullopt);
    // Wiped before the result is looked at, so a failed write leaves the code behind no more than
    // a successful one does.
    wipe_string(code);
    if (!written) return tl::unexpected(Failure(written.error().message()));
    return std::monostate{};
  };
  auto r = co_await run_blocking(call, std::move(write));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return null_value();
}

// ---- cloud pairing ----

using ShowOutcome = tl::expected<account::PairingShowReply, CommandError>;

// The steps of pairing_show under the engine slot.
// Cancelled as settle_open_pairings gives it.
base::Task<cloud::OrCancelled<ShowOutcome>> show_under_slot(SyncRuntime& rt, std::uint64_t attempt,
                                                            std::string server_url) {
  // Checked on both sides of the settling. The first check avoids useless work for an attempt that
  // is already outdated; the second is needed because settling suspends, and a newer attempt can
  // replace this one meanwhile.
  ZV_CO_TRY(ensure_pairing_current(rt, attempt));
  ZV_CO_ASSIGN_OR_RETURN(auto settled, co_await settle_open_pairings(rt));
  ZV_CO_TRY(settled);
  ZV_CO_TRY(ensure_pairing_current(rt, attempt));
  std::optional<std::string> server;
  if (!base::trim_white_space(server_url).empty()) server = std::move(server_url);
  ZV_CO_ASSIGN_OR_RETURN(auto shown, co_await start_show_on_strand(rt, std::move(server)),
      CommandError::from_account_error(error));
  // Starting the run suspends as well, so registration is given the attempt number again and can
  // still fail. The code and link are returned only once the pairing is registered.
  ZV_CO_TRY(register_opened_pairing(rt, shown.pairing_id, attempt));
  co_return ShowOutcome(std::move(shown));
}

base::Task<BodyResult> pairing_show(AsyncCall call) {
  auto rt = call.inject.sync;
  const std::string server_url = call.text(0);
  // Read before the wait for the slot, so it marks the moment the user asked. Read after the wait,
  // it would already be the newest number, and an outdated request would look current.
  const std::uint64_t attempt = current_pairing_attempt(*rt);
  ShowOutcome out = tl::unexpected(CommandError::internal("not started"));
  {
    auto slot = co_await refuse_if_closing(*rt);
    if (!slot) {
      out = tl::unexpected(std::move(slot.error()));
    } else {
      // Only cancellation returns from here. Every other failure lands in out and passes the log
      // line below.
      ZV_CO_ASSIGN_OR_RETURN(out, co_await show_under_slot(*rt, attempt, server_url), cancelled_failure(call, error));
    }
  }
  if (!out) {
    base::log_warn("sync: pairing_show failed: " + out.error().code + " (server " + server_host_of(server_url) + ")");
    co_return tl::unexpected(command_failure(std::move(out.error())));
  }
  PairingShowDto dto;
  dto.pairing_id = out->pairing_id;
  dto.code = std::move(out->code);
  dto.link = std::move(out->link);
  dto.server_url = out->server_url;
  dto.expires_at_ms = out->expires_at_ms;
  // The code and link were moved into the record, but a moved-from string may keep short text in
  // its own buffer, hence the wipe of the sources.
  wipe_string(out->code);
  wipe_string(out->link);
  co_return json_value(dto);
}

using EnterOutcome = tl::expected<std::string, CommandError>;

// The server a run for `input` would use must be the one the page showed the user (the answer
// of pairing_inspect), byte for byte.
tl::expected<void, AccountError> check_entered_server(SyncRuntime& rt, const std::string& input,
                                                      const std::string& server_url) {
  // Runs the same inspection as pairing_inspect, with the server from the page as the manual one,
  // so both commands resolve an input by the same rules.
  auto inspected = rt.pairings->inspect(input, std::string_view(server_url));
  if (!inspected) return tl::unexpected(std::move(inspected.error()));
  if (!inspected->server_url) return tl::unexpected(AccountError::invalid_input("server url required"));
  if (*inspected->server_url != server_url) return tl::unexpected(AccountError(AccountError::Kind::PairingServerChanged));
  return {};
}

// Cancelled as settle_open_pairings gives it.
base::Task<cloud::OrCancelled<EnterOutcome>> enter_under_slot(AsyncCall& call, SyncRuntime& rt, std::uint64_t attempt,
                                                              std::string input, std::string server_url) {
  ZV_CO_TRY(ensure_pairing_current(rt, attempt));
  ZV_CO_ASSIGN_OR_RETURN(auto settled, co_await settle_open_pairings(rt));
  ZV_CO_TRY(settled);
  ZV_CO_TRY(ensure_pairing_current(rt, attempt));
  // The check works on its own copy of the input and wipes it, because the original is still
  // needed to start the run. The closure also holds the runtime handle itself instead of borrowing
  // rt.
  auto check = [held = call.inject.sync, typed = input, server_url]() mutable {
    auto r = check_entered_server(*held, typed, server_url);
    wipe_string(typed);
    return r;
  };
  auto checked = co_await run_blocking_raw(call, std::move(check));
  // The outer result says whether the blocking step ran at all; the check's verdict is the inner
  // one, tested below. Either failure wipes the input, since no run will take it over.
  if (!checked) {
    wipe_string(input);
    co_return EnterOutcome(tl::unexpected(CommandError::internal(std::move(checked.error()))));
  }
  tl::expected<std::string, AccountError> entered = tl::unexpected(AccountError::invalid_input("not started"));
  if (!*checked) {
    entered = tl::unexpected(std::move(checked->error()));
    wipe_string(input);
  } else {
    // The run takes the input over here, so this is the one path on which this function does not
    // wipe it.
    entered = co_await start_enter_on_strand(rt, std::move(input), server_url);
  }
  if (!entered) {
    // This kind can come from the check above or from starting the run. Settling again picks up
    // the ended run now instead of leaving it open until the next pairing command.
    if (entered.error().kind == AccountError::Kind::PairingServerChanged) {
      // A run the core cancelled for the other server may have ended by now.
      ZV_CO_ASSIGN_OR_RETURN(auto again, co_await settle_open_pairings(rt));
      ZV_CO_TRY(again);
    }
    co_return EnterOutcome(tl::unexpected(CommandError::from_account_error(entered.error())));
  }
  // The run has started by now, yet the page gets its id only if the attempt is still accepted. A
  // refusal here fails the command.
  ZV_CO_TRY(register_opened_pairing(rt, *entered, attempt));
  co_return EnterOutcome(std::move(*entered));
}

base::Task<BodyResult> pairing_enter(AsyncCall call) {
  auto rt = call.inject.sync;
  std::string input = std::move(std::get<std::string>(call.args[0]));
  wipe_string(std::get<std::string>(call.args[0]));
  // Taken before waiting for the slot, for the same reason as in pairing_show.
  const std::uint64_t attempt = current_pairing_attempt(*rt);
  EnterOutcome out = tl::unexpected(CommandError::internal("not started"));
  {
    auto slot = co_await refuse_if_closing(*rt);
    if (!slot) {
      // Without the slot the input is never handed on, so it has to be wiped here.
      wipe_string(input);
      out = tl::unexpected(std::move(slot.error()));
    } else {
      ZV_CO_ASSIGN_OR_RETURN(out, co_await enter_under_slot(call, *rt, attempt, std::move(input), call.text(1)),
                             cancelled_failure(call, error));
    }
  }
  if (!out) co_return tl::unexpected(command_failure(std::move(out.error())));
  co_return json_value(PairingIdDto{std::move(*out)});
}

base::Task<BodyResult> pairing_inspect(AsyncCall call) {
  auto rt = call.inject.sync;
  std::string input = std::move(std::get<std::string>(call.args[0]));
  wipe_string(std::get<std::string>(call.args[0]));
  // Optional: the page first inspects without a server and calls again with a typed one when
  // needs_manual_server was set.
  auto manual = call.opt_text(1);
  auto inspect = [rt, input = std::move(input), manual]() mutable -> tl::expected<PairingInspectDto, Failure> {
    // The view points into the closure's own copy of the manual URL, which lives as long as this
    // call. A view of the command's argument would depend on the coroutine frame instead.
    auto got = rt->pairings->inspect(input, manual ? std::optional<std::string_view>(*manual) : std::nullopt);
    wipe_string(input);
    if (!got) return tl::unexpected(account_failure(got.error()));
    PairingInspectDto dto;
    dto.kind = got->kind == account::PairingInputKind::Link ? "link" : "code";
    dto.server_url = got->server_url;
    dto.insecure_http = got->insecure_http;
    dto.needs_manual_server = got->needs_manual_server;
    return dto;
  };
  ZV_CO_ASSIGN_OR_RETURN(auto dto, co_await run_blocking(call, std::move(inspect)));
  co_return json_value(dto);
}

base::Task<BodyResult> pairing_status(AsyncCall call) {
  auto rt = call.inject.sync;
  // The first line takes off the cancellation layer, the second the flow's own error. Only then is
  // there a status to answer.
  ZV_CO_ASSIGN_OR_RETURN(auto flowed, co_await pairing_status_flow(*rt, call.text(0)), cancelled_failure(call, error));
  ZV_CO_ASSIGN_OR_RETURN(auto outcome, std::move(flowed), command_failure(std::move(error)));
  // The page polls this command, so the event is limited to the call in which the flow restarted
  // the engine. Sending it each time would repeat an unchanged status.
  if (outcome.engine_restarted) co_await emit_status_after(call, *rt);
  co_return json_value(outcome.status);
}

base::Task<BodyResult> pairing_cancel(AsyncCall call) {
  auto rt = call.inject.sync;
  // A runtime without pairing services answers like an unknown id, so the page needs no separate
  // case for it. No slot is taken, so a cancel gets through while another command holds it.
  if (!rt->pairings) co_return tl::unexpected(account_failure(AccountError::invalid_input("unknown pairing")));
  ZV_CO_TRY(rt->pairings->cancel(call.text(0)), account_failure(error));
  co_return null_value();
}

base::Task<BodyResult> pairing_device_limit_reached(AsyncCall call) {
  auto rt = call.inject.sync;
  if (!rt->pairings) co_return tl::unexpected(account_failure(AccountError::invalid_input("unknown pairing")));
  ZV_CO_ASSIGN_OR_RETURN(auto reached, rt->pairings->limit_reached(call.text(0)), account_failure(error));
  // The reply body is JSON text, so a bare true or false is already a complete answer.
  co_return std::string(reached ? "true" : "false");
}

// The user saw the same digits on both devices: the run may deliver (or take) the account's key.
base::Task<BodyResult> pairing_confirm(AsyncCall call) {
  auto rt = call.inject.sync;
  // Confirming does not wait for the engine slot, so it has to look at the closing flag itself.
  // The check comes before the lookup: while closing, even an unknown id answers app_closing.
  if (rt->closing.load()) {
    co_return tl::unexpected(command_failure(CommandError::direct("app_closing", std::string(kClosingOrRestarting))));
  }
  if (!rt->pairings) co_return tl::unexpected(account_failure(AccountError::invalid_input("unknown pairing")));
  ZV_CO_TRY(rt->pairings->confirm(call.text(0)), account_failure(error));
  co_return null_value();
}

}  // namespace

BodyResult server_inspect(const CommandInput& in) {
  auto rt = in.inject.sync;
  // The null check covers both the runtime and its pairing services, and answers an internal error
  // naming the command instead of dereferencing them.
  if (!rt || !rt->pairings) return tl::unexpected(Failure(CommandError::internal(not_available("server_inspect"))));
  ZV_ASSIGN_OR_RETURN(auto checked, rt->pairings->check_server(in.text(0)), account_failure(error));
  ServerInspectDto dto{std::move(checked.server_url), checked.insecure_http};
  return json_value(dto);
}

void install_account_commands() {
  // The strings are the command names the dispatcher looks up, so renaming one breaks its callers
  // without a compile error. server_inspect is absent from the list because it is not a coroutine
  // body and has external linkage instead.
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
  register_async_body("pairing_show", pairing_show);
  register_async_body("pairing_enter", pairing_enter);
  register_async_body("pairing_inspect", pairing_inspect);
  register_async_body("pairing_status", pairing_status);
  register_async_body("pairing_cancel", pairing_cancel);
  register_async_body("pairing_device_limit_reached", pairing_device_limit_reached);
  register_async_body("pairing_confirm", pairing_confirm);
}

}  // namespace zorvane::desktop::ipc
