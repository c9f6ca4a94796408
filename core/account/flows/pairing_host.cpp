// The existing device's side of a pairing run (see pairing_run.hpp).
#include "core/account/flows/pairing_run.hpp"

namespace zorvane::account::pairing_run {

base::Task<RoleResult> run_host(PairingContext& c, HostStart start) {
  if (!c.session) co_return Failure::Mismatch;
  crypto::PairingSession& ps = start.session;
  if (start.takeover) {
    for (;;) {
      auto step_call = action_call(c.sid, sync::PairSessionAction::Takeover, std::nullopt);
      auto step = co_await request<Unit>(c, std::move(step_call));
      using K = Step<Unit>::Kind;
      if (step.kind == K::Stop) co_return step.stop;
      if (step.kind == K::Retry) {
        co_await wait_poll_interval(c);
        continue;
      }
      if (step.kind == K::Ok) break;
      if (step.status == 409) {
        auto f = co_await fetch_pair_session(c);
        if (f.kind == Fetch::Kind::Messages) break;
        if (f.kind == Fetch::Kind::Retry) {
          co_await wait_poll_interval(c);
          continue;
        }
        if (f.kind == Fetch::Kind::Failed) co_return f.failure;
        co_return Failure::CodeUsed;
      }
      if (step.status == 403) co_return Failure::CodeUsed;
      if (step.status == 404) co_return Failure::WrongServer;
      co_return Failure::Mismatch;
    }
    c.run->server_session_created.exchange(true);
  }

  std::optional<std::vector<std::uint8_t>> claim, answer_on_server, reveal;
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
    if (!fields_match(m, claim, answer_on_server, reveal)) co_return Failure::Mismatch;
    // A claim or reveal that does not open is looked at again on the next pass, unless it ended
    // the session for good.
    if (!claim && m.claim) {
      if (ps.open_claim_send_answer(*m.claim)) {
        claim = *m.claim;
      } else if (ps.is_aborted()) {
        co_return Failure::Mismatch;
      }
    }
    if (claim && !answer_on_server) {
      auto mine = ps.answer_bytes();
      if (!mine) co_return Failure::Mismatch;
      if (m.answer) {
        if (*m.answer != *mine) co_return Failure::Mismatch;
        answer_on_server = *mine;
      } else {
        auto step_call = action_call(c.sid, sync::PairSessionAction::Answer, json_text(sync::PairAnswerBody{*mine}));
        auto step = co_await request<Unit>(c, std::move(step_call));
        using K = Step<Unit>::Kind;
        if (step.kind == K::Stop) co_return step.stop;
        if (step.kind == K::Ok) answer_on_server = *mine;
        if (step.kind == K::Status && step.status == 404) co_return Failure::Cancelled;
        if (step.kind == K::Status && step.status != 409) co_return Failure::Mismatch;
      }
    }
    if (answer_on_server && m.reveal) {
      if (ps.open_reveal(*m.reveal)) {
        reveal = *m.reveal;
        break;
      }
      if (ps.is_aborted()) co_return Failure::Mismatch;
    }
    co_await wait_poll_interval(c);
  }

  // The new device's details and the digits are shown; nothing leaves this device before its
  // user has confirmed that both show the same digits.
  auto name = ps.joiner_name();
  auto platform = ps.joiner_platform();
  auto digest = ps.joiner_device_digest();
  auto digits = ps.digits();
  if (!name || !platform || !digest || !digits) co_return Failure::Mismatch;
  c.run->set_peer(*name, *platform);
  c.run->publish_digits(six_digits(*digits));
  if (auto stop = co_await wait_user_confirm(c)) co_return stop;
  if (!ps.confirm_digits()) co_return Failure::Mismatch;

  sync::DeviceInfo info{*name, *platform, std::vector<std::uint8_t>(digest->begin(), digest->end())};
  bool in_doubt = false;
  for (;;) {
    auto step_call = action_call(c.sid, sync::PairSessionAction::Approve, json_text(info));
    auto step = co_await request<Unit>(c, std::move(step_call));
    using K = Step<Unit>::Kind;
    if (step.kind == K::Stop) co_return step.stop;
    if (step.kind == K::Ok) break;
    if (step.kind == K::Retry) {
      in_doubt = true;
      co_await wait_poll_interval(c);
      continue;
    }
    if (step.status == 409 && in_doubt) {
      auto f = co_await fetch_pair_session(c);
      if (f.kind == Fetch::Kind::Retry) {
        co_await wait_poll_interval(c);
        continue;
      }
      if (f.kind == Fetch::Kind::Gone) co_return Failure::Rejected;
      if (f.kind == Fetch::Kind::Refused) co_return Failure::Mismatch;
      if (f.kind == Fetch::Kind::Failed) co_return f.failure;
      if (!fields_match(f.messages, claim, answer_on_server, reveal) || !f.messages.reveal) co_return Failure::Mismatch;
      break;
    }
    if (step.status == 403 || step.status == 404) co_return Failure::Rejected;
    co_return Failure::Mismatch;
  }

  if (auto stop = run_check(c)) co_return stop;
  // The keyring is read on the blocking pool: it may wait on the secret service for seconds.
  auto read_dk = [keychain = c.core.keychain_handle(), account = c.session->account_id] {
    return cloud::read_data_key(*keychain, account);
  };
  auto read = co_await c.core.off_thread(read_dk);
  if (!read) co_return Failure::Cancelled;
  auto& dk = *read;
  if (!dk) {
    base::log_warn("pairing: the data key could not be read: " + dk.error().message());
    co_return Failure::Cancelled;
  }
  auto sealed = std::move(ps).seal_delivery(*dk, c.session->account_id, start.delivery_url, start.delivery_fingerprint);
  dk->wipe();
  if (!sealed) co_return Failure::Mismatch;
  const std::string body = json_text(sync::PairDeliveryBody{*sealed});
  for (;;) {
    auto step_call = action_call(c.sid, sync::PairSessionAction::Deliver, body);
    auto step = co_await request<Unit>(c, std::move(step_call));
    using K = Step<Unit>::Kind;
    if (step.kind == K::Stop) co_return step.stop;
    if (step.kind == K::Ok) co_return std::nullopt;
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
      if (f.kind == Fetch::Kind::Gone) co_return Failure::Rejected;
      if (f.kind == Fetch::Kind::Refused) co_return Failure::Mismatch;
      if (f.kind == Fetch::Kind::Failed) co_return f.failure;
      if (f.messages.delivery && *f.messages.delivery == *sealed) co_return std::nullopt;
      co_return Failure::Mismatch;
    }
    if (step.status == 403 || step.status == 404) co_return Failure::Rejected;
    co_return Failure::Mismatch;
  }
}

}  // namespace zorvane::account::pairing_run
