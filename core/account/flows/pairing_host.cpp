// The existing device's side of a pairing run (see pairing_run.hpp).
#include "core/account/flows/pairing_run.hpp"

namespace zorvane::account::pairing_run {

namespace {

// Takes over the session the code names; a 409 is the code taken, unless the session is there to
// read (the takeover went through unanswered).
base::Task<RoleResult> take_over_session(PairingContext& c) {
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
  co_return std::nullopt;
}

// Puts this side's answer to the opened claim on the server, unless it is there already; a 409
// leaves it to the next pass.
base::Task<RoleResult> put_answer(PairingContext& c, crypto::PairingSession& ps, const sync::PairSessionResponse& m,
                                  HeldMessages& held) {
  auto mine = ps.answer_bytes();
  if (!mine) co_return Failure::Mismatch;
  auto body = json_text(sync::PairAnswerBody{*mine});
  co_return co_await post_own_message(c, sync::PairSessionAction::Answer, std::move(body), m.answer, *mine,
                                      held.answer);
}

// The claim opened, this side's answer on the server, then the reveal opened.
base::Task<RoleResult> exchange_answer(PairingContext& c, crypto::PairingSession& ps, HeldMessages& held) {
  for (;;) {
    auto polled = co_await poll_held_messages(c, held);
    if (!polled) co_return polled.error();
    const auto& m = *polled;
    // A claim or reveal that does not open is looked at again on the next pass, unless it ended
    // the session for good.
    if (!held.claim && m.claim) {
      if (ps.open_claim_send_answer(*m.claim)) {
        held.claim = *m.claim;
      } else if (ps.is_aborted()) {
        co_return Failure::Mismatch;
      }
    }
    if (held.claim && !held.answer) {
      if (auto stop = co_await put_answer(c, ps, m, held)) co_return stop;
    }
    if (held.answer && m.reveal) {
      if (ps.open_reveal(*m.reveal)) {
        held.reveal = *m.reveal;
        co_return std::nullopt;
      }
      if (ps.is_aborted()) co_return Failure::Mismatch;
    }
    co_await wait_poll_interval(c);
  }
}

// The new device's details and the digits are shown; nothing leaves this device before its
// user has confirmed that both show the same digits. The new device's details once confirmed.
base::Task<tl::expected<sync::DeviceInfo, Failure>> show_and_confirm_joiner(PairingContext& c,
                                                                            crypto::PairingSession& ps) {
  auto name = ps.joiner_name();
  auto platform = ps.joiner_platform();
  auto digest = ps.joiner_device_digest();
  auto digits = ps.digits();
  if (!name || !platform || !digest || !digits) co_return tl::unexpected(Failure::Mismatch);
  c.run->set_peer(*name, *platform);
  c.run->publish_digits(six_digits(*digits));
  if (auto stop = co_await wait_user_confirm(c)) co_return tl::unexpected(*stop);
  if (!ps.confirm_digits()) co_return tl::unexpected(Failure::Mismatch);
  co_return sync::DeviceInfo{*name, *platform, std::vector<std::uint8_t>(digest->begin(), digest->end())};
}

// Approves the new device; a 409 after a try that may have gone through is read from the session.
base::Task<RoleResult> approve_joiner(PairingContext& c, const sync::DeviceInfo& info, const HeldMessages& held) {
  bool in_doubt = false;
  for (;;) {
    auto step_call = action_call(c.sid, sync::PairSessionAction::Approve, json_text(info));
    auto step = co_await request<Unit>(c, std::move(step_call));
    using K = Step<Unit>::Kind;
    if (step.kind == K::Stop) co_return step.stop;
    if (step.kind == K::Ok) co_return std::nullopt;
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
      if (!fields_match(f.messages, held) || !f.messages.reveal) co_return Failure::Mismatch;
      co_return std::nullopt;
    }
    if (step.status == 403 || step.status == 404) co_return Failure::Rejected;
    co_return Failure::Mismatch;
  }
}

// The account's data key sealed for the new device; the key is wiped once sealed.
base::Task<tl::expected<std::vector<std::uint8_t>, Failure>> seal_data_key(PairingContext& c,
                                                                           crypto::PairingSession& ps,
                                                                           const HostStart& start) {
  if (auto stop = run_check(c)) co_return tl::unexpected(*stop);
  // The keyring is read on the blocking pool: it may wait on the secret service for seconds.
  auto read_dk = [keychain = c.core.keychain_handle(), account = c.session->account_id] {
    return cloud::read_data_key(*keychain, account);
  };
  auto read = co_await c.core.off_thread(read_dk);
  if (!read) co_return tl::unexpected(Failure::Cancelled);
  auto& dk = *read;
  if (!dk) {
    base::log_warn("pairing: the data key could not be read: " + dk.error().message());
    co_return tl::unexpected(Failure::Cancelled);
  }
  auto sealed = std::move(ps).seal_delivery(*dk, c.session->account_id, start.delivery_url, start.delivery_fingerprint);
  dk->wipe();
  if (!sealed) co_return tl::unexpected(Failure::Mismatch);
  co_return std::move(*sealed);
}

// Posts the sealed delivery; a 409 is done when the delivery on the server is this one.
base::Task<RoleResult> deliver(PairingContext& c, const std::vector<std::uint8_t>& sealed) {
  const std::string body = json_text(sync::PairDeliveryBody{sealed});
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
      if (f.messages.delivery && *f.messages.delivery == sealed) co_return std::nullopt;
      co_return Failure::Mismatch;
    }
    if (step.status == 403 || step.status == 404) co_return Failure::Rejected;
    co_return Failure::Mismatch;
  }
}

}  // namespace

base::Task<RoleResult> run_host(PairingContext& c, HostStart start) {
  if (!c.session) co_return Failure::Mismatch;
  crypto::PairingSession& ps = start.session;
  if (start.takeover) {
    if (auto stop = co_await take_over_session(c)) co_return stop;
  }
  HeldMessages held;
  if (auto stop = co_await exchange_answer(c, ps, held)) co_return stop;
  const auto info = co_await show_and_confirm_joiner(c, ps);
  if (!info) co_return info.error();
  if (auto stop = co_await approve_joiner(c, *info, held)) co_return stop;
  const auto sealed = co_await seal_data_key(c, ps, start);
  if (!sealed) co_return sealed.error();
  co_return co_await deliver(c, *sealed);
}

}  // namespace zorvane::account::pairing_run
