// The new device's side of a pairing run (see pairing_run.hpp).
#include "core/account/flows/pairing_run.hpp"

#include "base/expected_macros.hpp"

namespace zorvane::account::pairing_run {

namespace {

// DELETE /v0/devices/{id} with the enrolment's token, bounded by 5 s; the outcome is ignored.
base::Task<void> delete_device_on_host(const ApiClient& client, std::string token, std::string device_id) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (sync::delete_device(client, std::move(token), std::move(device_id)) || base::sleep_for(kCleanupLimit));
}

// A device token for an enrolment that may have gone through, then the removal of that device.
base::Task<void> remove_enrolled_device(const ApiClient& client, std::string device_id, const Key32& credential) {
  using namespace asio::experimental::awaitable_operators;
  // The lambda captures by reference and its coroutine reads through the closure, so the closure
  // is a named local that lives until the co_await below ends. Each failed step just returns: the
  // removal is best effort and reports nothing.
  auto body = [&]() -> base::Task<void> {
    auto request = crypto::DeviceTokenRequest::create(device_id, credential.span());
    if (!request) co_return;
    auto token = co_await sync::request_device_token(client, std::move(*request));
    if (!token) co_return;
    (void)co_await sync::delete_device(client, token->token, device_id);
    cloud::detail::wipe_text(token->token);
  };
  (void)co_await (body() || base::sleep_for(kCleanupLimit));
}

// The closure owns copies of `sid` and `body`, because the coroutine reads them after this
// function has returned. The token argument goes unused: at this point the device has no token,
// and the enrolment's answer is what brings one.
Call<sync::DeviceSessionResponse> enroll_call(std::string sid, std::string body) {
  return [sid, body](const ApiClient& client,
                     std::optional<std::string>) -> base::Task<tl::expected<sync::DeviceSessionResponse, ApiError>> {
    auto req = client.request(sync::Verb::post, sync::pair_session_action_path(sid, sync::PairSessionAction::Enroll));
    req.raw_json_body(body);
    ZV_CO_ASSIGN_OR_RETURN(auto response, co_await sync::send_judged(client, std::move(req)));
    co_return co_await sync::read_record<sync::DeviceSessionResponse>(response, kAnswerCap);
  };
}

Call<sync::DeviceTokenResponse> device_token_call(std::string device_id, Key32 credential) {
  return [device_id, credential](const ApiClient& client, std::optional<std::string>)
             -> base::Task<tl::expected<sync::DeviceTokenResponse, ApiError>> {
    // The request is built anew on each call, so a retry does not resend an earlier one. A failed
    // build is reported as a network error, which classify() turns into Retry.
    auto request = crypto::DeviceTokenRequest::create(device_id, credential.span());
    if (!request) co_return tl::unexpected(ApiError::network("builder error"));
    co_return co_await sync::request_device_token(client, std::move(*request));
  };
}

// Puts this device's claim on the server, unless the start already has; a 409 is the code taken,
// unless the claim there is this one.
base::Task<RoleResult> post_claim(PairingContext& c, crypto::PairingSession& ps, bool claim_posted,
                                  HeldMessages& held) {
  auto my_claim = ps.claim_bytes();
  if (!my_claim) co_return Failure::Mismatch;
  // With the claim already posted by the start, filling held.claim makes the loop below a no-op,
  // and later polls still compare the server's claim with it.
  if (claim_posted) {
    held.claim = *my_claim;
    c.run->server_session_created.exchange(true);
  }
  while (!held.claim) {
    auto step_call = action_call(c.sid, sync::PairSessionAction::Claim, json_text(sync::PairClaimBody{*my_claim}));
    auto step = co_await request<Unit>(c, std::move(step_call));
    using K = Step<Unit>::Kind;
    if (step.kind == K::Stop) co_return step.stop;
    if (step.kind == K::Ok) {
      held.claim = *my_claim;
      break;
    }
    if (step.kind == K::Retry) {
      co_await wait_poll_interval(c);
      continue;
    }
    // A 409 can be the echo of this device's own post: the first try reaches the server but its
    // answer is lost (Retry), and the second meets the claim already there. Comparing the bytes
    // tells this from another device's claim. A session that is gone or refuses the read also ends
    // as CodeUsed.
    if (step.status == 409) {
      auto f = co_await fetch_pair_session(c);
      if (f.kind == Fetch::Kind::Retry) {
        co_await wait_poll_interval(c);
        continue;
      }
      if (f.kind == Fetch::Kind::Failed) co_return f.failure;
      if (f.kind == Fetch::Kind::Messages && f.messages.claim && *f.messages.claim == *my_claim) {
        held.claim = *my_claim;
        break;
      }
      co_return Failure::CodeUsed;
    }
    if (step.status == 404) co_return Failure::Expired;
    co_return Failure::Mismatch;
  }
  c.run->server_session_created.exchange(true);
  co_return std::nullopt;
}

// The answer, then this side's reveal.
base::Task<RoleResult> exchange_reveal(PairingContext& c, crypto::PairingSession& ps, HeldMessages& held) {
  // Each pass polls, opens the answer if that is still to do, then tries to post the reveal. When
  // the post meets a 409, held.reveal stays empty and the next pass finds out from m.reveal what
  // the server holds.
  for (;;) {
    auto polled = co_await poll_held_messages(c, held);
    if (!polled) co_return polled.error();
    const auto& m = *polled;
    if (!m.answer) {
      co_await wait_poll_interval(c);
      continue;
    }
    // The answer is opened once. Later passes, made only to get the reveal onto the server, skip
    // this, and poll_held_messages checks that the answer has not changed since.
    if (!held.answer) {
      if (!ps.open_answer_send_reveal(*m.answer)) {
        // One that does not open is looked at again, unless it ended the session for good.
        if (ps.is_aborted()) co_return Failure::Mismatch;
        co_await wait_poll_interval(c);
        continue;
      }
      held.answer = *m.answer;
    }
    auto mine = ps.reveal_bytes();
    if (!mine) co_return Failure::Mismatch;
    auto body = json_text(sync::PairRevealBody{*mine});
    if (auto stop = co_await post_own_message(c, sync::PairSessionAction::Reveal, std::move(body), m.reveal, *mine,
                                              held.reveal)) {
      co_return stop;
    }
    if (held.reveal) co_return std::nullopt;
    co_await wait_poll_interval(c);
  }
}

// The digits are shown; this device goes on only after its user's confirm.
base::Task<RoleResult> show_and_confirm_digits(PairingContext& c, crypto::PairingSession& ps) {
  auto digits = ps.digits();
  if (!digits) co_return Failure::Mismatch;
  c.run->publish_digits(six_digits(*digits));
  if (auto stop = co_await wait_user_confirm(c)) co_return stop;
  // The session is told of the confirmation only after the user's own, and run_joiner starts
  // waiting for the delivery only after this has succeeded.
  if (!ps.confirm_digits()) co_return Failure::Mismatch;
  co_return std::nullopt;
}

// Polls until the host's delivery opens; one that does not is looked at again only once changed.
base::Task<RoleResult> wait_delivery(PairingContext& c, crypto::PairingSession& ps, const HeldMessages& held,
                                     std::optional<crypto::AccountDelivery>& delivery) {
  // The last delivery that failed to open. If A fails, further polls returning A are skipped and a
  // later B is tried; while this is empty, the first delivery always differs from it.
  std::optional<std::vector<std::uint8_t>> last_delivery;
  while (!delivery) {
    auto f = co_await fetch_pair_session(c);
    if (f.kind == Fetch::Kind::Gone) co_return Failure::Rejected;
    if (f.kind == Fetch::Kind::Refused) co_return Failure::Mismatch;
    if (f.kind == Fetch::Kind::Failed) co_return f.failure;
    if (f.kind == Fetch::Kind::Messages) {
      const auto& m = f.messages;
      // The claim, answer and reveal must still be the bytes this side holds before a delivery
      // beside them is looked at.
      if (!fields_match(m, held)) co_return Failure::Mismatch;
      if (m.delivery && m.delivery != last_delivery) {
        // The fetch may have taken a while, so the run is checked again before the delivery is
        // opened; a run cancelled meanwhile stops here.
        if (auto stop = run_check(c)) co_return stop;
        auto opened = ps.open_delivery(*m.delivery);
        if (opened) {
          delivery = std::move(*opened);
          break;
        }
        if (ps.is_aborted()) co_return Failure::Mismatch;
        last_delivery = *m.delivery;
      }
    }
    co_await wait_poll_interval(c);
  }
  co_return std::nullopt;
}

// The delivered server must be the one this device paired through; the host's other address for it
// when it differs.
tl::expected<std::optional<std::string>, Failure> check_delivered_server(const crypto::AccountDelivery& delivery,
                                                                   const JoinerStart& start) {
  std::optional<std::string> alternate_url;
  // `url` only shows whether the address can be normalised; the comparisons below use the text as
  // delivered.
  auto url = sync::normalize_server_url(delivery.server_url);
  if (!url) return tl::unexpected(Failure::WrongServer);
  // Both sides must have the same pin or both have none; a pin on one side alone is a mismatch.
  if (delivery.fingerprint != start.fingerprint) return tl::unexpected(Failure::WrongServer);
  if (!start.fingerprint && delivery.server_url != start.server_url) return tl::unexpected(Failure::WrongServer);
  if (delivery.fingerprint && delivery.server_url.rfind("https://", 0) != 0) {
    return tl::unexpected(Failure::WrongServer);
  }
  if (delivery.server_url != start.server_url) alternate_url = delivery.server_url;
  return alternate_url;
}

// Waits until the pinned server answers with its certificate; one that presents another is the
// wrong server.
base::Task<RoleResult> reach_pinned_server(PairingContext& c) {
  for (;;) {
    if (auto stop = run_check(c)) co_return stop;
    auto probe = co_await probe_and_ws_connect(*c.client, c.run->cancel_token());
    // Two layers: an empty `probe` means the wait was cancelled, while the value inside it holds
    // the connection's success or its error.
    if (!probe) co_return Failure::Cancelled;
    if (*probe) {
      c.run->set_server_unreachable(false);
      co_return std::nullopt;
    }
    // The refusal is recognised by its exact text, so kPinnedRefusal must stay equal to the text
    // the client reports. Any other error counts as unreachable and is tried again until run_check
    // stops the run.
    if (probe->error().kind == ApiError::Kind::Network && probe->error().text == kPinnedRefusal) {
      co_return Failure::WrongServer;
    }
    c.run->set_server_unreachable(true);
    co_await wait_poll_interval(c);
  }
}

// What the enrolment gave this device.
struct Enrolment {
  std::string account_id;
  std::string token;
  bool maybe_enrolled = false;  // a try went unanswered: the device may be on the account
};

// Posts the enrolment until it is answered. After a try that may have gone through, a 403 is met by
// asking for the device's token instead.
base::Task<RoleResult> post_enrolment(PairingContext& c, const JoinerStart& start, const std::string& body,
                                      Enrolment& e) {
  for (;;) {
    auto step_call = enroll_call(c.sid, body);
    auto step = co_await request<sync::DeviceSessionResponse>(c, std::move(step_call));
    using K = Step<sync::DeviceSessionResponse>::Kind;
    if (step.kind == K::Ok) {
      e.account_id = std::move(step.value->account_id);
      e.token = std::move(step.value->token);
      co_return std::nullopt;
    }
    if (step.kind == K::Stop) co_return step.stop;
    if (step.kind == K::Retry) {
      // Never reset once set: a later clear refusal does not prove that the unanswered try failed.
      e.maybe_enrolled = true;
      co_await wait_poll_interval(c);
      continue;
    }
    // A first try lost on the way back may have enrolled the device, and the repeat then gets 403.
    // If the server grants a token for this device id and credential, the enrolment did go
    // through, and that token and account id are used. A 403 with no unanswered try before it is a
    // plain rejection.
    if (step.status == 403 && e.maybe_enrolled) {
      auto fallback_call = device_token_call(start.device.id, start.credential);
      auto fallback = co_await request<sync::DeviceTokenResponse>(c, std::move(fallback_call));
      using F = Step<sync::DeviceTokenResponse>::Kind;
      if (fallback.kind == F::Ok) {
        e.account_id = std::move(fallback.value->account_id);
        e.token = std::move(fallback.value->token);
        co_return std::nullopt;
      }
      // Going round again posts the enrolment once more; another 403 leads back to the token
      // request, since maybe_enrolled is still set.
      if (fallback.kind == F::Retry) {
        co_await wait_poll_interval(c);
        continue;
      }
      co_return fallback.kind == F::Status ? Failure::Rejected : fallback.stop;
    }
    co_return (step.status == 403 || step.status == 404) ? Failure::Rejected : Failure::Mismatch;
  }
}

// Enrolment. A failure after a try that may have gone through removes the device again.
base::Task<RoleResult> enrol_device(PairingContext& c, const JoinerStart& start, Enrolment& e) {
  auto token_request = crypto::DeviceTokenRequest::create(start.device.id, start.credential.span());
  if (!token_request) co_return Failure::Mismatch;
  auto body = crypto::secret_request_body(*token_request);
  if (!body) co_return Failure::Mismatch;
  // The body is made once, so every retry posts the same bytes. It holds a secret and is wiped
  // before the result is looked at, which covers success and failure alike.
  const RoleResult failure = co_await post_enrolment(c, start, *body, e);
  cloud::detail::wipe_text(*body);
  if (failure) {
    if (e.maybe_enrolled) co_await remove_enrolled_device(*c.client, start.device.id, start.credential);
    co_return failure;
  }
  co_return std::nullopt;
}

// Signs in under the session lock, unless the run or the signed-out state moved on meanwhile.
base::Task<RoleResult> sign_in_paired(PairingContext& c, const JoinerStart& start, const Enrolment& e,
                                      const crypto::AccountDelivery& delivery,
                                      const std::optional<std::string>& alternate_url) {
  // The guard is held until this coroutine returns, so the commit, the signed-out check and the
  // sign-in all happen under one lock. Taking it can wait, which is why both checks come after it.
  auto guard = co_await c.core.lock_session();
  if (auto refused = c.run->commit()) co_return *refused;
  if (!cloud::signed_out_is_current(c.core, c.signed_out_generation)) co_return Failure::Cancelled;
  SignInInput in;
  in.server_url = start.server_url;
  // The enrolment gives an id and no separate account name, so the id fills both fields.
  in.account = e.account_id;
  in.account_id = e.account_id;
  in.device_id = start.device.id;
  in.token = e.token;
  in.device_credential = start.credential;
  in.data_key = delivery.data_key;
  in.pinned_fingerprint = start.fingerprint;
  in.host_alternate_url = alternate_url;
  auto signed_in = co_await finish_sign_in(c.core, std::move(in));
  if (!signed_in) {
    base::log_warn("pairing: signing in failed: " + signed_in.error().message());
    co_return Failure::Cancelled;
  }
  co_return std::nullopt;
}

}  // namespace

base::Task<RoleResult> run_joiner(PairingContext& c, JoinerStart start) {
  // `ps` refers into `start`, which this coroutine holds by value; the session, device record and
  // credential therefore last for the whole run.
  crypto::PairingSession& ps = start.session;
  HeldMessages held;
  if (auto stop = co_await post_claim(c, ps, start.claim_posted, held)) co_return stop;
  if (auto stop = co_await exchange_reveal(c, ps, held)) co_return stop;
  if (auto stop = co_await show_and_confirm_digits(c, ps)) co_return stop;
  std::optional<crypto::AccountDelivery> delivery;
  if (auto stop = co_await wait_delivery(c, ps, held, delivery)) co_return stop;
  // Checked before enrolment, so a delivery naming another server ends the run before this device
  // is added to an account. Success with an empty optional inside means that there is no second
  // address.
  const auto alternate_url = check_delivered_server(*delivery, start);
  if (!alternate_url) co_return alternate_url.error();
  if (start.fingerprint) {
    if (auto stop = co_await reach_pinned_server(c)) co_return stop;
  }

  Enrolment e;
  if (auto stop = co_await enrol_device(c, start, e)) co_return stop;
  if (!cloud::is_usable_token(e.token)) co_return Failure::Mismatch;
  // The account that enrolled the device must be the one named in the sealed delivery. Otherwise
  // the data key would be stored with the wrong account, so the new device is removed again.
  if (e.account_id != delivery->account_id || !proto::is_valid_id(e.account_id)) {
    co_await delete_device_on_host(*c.client, e.token, start.device.id);
    co_return Failure::Mismatch;
  }

  // A failure to commit removes the device just enrolled.
  const RoleResult failed = co_await sign_in_paired(c, start, e, *delivery, *alternate_url);
  // The sign-in has taken its own copy of the key by now, so this one is wiped whether or not it
  // succeeded.
  delivery->data_key.wipe();
  if (failed) {
    // The removal needs the token to authorise it, so the token is wiped only afterwards.
    co_await delete_device_on_host(*c.client, e.token, start.device.id);
    cloud::detail::wipe_text(e.token);
    co_return failed;
  }
  cloud::detail::wipe_text(e.token);
  co_return std::nullopt;
}

}  // namespace zorvane::account::pairing_run
