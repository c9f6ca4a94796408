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
    auto request = crypto::DeviceTokenRequest::create(device_id, credential.span());
    if (!request) co_return tl::unexpected(ApiError::network("builder error"));
    co_return co_await sync::request_device_token(client, std::move(*request));
  };
}

}  // namespace

base::Task<RoleResult> run_joiner(PairingContext& c, JoinerStart start) {
  crypto::PairingSession& ps = start.session;
  std::optional<std::vector<std::uint8_t>> claim_on_server, answer, reveal_on_server;
  auto my_claim = ps.claim_bytes();
  if (!my_claim) co_return Failure::Mismatch;
  if (start.claim_posted) {
    claim_on_server = *my_claim;
    c.run->server_session_created.exchange(true);
  }
  while (!claim_on_server) {
    auto step_call = action_call(c.sid, sync::PairSessionAction::Claim, json_text(sync::PairClaimBody{*my_claim}));
    auto step = co_await request<Unit>(c, std::move(step_call));
    using K = Step<Unit>::Kind;
    if (step.kind == K::Stop) co_return step.stop;
    if (step.kind == K::Ok) {
      claim_on_server = *my_claim;
      break;
    }
    if (step.kind == K::Retry) {
      co_await wait_poll_interval(c);
      continue;
    }
    if (step.status == 409) {
      auto f = co_await fetch_pair_session(c);
      if (f.kind == Fetch::Kind::Retry) {
        co_await wait_poll_interval(c);
        continue;
      }
      if (f.kind == Fetch::Kind::Failed) co_return f.failure;
      if (f.kind == Fetch::Kind::Messages && f.messages.claim && *f.messages.claim == *my_claim) {
        claim_on_server = *my_claim;
        break;
      }
      co_return Failure::CodeUsed;
    }
    if (step.status == 404) co_return Failure::Expired;
    co_return Failure::Mismatch;
  }
  c.run->server_session_created.exchange(true);

  // The answer, then this side's reveal.
  for (;;) {
    auto f = co_await fetch_pair_session(c);
    if (f.kind == Fetch::Kind::Gone) co_return Failure::Cancelled;
    if (f.kind == Fetch::Kind::Refused) co_return Failure::Mismatch;
    if (f.kind == Fetch::Kind::Failed) co_return f.failure;
    if (f.kind == Fetch::Kind::Retry) {
      co_await wait_poll_interval(c);
      continue;
    }
    const auto& m = f.messages;
    if (!fields_match(m, claim_on_server, answer, reveal_on_server)) co_return Failure::Mismatch;
    if (!m.answer) {
      co_await wait_poll_interval(c);
      continue;
    }
    if (!answer) {
      if (!ps.open_answer_send_reveal(*m.answer)) {
        // One that does not open is looked at again, unless it ended the session for good.
        if (ps.is_aborted()) co_return Failure::Mismatch;
        co_await wait_poll_interval(c);
        continue;
      }
      answer = *m.answer;
    }
    auto mine = ps.reveal_bytes();
    if (!mine) co_return Failure::Mismatch;
    if (m.reveal) {
      if (*m.reveal != *mine) co_return Failure::Mismatch;
      reveal_on_server = *mine;
      break;
    }
    auto step_call = action_call(c.sid, sync::PairSessionAction::Reveal, json_text(sync::PairRevealBody{*mine}));
    auto step = co_await request<Unit>(c, std::move(step_call));
    using K = Step<Unit>::Kind;
    if (step.kind == K::Stop) co_return step.stop;
    if (step.kind == K::Ok) {
      reveal_on_server = *mine;
      break;
    }
    if (step.kind == K::Status && step.status == 404) co_return Failure::Cancelled;
    if (step.kind == K::Status && step.status != 409) co_return Failure::Mismatch;
    co_await wait_poll_interval(c);
  }

  // The digits are shown; this device goes on only after its user's confirm.
  auto digits = ps.digits();
  if (!digits) co_return Failure::Mismatch;
  c.run->publish_digits(six_digits(*digits));
  if (auto stop = co_await wait_user_confirm(c)) co_return stop;
  if (!ps.confirm_digits()) co_return Failure::Mismatch;

  std::optional<std::vector<std::uint8_t>> last_delivery;
  std::optional<crypto::AccountDelivery> delivery;
  while (!delivery) {
    auto f = co_await fetch_pair_session(c);
    if (f.kind == Fetch::Kind::Gone) co_return Failure::Rejected;
    if (f.kind == Fetch::Kind::Refused) co_return Failure::Mismatch;
    if (f.kind == Fetch::Kind::Failed) co_return f.failure;
    if (f.kind == Fetch::Kind::Messages) {
      const auto& m = f.messages;
      if (!fields_match(m, claim_on_server, answer, reveal_on_server)) co_return Failure::Mismatch;
      if (m.delivery && m.delivery != last_delivery) {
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

  // The delivered server must be the one this device paired through.
  std::optional<std::string> alternate_url;
  {
    auto url = sync::normalize_server_url(delivery->server_url);
    if (!url) co_return Failure::WrongServer;
    if (delivery->fingerprint != start.fingerprint) co_return Failure::WrongServer;
    if (!start.fingerprint && delivery->server_url != start.server_url) co_return Failure::WrongServer;
    if (delivery->fingerprint && delivery->server_url.rfind("https://", 0) != 0) co_return Failure::WrongServer;
    if (delivery->server_url != start.server_url) alternate_url = delivery->server_url;
  }

  if (start.fingerprint) {
    for (;;) {
      if (auto stop = run_check(c)) co_return stop;
      auto probe = co_await probe_and_ws_connect(*c.client, c.run->cancel_token());
      if (!probe) co_return Failure::Cancelled;
      if (*probe) {
        c.run->set_server_unreachable(false);
        break;
      }
      if (probe->error().kind == ApiError::Kind::Network && probe->error().text == kPinnedRefusal) {
        co_return Failure::WrongServer;
      }
      c.run->set_server_unreachable(true);
      co_await wait_poll_interval(c);
    }
  }

  // Enrolment.
  auto token_request = crypto::DeviceTokenRequest::create(start.device.id, start.credential.span());
  if (!token_request) co_return Failure::Mismatch;
  auto body = crypto::secret_request_body(*token_request);
  if (!body) co_return Failure::Mismatch;
  bool maybe_enrolled = false;
  std::string account_id, token;
  RoleResult enrol_failure;
  for (;;) {
    auto step_call = enroll_call(c.sid, *body);
    auto step = co_await request<sync::DeviceSessionResponse>(c, std::move(step_call));
    using K = Step<sync::DeviceSessionResponse>::Kind;
    if (step.kind == K::Ok) {
      account_id = std::move(step.value->account_id);
      token = std::move(step.value->token);
      break;
    }
    if (step.kind == K::Stop) {
      enrol_failure = step.stop;
      break;
    }
    if (step.kind == K::Retry) {
      maybe_enrolled = true;
      co_await wait_poll_interval(c);
      continue;
    }
    if (step.status == 403 && maybe_enrolled) {
      auto fallback_call = device_token_call(start.device.id, start.credential);
      auto fallback = co_await request<sync::DeviceTokenResponse>(c, std::move(fallback_call));
      using F = Step<sync::DeviceTokenResponse>::Kind;
      if (fallback.kind == F::Ok) {
        account_id = std::move(fallback.value->account_id);
        token = std::move(fallback.value->token);
        break;
      }
      if (fallback.kind == F::Retry) {
        co_await wait_poll_interval(c);
        continue;
      }
      enrol_failure = fallback.kind == F::Status ? Failure::Rejected : fallback.stop;
      break;
    }
    enrol_failure = (step.status == 403 || step.status == 404) ? Failure::Rejected : Failure::Mismatch;
    break;
  }
  if (enrol_failure) {
    cloud::detail::wipe_text(*body);
    if (maybe_enrolled) co_await remove_enrolled_device(*c.client, start.device.id, start.credential);
    co_return enrol_failure;
  }
  cloud::detail::wipe_text(*body);
  if (!cloud::is_usable_token(token)) co_return Failure::Mismatch;
  if (account_id != delivery->account_id || !proto::is_valid_id(account_id)) {
    co_await delete_device_on_host(*c.client, token, start.device.id);
    co_return Failure::Mismatch;
  }

  // Commit under the session lock; a failure removes the device just enrolled.
  RoleResult failed;
  {
    auto guard = co_await c.core.lock_session();
    if (auto refused = c.run->commit()) {
      failed = *refused;
    } else if (!cloud::signed_out_is_current(c.core, c.signed_out_generation)) {
      failed = Failure::Cancelled;
    } else {
      SignInInput in;
      in.server_url = start.server_url;
      in.account = account_id;
      in.account_id = account_id;
      in.device_id = start.device.id;
      in.token = token;
      in.device_credential = start.credential;
      in.data_key = delivery->data_key;
      in.pinned_fingerprint = start.fingerprint;
      in.host_alternate_url = alternate_url;
      auto signed_in = co_await finish_sign_in(c.core, std::move(in));
      if (!signed_in) {
        base::log_warn("pairing: signing in failed: " + signed_in.error().message());
        failed = Failure::Cancelled;
      }
    }
  }
  delivery->data_key.wipe();
  if (failed) {
    co_await delete_device_on_host(*c.client, token, start.device.id);
    cloud::detail::wipe_text(token);
    co_return failed;
  }
  cloud::detail::wipe_text(token);
  co_return std::nullopt;
}

}  // namespace zorvane::account::pairing_run
