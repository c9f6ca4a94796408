/*
 * Starts the runs that bring a new device into an account and lets callers follow them. start_show
 * and start_enter derive the pair session id from the code, choose a server and register a run in
 * the table under the Core's session lock. They then hand a HostStart (signed in) or a JoinerStart
 * (signed out) to spawn_run, whose task plays the role, records the result and removes the
 * server's pair session where needed. The other methods reach the same run object by its id. Once
 * a run is registered, a start that fails has to end it before returning.
 */
#include "core/account/flows/pairing.hpp"

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/account/flows/pairing_run.hpp"
#include "base/overloaded.hpp"
#include "core/store/lan/operations.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::account {

using namespace pairing_run;

namespace {

// ---- the run ----

using RoleStart = std::variant<HostStart, JoinerStart>;

// The parameters are taken by value because this coroutine can be spawned detached and outlive its
// caller's locals. The || operator completes with whichever side finishes first and cancels the
// other, so a silent server does not hold the task much beyond kCleanupLimit. The outcome is
// dropped because the run has already been ended by then.
base::Task<void> delete_session_direct(ApiClient client, std::string sid) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (sync::delete_pair_session(client, std::move(sid), std::nullopt) || base::sleep_for(kCleanupLimit));
}

// The host's counterpart of delete_session_direct, with the same time limit: the delete goes
// through with_device_token, which supplies the device token that the call passes on.
base::Task<void> delete_session_authorised(cloud::Core& core, cloud::AccountSession session, std::string sid) {
  using namespace asio::experimental::awaitable_operators;
  // Cleanup happens after the run has ended, so a check such as the one in start_show, which turns
  // false on cancellation or expiry, would stop the delete just when it is needed.
  cloud::LivenessCheck always = [] { return true; };
  // The lambda is a coroutine that reads sid from its closure, so the closure has to exist until
  // the coroutine has ended. Keeping it in a named local that spans the co_await ensures that.
  cloud::AuthorisedCall<Unit> call = [sid](const ApiClient& client,
                                           std::string token) -> base::Task<tl::expected<Unit, ApiError>> {
    auto r = co_await sync::delete_pair_session(client, sid, std::move(token));
    if (!r) co_return tl::unexpected(r.error());
    co_return Unit{};
  };
  (void)co_await (cloud::with_device_token<Unit>(core, std::move(session), always, call) ||
                  base::sleep_for(kCleanupLimit));
}

// Owns the context and the start data for the whole run, since the entry point that spawned it
// returns long before the exchange is over.
base::Task<void> run_account_pairing(PairingContext c, RoleStart start) {
  RoleResult result;
  if (auto* host = std::get_if<HostStart>(&start)) {
    result = co_await run_host(c, std::move(*host));
  } else {
    result = co_await run_joiner(c, base::remaining_alternative<JoinerStart, HostStart>(std::move(start)));
  }
  // The result is recorded before the cleanup, so whoever follows the run sees its end without
  // waiting up to kCleanupLimit for the delete.
  c.run->finish(result);
  // The pair session is deleted only after a failure other than CodeUsed, and only if this device
  // created it. A run that entered a code shown elsewhere does not have the flag set by
  // start_enter.
  if (!result || *result == Failure::CodeUsed || !c.run->server_session_created.load()) co_return;
  // The start functions fill exactly one of the two: a joiner gets client and deletes without a
  // token, a host gets session and deletes with its device token.
  if (c.client) {
    co_await delete_session_direct(*c.client, c.sid);
  } else if (c.session) {
    co_await delete_session_authorised(c.core, *c.session, c.sid);
  }
}

// The completion handler receives a null pointer after a normal end. Otherwise the exception is
// rethrown only to get at its text, and both catch blocks keep it from leaving the handler.
void spawn_run(const asio::any_io_executor& ex, PairingContext c, RoleStart start) {
  base::spawn(ex, run_account_pairing(std::move(c), std::move(start)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      base::log_error(std::string("pairing: the run task ended with an exception: ") + x.what());
    } catch (...) {
      base::log_error("pairing: the run task ended with an exception");
    }
  });
}

// ---- choosing the server ----

tl::expected<std::optional<PairingServer>, AccountError> read_pairing_store_state(cloud::Core& core,
                                                                                  std::optional<PairingServer> candidate) {
  // Combines the candidate with the server this device last used. With nothing stored, the
  // candidate is returned as it came, which may be empty. The candidate also wins if its URL
  // differs from the stored one, so the stored fingerprint is applied only to the server it was
  // recorded for.
  ZV_ASSIGN_OR_RETURN(auto stored, store::last_server_url(*core.store()), AccountError::from_store_error(error));
  if (!stored || stored->empty()) return candidate;
  auto url = sync::normalize_server_url(*stored);
  // A stored URL that no longer normalises is an error only when there is no candidate to use in
  // its place.
  if (!url) {
    if (candidate) return candidate;
    return tl::unexpected(AccountError::invalid_server_url(std::move(url.error())));
  }
  if (candidate && candidate->url != *url) return candidate;
  ZV_ASSIGN_OR_RETURN(auto pin, store::last_host_fingerprint(*core.store()), AccountError::from_store_error(error));
  if (pin) {
    // For one URL with stored pin A, a candidate with pin B is refused, while a candidate with pin
    // A or with none gets the server with pin A. A link without a fingerprint therefore cannot
    // drop a pin the device already holds.
    if (candidate && candidate->fingerprint && *candidate->fingerprint != *pin) {
      return tl::unexpected(AccountError::Kind::PairingServerChanged);
    }
    return PairingServer{std::move(*url), *pin};
  }
  return PairingServer{std::move(*url), candidate ? candidate->fingerprint : std::nullopt};
}

// server is empty when neither the input nor the store names one; the start functions turn that
// into "server url required".
struct ChosenServer {
  std::optional<PairingServer> server;
  bool needs_manual = false;
};

// The order of precedence is the signed-in account's server, then the one in the input, then the
// typed one, and the last two are still compared with the stored server. For a signed-in device
// the other arguments are ignored here, so a caller that must refuse a different server has to
// compare afterwards, as start_show does.
tl::expected<ChosenServer, AccountError> choose_pairing_server(cloud::Core& core,
                                                                const std::optional<store::SyncState>& signed_in,
                                                                const std::optional<PairingServer>& input_server,
                                                                std::optional<std::string_view> manual,
                                                                const std::optional<base::Fingerprint>& manual_pin) {
  if (signed_in) {
    ZV_ASSIGN_OR_RETURN(auto url, sync::normalize_server_url(signed_in->server_url),
        AccountError::invalid_server_url(std::move(error)));
    return ChosenServer{PairingServer{std::move(url), signed_in->host_fingerprint}, false};
  }
  std::optional<PairingServer> candidate = input_server;
  if (!candidate && manual) {
    std::string_view t = *manual;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    // Text of nothing but white space counts as no typed server, so the stored one can still be
    // used.
    if (!t.empty()) {
      ZV_ASSIGN_OR_RETURN(auto url, sync::normalize_server_url(t), AccountError::invalid_server_url(std::move(error)));
      candidate = PairingServer{std::move(url), manual_pin};
    }
  }
  ZV_ASSIGN_OR_RETURN(auto server, read_pairing_store_state(core, std::move(candidate)));
  // needs_manual says only that the input itself named no server. It stays true when the typed or
  // stored server was chosen, so it can be true together with a filled server.
  return ChosenServer{std::move(server), !input_server};
}

// The server to put in a link or to contact: a pinned server on this machine cannot be reached by
// another device (this build keeps no LAN address of its own host).
tl::expected<PairingServer, AccountError> resolve_pairing_server(const PairingServer& server) {
  // Both conditions are needed: a loopback URL without a fingerprint passes, and so does a pinned
  // server at any other address.
  if (server.fingerprint && is_loopback_server_url(server.url)) {
    return tl::unexpected(AccountError::invalid_input("set the LAN address of this host first"));
  }
  return server;
}

tl::expected<PairingShowReply, AccountError> pairing_show_reply(const std::string& pairing_id,
                                                                const proto::PairingCode& code,
                                                                const PairingServer& server, std::int64_t expires_at_ms) {
  ZV_ASSIGN_OR_RETURN(auto link, proto::PairLink::format(proto::pairing_code_str(code), server.url, server.fingerprint),
      AccountError::invalid_input(std::string(error.message())));
  const auto shown = proto::format_pairing_code(code);
  return PairingShowReply{pairing_id, std::string(shown.as_text()), std::move(link), server.url, expires_at_ms};
}

// An empty result means signed out, and the start functions pick the role by it. The generation is
// passed in so that the session can later be compared with the Core's current one.
std::optional<cloud::AccountSession> session_of(const std::optional<store::SyncState>& row,
                                                std::shared_ptr<const store::ResetGeneration> generation) {
  if (!row) return std::nullopt;
  return cloud::AccountSession{std::move(generation), row->account_id, row->device_id, row->server_url,
                               row->host_fingerprint};
}

AccountError pairing_ended() { return AccountError::invalid_input("pairing ended"); }

// The run is still wanted: not cancelled, in time, and the device still signed out as it was.
bool joiner_run_live(cloud::Core& core, const RunPtr& run) {
  return !run->cancel_token().is_cancelled() && !run->expired() &&
         cloud::signed_out_is_current(core, run->params().session_generation);
}

}  // namespace

// ---- the entry points ----

AccountPairings::AccountPairings(cloud::Core& core, AccountContext context)
    : core_(core), context_(context), listeners_(std::make_shared<PairingListeners>()), table_(listeners_) {
  // A removed device's sign-out ends the run it shows or follows (the caller tells the listeners).
  core_.set_pairing_canceller([this]() -> std::optional<std::string> {
    // Only one id is handed back, and nothing when no run was under way.
    const auto ended = table_.cancel_current();
    if (ended.empty()) return std::nullopt;
    return ended.front()->id();
  });
}

// The canceller captures this, so leaving it installed would let the Core call into a destroyed
// object.
AccountPairings::~AccountPairings() { core_.set_pairing_canceller(nullptr); }

tl::expected<AccountPairingStatus, AccountError> AccountPairings::status(std::string_view id) const {
  ZV_ASSIGN_OR_RETURN(auto run, table_.find(id));
  return run->snapshot();
}

tl::expected<void, AccountError> AccountPairings::confirm(std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto run, table_.find(id));
  return run->confirm();
}

tl::expected<void, AccountError> AccountPairings::cancel(std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto run, table_.find(id));
  // Ends the run through the same call that the start functions use when they fail, so its
  // listeners hear of it in the same way.
  run->fail_and_notify(Failure::Cancelled);
  return {};
}

tl::expected<bool, AccountError> AccountPairings::limit_reached(std::string_view id) const {
  ZV_ASSIGN_OR_RETURN(auto run, table_.find(id));
  return run->device_limit_reached.load();
}

// Gives the pages a preview by the same choice of server that start_enter makes, but registers no
// run. Without a server the URL stays empty and insecure_http stays false.
tl::expected<PairingInspectReply, AccountError> AccountPairings::inspect(std::string_view input,
                                                                         std::optional<std::string_view> manual) {
  ZV_ASSIGN_OR_RETURN(auto parsed, parse_pairing_input(input));
  ZV_ASSIGN_OR_RETURN(auto row, core_.store()->get_sync_state(), AccountError::from_store_error(error));
  ZV_ASSIGN_OR_RETURN(auto chosen, choose_pairing_server(core_, row, parsed.server, manual, std::nullopt));
  PairingInspectReply reply;
  reply.kind = parsed.kind;
  if (chosen.server) {
    reply.server_url = chosen.server->url;
    reply.insecure_http = chosen.server->url.rfind("http://", 0) == 0;
  }
  reply.needs_manual_server = chosen.needs_manual;
  return reply;
}

tl::expected<CheckedServer, AccountError> AccountPairings::check_server(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string url;
  if (t.empty()) {
    ZV_ASSIGN_OR_RETURN(auto stored, read_pairing_store_state(core_, std::nullopt));
    if (stored) url = stored->url;
  }
  // Reached with typed text, and also with blank text when no server is stored; in the second case
  // normalize_server_url decides what the blank text yields.
  if (url.empty()) {
    ZV_ASSIGN_OR_RETURN(auto normal, sync::normalize_server_url(text),
        AccountError::invalid_server_url(std::move(error)));
    url = std::move(normal);
  }
  // Worked out before the return statement, which moves url away.
  const bool insecure = url.size() >= 7 && url.rfind("http://", 0) == 0;
  return CheckedServer{std::move(url), insecure};
}

// Registers the run first, then does the server work its role needs, and answers only after the
// run's task has been spawned. The reply is built before the first request, so a link that cannot
// be formatted leaves no session on the server.
base::Task<tl::expected<PairingShowReply, AccountError>> AccountPairings::start_show(
    std::optional<std::string> server_url, std::optional<base::Fingerprint> fingerprint) {
  using Result = tl::expected<PairingShowReply, AccountError>;
  ZV_CO_ASSIGN_OR_RETURN(auto code, crypto::generate_pairing_code(), AccountError::from_crypto_error(error));
  const auto sid_bytes = crypto::derive_pair_session_id(code);
  const std::string sid = sync::encode_base64_16(sid_bytes);

  RunPtr run;
  std::optional<cloud::AccountSession> session;
  PairingServer server;
  {
    std::optional<AccountError> refusal;
    std::vector<RunPtr> to_tell;
    {
      // The lock covers reading the account row and registering the run, so a sign-in or sign-out
      // that takes the same lock cannot change the role or the server in between.
      auto guard = co_await core_.lock_session();
      auto generation = core_.session_snapshot().generation;
      // Capturing by reference works because the coroutine waits for the job inside this scope.
      // The job fills session and server, which are read once it is done.
      auto begin_job = [&]() -> tl::expected<AccountPairingTable::Begin, AccountError> {
        ZV_ASSIGN_OR_RETURN(auto row, core_.store()->get_sync_state(), AccountError::from_store_error(error));
        session = session_of(row, generation);
        auto chosen = choose_pairing_server(core_, row, std::nullopt,
                                            server_url ? std::optional<std::string_view>(*server_url) : std::nullopt,
                                            fingerprint);
        if (!chosen) return tl::unexpected(std::move(chosen.error()));
        if (!chosen->server) return tl::unexpected(AccountError::invalid_input("server url required"));
        server = std::move(*chosen->server);
        // The requested URL is compared as given with the normalised one, so callers pass the
        // normalised form, such as check_server returns. This is what holds a signed-in device to
        // its own server, and a fingerprint that is given must match too.
        if ((server_url && *server_url != server.url) || (fingerprint && server.fingerprint != fingerprint)) {
          return tl::unexpected(AccountError::Kind::PairingServerChanged);
        }
        AccountPairingParams params{server.url, server.fingerprint, generation,
                                    session ? AccountPairingRole::ExistingDevice : AccountPairingRole::NewDevice};
        return table_.begin(*core_.store(), sid_bytes, std::move(params));
      };
      auto begun = co_await core_.off_thread(begin_job);
      // The outer result tells whether the job ran at all, the inner one carries the job's own
      // error.
      if (!begun) co_return tl::unexpected(AccountError::local_db("blocking task cancelled (runtime shut down)"));
      if (!*begun) co_return tl::unexpected(std::move(begun->error()));
      auto& b = **begun;
      to_tell = std::move(b.to_tell);
      using K = AccountPairingTable::Begin::Kind;
      // The code has just been generated, so a run that already exists for its session id, or a
      // new one that is finished at once, means the code cannot be shown.
      if (b.kind == K::Existing || (b.kind == K::New && b.run->finished())) {
        refusal = AccountError::crypto("pairing code collision");
      } else if (b.kind == K::ServerChanged) {
        refusal = AccountError(AccountError::Kind::PairingServerChanged);
      } else {
        run = b.run;
      }
    }
    // Listeners are told after the lock is released, so what they do does not run under it. This
    // also comes before the refusal is returned, because begin can name runs to tell even when it
    // refuses this one.
    broadcast_to_listeners(to_tell);
    if (refusal) co_return tl::unexpected(std::move(*refusal));
  }

  auto ex = co_await asio::this_coro::executor;
  // From here on the run is in the table, so each early return goes through this helper. A plain
  // return would leave a run that no task will ever finish.
  const auto fail = [&](AccountError e) -> Result {
    run->fail_and_notify(Failure::Cancelled);
    return tl::unexpected(std::move(e));
  };
  const std::int64_t expires = run->snapshot().expires_at_ms;
  PairingContext ctx{core_, run, sid, std::nullopt, std::nullopt, nullptr, timings_};

  if (session) {
    auto shown = resolve_pairing_server(server);
    if (!shown) co_return fail(std::move(shown.error()));
    auto reply = pairing_show_reply(run->id(), code, *shown, expires);
    if (!reply) co_return fail(std::move(reply.error()));
    auto host = crypto::PairingSession::create(proto::PairingCode(code), crypto::ShowMode::ExistingShows);
    if (!host) co_return fail(AccountError::from_crypto_error(host.error()));
    const auto sess = *session;
    // The lambda holds its own copies of the session and the run, and turns false once the account
    // session changes or the run is cancelled or expires.
    cloud::LivenessCheck wanted = [this, sess, run]() {
      return cloud::account_session_is_current(core_, sess) && !run->cancel_token().is_cancelled() && !run->expired();
    };
    crypto::CreatePairSessionRequest body{sid_bytes, crypto::ShowMode::ExistingShows};
    cloud::AuthorisedCall<Unit> create = [body](const ApiClient& client,
                                                std::string token) -> base::Task<tl::expected<Unit, ApiError>> {
      auto r = co_await sync::pair_session_create_authorised(client, std::move(token), body);
      if (!r) co_return tl::unexpected(r.error());
      co_return Unit{};
    };
    auto created = co_await cloud::with_device_token<Unit>(core_, sess, wanted, create);
    if (!created) co_return fail(cloud::to_account_error(created.error()));
    // Set only after the server has accepted the session, because run_account_pairing reads this
    // flag to decide whether there is something to delete.
    run->server_session_created.exchange(true);
    ctx.session = sess;
    // The last field of HostStart and the second of JoinerStart are both true when the new device
    // shows the code: false here, true for the host in start_enter.
    spawn_run(ex, std::move(ctx), RoleStart(HostStart{std::move(*host), shown->url, shown->fingerprint, false}));
    co_return std::move(*reply);
  }

  // A device that is not signed in shows the code and joins.
  auto client = ApiClient::create(server.url, server.fingerprint, context_.request_timeout);
  if (!client) co_return fail(AccountError::from_api_error(client.error()));
  auto device = store::device_registration_record(*core_.store(), std::nullopt, true);
  if (!device) co_return fail(std::move(device.error()));
  auto credential = crypto::random_key32();
  if (!credential) co_return fail(AccountError::from_crypto_error(credential.error()));
  auto reply = pairing_show_reply(run->id(), code, server, expires);
  if (!reply) co_return fail(std::move(reply.error()));
  auto joiner = crypto::PairingSession::start_claim_with_credential(proto::PairingCode(code), crypto::ShowMode::NewShows,
                                                                    device->name, device->platform, *credential);
  if (!joiner) co_return fail(AccountError::from_crypto_error(joiner.error()));
  auto claim = joiner->claim_bytes();
  if (!claim) co_return fail(AccountError::from_crypto_error(claim.error()));

  // No run task exists yet to clean up, so this helper does it. The delete is spawned on its own,
  // and the caller gets the error without waiting for it.
  const auto fail_joined = [&](AccountError e) -> Result {
    run->fail_and_notify(Failure::Cancelled);
    if (run->server_session_created.load()) {
      base::spawn(ex, delete_session_direct(*client, sid), asio::detached);
    }
    return tl::unexpected(std::move(e));
  };
  if (!joiner_run_live(core_, run)) co_return fail_joined(pairing_ended());
  crypto::CreatePairSessionRequest create_body{sid_bytes, crypto::ShowMode::NewShows};
  auto created = co_await sync::create_pair_session(*client, create_body, run->cancel_token());
  // An empty outer result is reported as an ended pairing; an error from the server sits in the
  // inner result and is passed on.
  if (!created) co_return fail_joined(pairing_ended());
  if (!*created) co_return fail_joined(AccountError::from_api_error(created->error()));
  // The flag is set before the next liveness check, so that a run cancelled during the request
  // still has its new session deleted by fail_joined.
  run->server_session_created.exchange(true);
  if (!joiner_run_live(core_, run)) co_return fail_joined(pairing_ended());
  crypto::PairClaimRequest claim_body{*claim};
  auto posted = co_await sync::post_pair_claim(*client, sid, std::move(claim_body), run->cancel_token());
  if (!posted) co_return fail_joined(pairing_ended());
  if (!*posted) co_return fail_joined(AccountError::from_api_error(posted->error()));
  if (!joiner_run_live(core_, run)) co_return fail_joined(pairing_ended());

  ctx.client = *client;
  ctx.signed_out_generation = run->params().session_generation;
  spawn_run(ex, std::move(ctx),
            RoleStart(JoinerStart{std::move(*joiner), true, server.url, server.fingerprint, std::move(*device),
                                  std::move(*credential)}));
  co_return std::move(*reply);
}

// Follows the same path as start_show up to the registered run, but sends no pairing request
// itself: the spawned task does that, so the id comes back early and later failures show in the
// run's status.
base::Task<tl::expected<std::string, AccountError>> AccountPairings::start_enter(std::string input,
                                                                                std::optional<std::string> manual) {
  auto parsed = parse_pairing_input(input);
  // The input contains the code, so it is wiped as soon as it is parsed, and before the error
  // check so that rejected input is wiped too.
  wipe_bytes(input.data(), input.size());
  if (!parsed) co_return tl::unexpected(std::move(parsed.error()));
  const auto sid_bytes = crypto::derive_pair_session_id(parsed->code);
  const std::string sid = sync::encode_base64_16(sid_bytes);

  RunPtr run;
  std::optional<cloud::AccountSession> session;
  PairingServer server;
  std::optional<AccountError> refusal;
  std::vector<RunPtr> to_tell;
  std::string existing_id;
  {
    auto guard = co_await core_.lock_session();
    auto generation = core_.session_snapshot().generation;
    auto begin_job = [&]() -> tl::expected<AccountPairingTable::Begin, AccountError> {
      ZV_ASSIGN_OR_RETURN(auto row, core_.store()->get_sync_state(), AccountError::from_store_error(error));
      session = session_of(row, generation);
      auto chosen = choose_pairing_server(core_, row, parsed->server,
                                          manual ? std::optional<std::string_view>(*manual) : std::nullopt, std::nullopt);
      if (!chosen) return tl::unexpected(std::move(chosen.error()));
      if (!chosen->server) return tl::unexpected(AccountError::invalid_input("server url required"));
      server = std::move(*chosen->server);
      // Checked before the run is registered, so a refused loopback server leaves nothing in the
      // table to end.
      if (session) {
        ZV_ASSIGN_OR_RETURN(auto resolved, resolve_pairing_server(server));
        server = std::move(resolved);
      }
      AccountPairingParams params{server.url, server.fingerprint, generation,
                                  session ? AccountPairingRole::ExistingDevice : AccountPairingRole::NewDevice};
      return table_.begin(*core_.store(), sid_bytes, std::move(params));
    };
    auto begun = co_await core_.off_thread(begin_job);
    if (!begun) co_return tl::unexpected(AccountError::local_db("blocking task cancelled (runtime shut down)"));
    if (!*begun) co_return tl::unexpected(std::move(begun->error()));
    auto& b = **begun;
    to_tell = std::move(b.to_tell);
    using K = AccountPairingTable::Begin::Kind;
    // Entering a code whose run is already in the table is no error: the caller gets the id of
    // that run and no second task is started.
    if (b.kind == K::Existing) {
      existing_id = b.existing_id;
    } else if (b.kind == K::ServerChanged) {
      refusal = AccountError(AccountError::Kind::PairingServerChanged);
    } else {
      run = b.run;
    }
  }
  broadcast_to_listeners(to_tell);
  if (refusal) co_return tl::unexpected(std::move(*refusal));
  if (!existing_id.empty()) co_return existing_id;
  if (run->finished()) co_return run->id();  // code_used: the status tells

  auto ex = co_await asio::this_coro::executor;
  PairingContext ctx{core_, run, sid, std::nullopt, std::nullopt, nullptr, timings_};
  const auto fail = [&](AccountError e) -> tl::expected<std::string, AccountError> {
    run->fail_and_notify(Failure::Cancelled);
    return tl::unexpected(std::move(e));
  };
  if (session) {
    // The mode names who shows the code, not who is calling: this device is signed in and typed
    // the code, so the new device is the one showing it.
    auto host = crypto::PairingSession::create(std::move(parsed->code), crypto::ShowMode::NewShows);
    if (!host) co_return fail(AccountError::from_crypto_error(host.error()));
    ctx.session = *session;
    spawn_run(ex, std::move(ctx), RoleStart(HostStart{std::move(*host), server.url, server.fingerprint, true}));
    co_return run->id();
  }
  auto client = ApiClient::create(server.url, server.fingerprint, context_.request_timeout);
  if (!client) co_return fail(AccountError::from_api_error(client.error()));
  auto device = store::device_registration_record(*core_.store(), std::nullopt, true);
  if (!device) co_return fail(std::move(device.error()));
  auto credential = crypto::random_key32();
  if (!credential) co_return fail(AccountError::from_crypto_error(credential.error()));
  auto joiner = crypto::PairingSession::start_claim_with_credential(
      std::move(parsed->code), crypto::ShowMode::ExistingShows, device->name, device->platform, *credential);
  if (!joiner) co_return fail(AccountError::from_crypto_error(joiner.error()));
  ctx.client = std::move(*client);
  // The joiner's task is given the generation under which the device was signed out when the run
  // was registered, not the one current now.
  ctx.signed_out_generation = run->params().session_generation;
  spawn_run(ex, std::move(ctx),
            RoleStart(JoinerStart{std::move(*joiner), false, server.url, server.fingerprint, std::move(*device),
                                  std::move(*credential)}));
  co_return run->id();
}

}  // namespace zorvane::account
