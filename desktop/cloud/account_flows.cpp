/*
 * Runs the signed-in side of the cloud account against one shared SyncRuntime: reading the account
 * record, listing, renaming and removing devices, making a recovery code, signing out and waking
 * the engine. The device and recovery flows load a session first, wrap one server request in a
 * callable and hand both to with_device_token, then turn its error into the caller's error type.
 * Store and keychain work goes through blocking() or the core's off_thread, whose empty outer
 * result means that the work gave no answer. Sign-out and recovery carry the ordering rules:
 * sign-out stops pairings and the engine before it takes the session lock, and recovery keeps its
 * material in a slot that outlives one call.
 */
#include "desktop/cloud/account_flows.hpp"

#include "base/expected_macros.hpp"
#include "core/account/flows/pairing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <variant>

#include <boost/asio/detached.hpp>

#include "base/async.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/devices.hpp"
#include "core/cloud/resets.hpp"
#include "core/cloud/token.hpp"
#include "core/store/cloud/device_revoked.hpp"
#include "core/store/lan/operations.hpp"
#include "core/store/sync_state.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "crypto/account_requests.hpp"
#include "crypto/recovery.hpp"
#include "desktop/devices/device_name.hpp"
#include "desktop/common/file_write.hpp"
#include "proto/ids.hpp"

namespace zorvane::desktop {

namespace {

using ipc::CommandError;

}  // namespace

// The material of a recovery code the server may already hold, and the session it belongs to.
struct PendingRecovery {
  cloud::AccountSession session;
  // Sent again unchanged when a later call finds it, so a server that already stored it receives
  // the same material and not a competing code.
  crypto::NewRecovery material;
};

// One slot per run-time (and so per Core), behind its own asynchronous mutex; never persisted.
struct RecoverySlot {
  // Asynchronous because generate_recovery_code holds it across its server requests and sleeps; a
  // thread mutex must not be held over a suspension.
  base::AsyncMutex mutex;
  std::optional<PendingRecovery> pending;  // guarded by mutex
};

namespace {

std::shared_ptr<RecoverySlot> recovery_slot(SyncRuntime& rt) {
  // This lock covers only the creation of the slot, so two first callers get the same one. The
  // returned shared_ptr keeps the slot alive after the lock is gone, and the long wait happens on
  // the slot's own mutex.
  base::MutexLock lock(rt.recovery_mutex);
  if (!rt.recovery) rt.recovery = std::make_shared<RecoverySlot>();
  return rt.recovery;
}

AccountError not_logged_in() { return AccountError(AccountError::Kind::NotLoggedIn); }

// Runs `f` on the runtime's blocking pool (inline without a runtime: tests); none when the pool
// is shutting down.
template <class F>
base::Task<std::optional<std::invoke_result_t<F&>>> blocking(SyncRuntime& rt, F f) {
  using R = std::invoke_result_t<F&>;
  // R cannot be void, since the result is stored in an optional; a callable with nothing to report
  // has to return some value, such as an expected<void, E>.
  if (!rt.runtime) co_return std::optional<R>(f());
  // The outer optional tells only whether f delivered. Errors of f stay inside its own result, so
  // callers check twice: first the optional, then the expected in it.
  auto r = co_await rt.runtime->blocking().run(std::move(f));
  if (!r) co_return std::nullopt;
  co_return std::optional<R>(std::move(*r));
}

AccountError shutting_down() { return AccountError::local_db("blocking task cancelled (runtime shut down)"); }

bool same_session(const cloud::AccountSession& a, const cloud::AccountSession& b) {
  // All five fields have to match. The same account and device with another generation already
  // counts as a different session, and kept recovery material is then dropped.
  return a.generation == b.generation && a.account_id == b.account_id && a.device_id == b.device_id &&
         a.server_url == b.server_url && a.host_fingerprint == b.host_fingerprint;
}

// The signed-in account as the authorised calls take it.
base::Task<tl::expected<cloud::AccountSession, AccountError>> current_session(SyncRuntime& rt) {
  if (!rt.account) co_return tl::unexpected(not_logged_in());
  co_return co_await cloud::load_account_session(*rt.account);
}

// The trimmed content of "last-server-url", none when the file is missing or blank; any other
// failure is the I/O error's text.
tl::expected<std::optional<std::string>, std::string> read_last_server_url(const std::filesystem::path& file) {
  // Reads errno at the moment it is called, so it has to run directly after the failing system
  // call, before anything else can overwrite the value.
  const auto io_error = [] { return tl::unexpected(std::error_code(errno, std::generic_category()).message()); };
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file is the normal state before any server was used, so it gives an empty value
    // and not an error.
    if (errno == ENOENT) return std::optional<std::string>{};
    return io_error();
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; that is not a failure, and the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error();
    if (n == 0) break;
    // A read may return fewer bytes than asked for, so only n bytes are appended and the loop goes
    // on until a read returns 0. A file of 5000 bytes, for example, needs at least two reads with
    // data and one that reports the end.
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(trimmed)};
}

}  // namespace

tl::expected<void, CommandError> persist_device_name(const std::filesystem::path& data_dir, std::string_view name) {
  // rename_device_flow comes here after the server and the core have taken the new name. A failure
  // undoes neither, which is why the message says that the device was renamed.
  if (auto r = replace_file(data_dir / "device-name", name); !r) {
    base::log_warn("sync: could not persist device name: " + r.error());
    return tl::unexpected(CommandError::direct("local", "device renamed, but the name could not be saved locally: " + r.error()));
  }
  return {};
}

tl::expected<ipc::AccountInfoDto, CommandError> build_account_info(SyncRuntime& rt) {
  // Read once and used for the fields below as well as for compute_sync_status, so the identity
  // and the status shown are based on the same facts.
  ZV_ASSIGN_OR_RETURN(auto facts, read_account_info(rt));
  const store::LocalDevice local = rt.core->local_device();
  ipc::AccountInfoDto out;
  // The URL in a revocation record wins over the file, which is then not opened at all, so an
  // unreadable file cannot fail the call in that case. Without a data directory and without such a
  // record the field stays empty.
  if (facts.revoked && !facts.revoked->last_server_url.empty()) {
    out.last_server_url = facts.revoked->last_server_url;
  } else if (!rt.data_dir.empty()) {
    auto last = read_last_server_url(rt.data_dir / "last-server-url");
    if (!last) return tl::unexpected(CommandError::direct("account_read", std::move(last).error()));
    out.last_server_url = std::move(*last);
  }
  // The device id comes from the first source that has one: the signed-in state, then a non-empty
  // id in the revocation record, then the local device. A device revoked as "d1" whose local id is
  // now "d2" is therefore shown as "d1". Server URL and account id are filled only while signed
  // in.
  if (facts.state) {
    out.server_url = facts.state->server_url;
    out.account_id = facts.state->account_id;
    out.device_id = facts.state->device_id;
  } else if (facts.revoked && !facts.revoked->last_device_id.empty()) {
    out.device_id = facts.revoked->last_device_id;
  } else {
    out.device_id = local.id;
  }
  out.device_name = local.name;
  out.default_device_name = default_device_name();
  auto status = compute_sync_status(rt, facts);
  if (!status) return tl::unexpected(std::move(status.error()));
  out.status = std::move(*status);
  out.logged_in = facts.state.has_value();
  out.default_server_url = std::string(kDefaultServerUrl);
  return out;
}

base::Task<tl::expected<std::vector<ipc::CloudDeviceDto>, CommandError>> list_devices_flow(SyncRuntime& rt) {
  using Result = tl::expected<std::vector<ipc::CloudDeviceDto>, CommandError>;
  // current_session fails when rt.account is null, so this check has to come before rt.account is
  // dereferenced below.
  auto session = co_await current_session(rt);
  if (!session) co_return Result(tl::unexpect, CommandError::from_account_error(session.error()));
  cloud::AuthorisedCall<sync::DeviceListResponse> call = [](const sync::ApiClient& client, std::string token) {
    return cloud::fetch_device_list(client, std::move(token));
  };
  auto listed = co_await cloud::with_device_token<sync::DeviceListResponse>(*rt.account, std::move(*session), nullptr,
                                                                           std::move(call));
  // The error is either an account error or the API error of the request; to_account_error brings
  // both to one type before it is mapped for the page.
  if (!listed) co_return Result(tl::unexpect, CommandError::from_account_error(cloud::to_account_error(listed.error())));
  std::vector<ipc::CloudDeviceDto> out;
  out.reserve(listed->devices.size());
  for (const auto& d : listed->devices) out.push_back(ipc::cloud_device_dto(d));
  co_return Result(std::move(out));
}

namespace {

base::Task<void> listing_task(std::weak_ptr<SyncRuntime> weak, DeviceListing::Done done) {
  // Holds the runtime for the whole task. The task is detached and list_devices_flow keeps a
  // reference to the runtime across its suspensions, so a strong pointer has to live in this
  // frame. Each return path calls done once, because the requester has no other way to learn the
  // outcome.
  auto rt = weak.lock();
  if (!rt) {
    done(tl::unexpected(std::string("not logged in to sync")));
    co_return;
  }
  auto listed = co_await list_devices_flow(*rt);
  if (!listed) {
    done(tl::unexpected(std::move(listed.error().message)));
    co_return;
  }
  std::vector<ListedDevice> out;
  out.reserve(listed->size());
  for (auto& d : *listed) out.push_back(ListedDevice{std::move(d.id), std::move(d.name), std::move(d.platform)});
  done(std::move(out));
}

}  // namespace

std::shared_ptr<DeviceListing> make_device_listing(std::weak_ptr<SyncRuntime> weak) {
  auto listing = std::make_shared<DeviceListing>();
  // Captures a weak pointer, so a listing that is kept around does not keep the runtime alive. The
  // lock taken inside serves only to reach the executor; the task gets the weak pointer and locks
  // it again when it runs.
  listing->list_devices_flow = [weak](DeviceListing::Done done) {
    auto rt = weak.lock();
    if (!rt || !rt->runtime) return done(tl::unexpected(std::string("not logged in to sync")));
    base::spawn(rt->runtime->executor(), listing_task(weak, std::move(done)), boost::asio::detached);
  };
  return listing;
}

tl::expected<std::string, AccountError> clean_rename_input(std::string_view name) {
  // Trimming comes before the check, so blanks at the ends do not count towards the length: "
  // Desk  " is checked and returned as "Desk", and a name of blanks alone is checked as an empty
  // one.
  std::string trimmed(base::trim_white_space(name));
  ZV_TRY(crypto::check_device_name(trimmed), AccountError::invalid_input("device name: " + error.message()));
  return trimmed;
}

base::Task<tl::expected<void, CommandError>> rename_device_flow(SyncRuntime& rt, std::string device_id,
                                                                std::string name) {
  using Result = tl::expected<void, CommandError>;
  auto cleaned = clean_rename_input(name);
  if (!cleaned) co_return Result(tl::unexpect, CommandError::from_account_error(cleaned.error()));
  // The id goes into the request's path: nothing but a device id may get there.
  if (!proto::is_valid_id(device_id)) {
    co_return Result(tl::unexpect, CommandError::from_account_error(AccountError::invalid_input("device id")));
  }
  auto session = co_await current_session(rt);
  if (!session) co_return Result(tl::unexpect, CommandError::from_account_error(session.error()));
  // Captures copies of the id and the cleaned name, since the callable has to stay usable if the
  // request is made again with a renewed token. The monostate stands for "no value", because
  // with_device_token is asked for a result type and this request has none.
  cloud::AuthorisedCall<std::monostate> call = [device_id, new_name = *cleaned](const sync::ApiClient& client,
                                                                                std::string token)
      -> base::Task<tl::expected<std::monostate, ApiError>> {
    auto r = co_await cloud::rename_device_on_server(client, std::move(token), device_id, new_name);
    if (!r) co_return tl::unexpected(std::move(r.error()));
    co_return std::monostate{};
  };
  auto renamed = co_await cloud::with_device_token<std::monostate>(*rt.account, std::move(*session), nullptr,
                                                                  std::move(call));
  if (!renamed) co_return Result(tl::unexpect, CommandError::from_account_error(cloud::to_account_error(renamed.error())));
  // The server comes first and the local name follows only for this device. Renaming another
  // device ends here, and a refused request leaves the local name as it was.
  if (device_id != rt.core->local_device().id) co_return Result();
  auto local = [&rt, new_name = *cleaned]() -> Result {
    ZV_TRY(rt.core->rename_device(new_name), CommandError::from_account_error(AccountError::from_store_error(error)));
    // Writes the name as the core now holds it, not the text that was passed in, so the file and
    // the devices row agree.
    return persist_device_name(rt.data_dir, rt.core->local_device().name);
  };
  auto done = co_await blocking(rt, std::move(local));
  if (!done) co_return Result(tl::unexpect, CommandError::from_account_error(shutting_down()));
  co_return std::move(*done);
}

base::Task<tl::expected<void, AccountError>> remove_other_device(SyncRuntime& rt, std::string device_id) {
  using Result = tl::expected<void, AccountError>;
  // Checked before the session is loaded, because the id becomes part of the request path; a
  // malformed one costs neither a keychain read nor a request.
  if (!proto::is_valid_id(device_id)) co_return Result(tl::unexpect, AccountError::invalid_input("device id"));
  auto session = co_await current_session(rt);
  if (!session) co_return Result(tl::unexpect, std::move(session.error()));
  cloud::AuthorisedCall<std::monostate> call = [device_id](const sync::ApiClient& client, std::string token)
      -> base::Task<tl::expected<std::monostate, ApiError>> {
    auto r = co_await cloud::remove_device_on_server(client, std::move(token), device_id);
    if (!r) co_return tl::unexpected(std::move(r.error()));
    co_return std::monostate{};
  };
  auto removed = co_await cloud::with_device_token<std::monostate>(*rt.account, std::move(*session), nullptr,
                                                                  std::move(call));
  if (!removed) co_return Result(tl::unexpect, cloud::to_account_error(removed.error()));
  co_return Result();
}

namespace {

// Best effort: DELETE /v0/devices/{own id} with the stored token, once more after one renewal on a
// 401. Whether the server took it.
base::Task<bool> tell_server_device_leaves(cloud::Core& core, const store::SyncState& row) {
  // Built from the row the caller has just read, with the core's current generation, so request
  // and token lookup concern exactly the account being signed out. logout_flow calls this with the
  // session lock held.
  cloud::AccountSession session{core.session_snapshot().generation, row.account_id, row.device_id, row.server_url,
                                row.host_fingerprint};
  auto read = [&core, id = row.account_id]() { return cloud::read_token(core.keychain(), id); };
  auto token = co_await core.off_thread(read);
  // No answer, a failed read or no stored token: the server cannot be told, and the sign-out goes
  // on without it.
  if (!token || !*token) co_return false;
  std::string bearer = std::move(**token);
  auto client = cloud::api_client_for_session(core, session);
  if (!client) {
    cloud::detail::wipe_text(bearer);
    co_return false;
  }
  // The token is passed without being moved, since its text is still needed here, either for the
  // renewal or to be wiped.
  auto first = co_await cloud::remove_device_on_server(*client, bearer, row.device_id);
  if (first) {
    cloud::detail::wipe_text(bearer);
    co_return true;
  }
  // Only a 401 says that the token is the problem. A network failure or a 500, for example, would
  // not be cured by a new token, so the attempt ends there.
  if (first.error().kind != ApiError::Kind::Api || first.error().status != 401) {
    cloud::detail::wipe_text(bearer);
    co_return false;
  }
  // The old token is moved into the renewal, so the bearer is no longer wiped here; from this
  // point the fresh token is the text to wipe.
  auto fresh = co_await cloud::fresh_session_token(core, *client, session, std::move(bearer));
  if (!fresh || fresh->kind != cloud::SessionTokenOutcome::Kind::Fresh) co_return false;
  auto second = co_await cloud::remove_device_on_server(*client, fresh->token, row.device_id);
  cloud::detail::wipe_text(fresh->token);
  co_return second.has_value();
}

// What the flow leaves in the runtime once no account is signed in any more.
void forget_session_state(SyncRuntime& rt) {
  {
    // The two mutexes are taken one after the other, each in its own block and never nested, so no
    // lock order arises between them.
    base::MutexLock lock(rt.pairing_mutex);
    rt.open_pairings.clear();
  }
  {
    base::MutexLock lock(rt.start_mutex);
    // sync_now_flow takes a record that names the signed-in device and has not failed as a running
    // engine, so the record has to go together with the account.
    rt.engine_start_record.reset();
  }
  set_keychain_issue(rt, std::nullopt);
}

}  // namespace

base::Task<tl::expected<void, AccountError>> logout_flow(SyncRuntime& rt) {
  using Result = tl::expected<void, AccountError>;
  cancel_all_pairings(rt);
  // No pairing run may begin (or go on) while the account is being signed out.
  std::optional<account::AccountPairingTable::SignOutGuard> pairing_guard;
  // The guard lives until the coroutine ends, so it also covers the wait for the session lock and
  // the local reset, not just this call.
  if (rt.pairings) pairing_guard.emplace(rt.pairings->cancel_all());
  // The engine is stopped before the session lock is requested and before the row is reset, so it
  // is not working on an account whose state is being removed.
  if (rt.engine) co_await cloud::stop_engine(rt.engine);
  if (!rt.account) co_return Result(tl::unexpect, not_logged_in());
  cloud::Core& core = *rt.account;
  // Used only for the log line. A server that could not be told does not turn a local sign-out
  // into a failure.
  bool server_notified = false;
  Result outcome;
  {
    // Held over the read, the server request and the reset. enable_sync_flow and
    // join_with_recovery_code_flow take the same lock, so no sign-in can slip in between these
    // steps.
    auto session_guard = co_await core.lock_session();
    auto read_row = [&core]() { return core.store()->get_sync_state(); };
    // The result has three layers, tested from the outside in: no answer from the thread, a store
    // error, and no row. Only when all three are passed does ***row name a signed-in account.
    auto row = co_await core.off_thread(read_row);
    if (!row) {
      outcome = Result(tl::unexpect, shutting_down());
    } else if (!*row) {
      outcome = Result(tl::unexpect, AccountError::from_store_error((*row).error()));
    } else if (!**row) {
      // No account: finish a sign-out whose reset already happened (after a revocation, or a
      // logout before this one).
      auto finish = [&core]() -> Result {
        ZV_ASSIGN_OR_RETURN(auto last, store::last_account_id(*core.store()),
            AccountError::from_store_error(error));
        // No remembered account id means that there is nothing left to finish, so the caller
        // simply hears that it is not logged in.
        if (!last) return tl::unexpected(not_logged_in());
        ZV_TRY(store::clear_device_revoked(*core.store()), AccountError::from_store_error(error));
        // Taken inside the off-thread work and released when it returns, so this lock is never
        // held across a suspension of the coroutine.
        base::MutexLock lock(core.credential_lock());
        ZV_TRY(cloud::clear_account_keychain(core.keychain(), *last), cloud::sign_out_message(error));
        return {};
      };
      auto finished = co_await core.off_thread(finish);
      outcome = finished ? std::move(*finished) : Result(tl::unexpect, shutting_down());
    } else {
      const store::SyncState signed_in = ***row;
      server_notified = co_await tell_server_device_leaves(core, signed_in);
      // Telling the server may take long and may renew the token, so the row is read again, and
      // the reset works on the current one. If it has vanished in the meantime, the result is "not
      // logged in".
      auto again = co_await core.off_thread(read_row);
      if (!again) {
        outcome = Result(tl::unexpect, shutting_down());
      } else if (!*again) {
        outcome = Result(tl::unexpect, AccountError::from_store_error((*again).error()));
      } else if (!**again) {
        outcome = Result(tl::unexpect, not_logged_in());
      } else {
        // Failure can come back in two ways: as the error of the call, or as an error carried
        // inside a successful result. Only an empty inner value counts as signed out.
        auto signed_out = co_await cloud::sign_out_local(core, std::move(***again), false);
        if (!signed_out) {
          outcome = Result(tl::unexpect, std::move(signed_out.error()));
        } else if (*signed_out) {
          outcome = Result(tl::unexpect, std::move(**signed_out));
        }
      }
    }
  }
  if (outcome) {
    base::log_info(std::string("sync: logged out (server_notified=") + (server_notified ? "true" : "false") + ")");
    forget_session_state(rt);
    co_return outcome;
  }
  // A failed sign-out may still have removed the account before it failed, so the stored state
  // decides. The runtime's session state is kept only if a row is really found.
  auto still = [&rt]() { return rt.core->get_sync_state(); };
  auto row = co_await blocking(rt, std::move(still));
  const bool signed_in = row && *row && **row;
  if (!signed_in) forget_session_state(rt);
  co_return outcome;
}

base::Task<tl::expected<std::string, AccountError>> generate_recovery_code(SyncRuntime& rt) {
  using Result = tl::expected<std::string, AccountError>;
  if (!rt.account) co_return Result(tl::unexpect, not_logged_in());
  cloud::Core& core = *rt.account;
  auto slot = recovery_slot(rt);
  // Held to the end of the call. A second request waits here and then sees what the first one left
  // in the slot, so two codes are never sent side by side.
  auto held = co_await slot->mutex.lock();
  auto& pending = slot->pending;
  auto session = co_await cloud::load_account_session(core);
  if (!session) co_return Result(tl::unexpect, std::move(session.error()));
  // Whether the server may already hold the material of this run.
  bool uncertain = false;
  if (pending && same_session(pending->session, *session)) {
    // Material left by an earlier call may already be on the server. Starting as uncertain makes
    // sure that even a plain refusal in this run does not discard it.
    uncertain = true;
  } else {
    pending.reset();
    auto make = [&core, id = session->account_id]() -> tl::expected<crypto::NewRecovery, AccountError> {
      ZV_ASSIGN_OR_RETURN(auto dk, cloud::read_data_key(core.keychain(), id));
      ZV_ASSIGN_OR_RETURN(auto made, crypto::create_recovery(dk), AccountError::from_crypto_error(error));
      return made;
    };
    // Reading the data key goes to the keychain, which may block, so the material is made off the
    // coroutine's thread.
    auto made = co_await core.off_thread(make);
    if (!made) co_return Result(tl::unexpect, shutting_down());
    if (!*made) co_return Result(tl::unexpect, std::move((*made).error()));
    pending.emplace(PendingRecovery{*session, std::move(**made)});
  }
  const crypto::RecoverySetRequest request = crypto::RecoverySetRequest::create(pending->material);
  AccountError last;
  bool stored = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The shift uses the attempt number: no wait before attempt 0, then 250 << 1 = 500 ms and 250
    // << 2 = 1000 ms, at most 1.5 seconds of waiting in all.
    if (attempt > 0) co_await base::sleep_for(std::chrono::milliseconds(250 << attempt));
    cloud::AuthorisedCall<std::monostate> call = [request](const sync::ApiClient& client, std::string token)
        -> base::Task<tl::expected<std::monostate, ApiError>> {
      auto r = co_await cloud::set_recovery(client, std::move(token), request);
      if (!r) co_return tl::unexpected(std::move(r.error()));
      co_return std::monostate{};
    };
    auto put = co_await cloud::with_device_token<std::monostate>(core, *session, nullptr, std::move(call));
    if (put) {
      stored = true;
      break;
    }
    if (auto* own = std::get_if<AccountError>(&put.error())) {
      last = *own;
      // Server and network trouble may pass, so it uses up another attempt; any other account
      // error ends the loop at once.
      if (own->kind == AccountError::Kind::Server || own->kind == AccountError::Kind::Network) continue;
      break;
    }
    const ApiError& api = base::remaining_alternative<ApiError, AccountError>(put.error());
    last = AccountError::from_api_error(api);
    // The request may have been stored although its answer was lost or was a 5xx. The flag is
    // never cleared again: a 503 followed by a 400 ends the loop, but the material is still kept
    // for the next call.
    if (api.kind == ApiError::Kind::Network || (api.kind == ApiError::Kind::Api && api.status >= 500)) {
      uncertain = true;
      continue;
    }
    break;
  }
  auto current = [&core, s = *session]() { return cloud::account_session_is_current(core, s); };
  auto still = co_await core.off_thread(current);
  // The account may have changed while the requests and sleeps ran. The code would then belong to
  // a session that is gone, so it is dropped even if the server stored it.
  if (!still || !*still) {
    pending.reset();
    co_return Result(tl::unexpect, not_logged_in());
  }
  if (!stored) {
    // Material that the server surely refused is thrown away, and the next call makes a new code.
    // Uncertain material stays, so the next call of the same session sends it again.
    if (!uncertain) pending.reset();
    co_return Result(tl::unexpect, std::move(last));
  }
  // The text has to be made before the reset, which destroys the secret it is formatted from.
  auto text = crypto::format_recovery_code(pending->material.secret);
  pending.reset();
  co_return Result(std::string(text.as_text()));
}

std::optional<std::string> kept_recovery_code(SyncRuntime& rt) {
  if (!rt.account) return std::nullopt;
  auto slot = recovery_slot(rt);
  if (!slot->pending) return std::nullopt;
  return std::string(crypto::format_recovery_code(slot->pending->material.secret).as_text());
}

base::Task<cloud::OrCancelled<tl::expected<void, CommandError>>> sync_now_flow(SyncRuntime& rt) {
  using Result = tl::expected<void, CommandError>;
  // Facts and status are taken in one piece of blocking work, and the status is computed from
  // those same facts, so the decision below does not mix two reads.
  auto read = [&rt]() -> tl::expected<std::pair<AccountFacts, SyncStatusDto>, CommandError> {
    ZV_ASSIGN_OR_RETURN(auto facts, read_account_info(rt));
    ZV_ASSIGN_OR_RETURN(auto status, compute_sync_status(rt, facts));
    return std::pair{std::move(facts), std::move(status)};
  };
  auto got = co_await blocking(rt, std::move(read));
  if (!got) co_return Result(tl::unexpect, CommandError::direct("account_read", "blocking task cancelled (runtime shut down)"));
  if (!*got) co_return Result(tl::unexpect, std::move((*got).error()));
  const auto& [facts, status] = **got;
  // A keyring that could not answer at the last start is asked again now.
  const bool startable = facts.state && facts.state->enabled &&
                         (!status.issue || *status.issue == "engine_start" || *status.issue == "keychain");
  // Startable means a signed-in, enabled account with no issue, or with one that a new start may
  // clear ("engine_start" or "keychain"). With any other issue the engine is only woken.
  if (startable && rt.engine) {
    bool running = false;
    {
      // The answer is copied into a plain bool so that the mutex is released before the engine
      // start is awaited.
      base::MutexLock lock(rt.start_mutex);
      // A record counts only for the current device and only if it did not fail. With a record for
      // "d1" while "d2" is signed in, running stays false and the engine is started for "d2".
      running = rt.engine_start_record && rt.engine_start_record->device_id == facts.state->device_id &&
                !rt.engine_start_record->failed;
    }
    if (!running) {
      ZV_CO_ASSIGN_OR_RETURN(auto started, co_await engine_start_logged(rt, facts.state->device_id));
      if (!started) co_return Result(tl::unexpect, CommandError::direct("local", "Sync engine did not start"));
      co_return Result();
    }
  }
  co_await wake_engine(rt);
  co_return Result();
}

}  // namespace zorvane::desktop
