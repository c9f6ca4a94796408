// The requests, polls and waits both sides of a pairing run share (see pairing_run.hpp).
#include "core/account/flows/pairing_run.hpp"

namespace zorvane::account::pairing_run {

std::string six_digits(std::uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(v % 1'000'000));
  return buf;
}

// Stop reasons before each step: cancelled (ended, cancelled, account state moved on), network or
// expired past the deadline.
RoleResult run_check(PairingContext& c) {
  if (c.run->cancel_token().is_cancelled() || c.run->finished()) return Failure::Cancelled;
  if (c.run->expired()) return c.run->snapshot().server_unreachable ? Failure::Network : Failure::Expired;
  const bool holds = c.session ? cloud::account_session_is_current(c.core, *c.session)
                               : cloud::signed_out_is_current(c.core, c.signed_out_generation);
  if (!holds) return Failure::Cancelled;
  return std::nullopt;
}

base::Task<void> wait_poll_interval(PairingContext& c) {
  using namespace asio::experimental::awaitable_operators;
  const auto left = c.run->time_left();
  const std::chrono::steady_clock::duration pause =
      left < kPollInterval ? std::chrono::steady_clock::duration(left) : kPollInterval;
  Timed timed(c.timings->wait_ns, c.timings->waits);
  (void)co_await (base::sleep_for(pause) || base::wait_cancelled(c.run->cancel_token()) ||
                  base::wait_signal(c.run->wake()));
}

Call<Unit> action_call(std::string sid, sync::PairSessionAction action, std::optional<std::string> body) {
  return [sid, action, body](const ApiClient& client, std::optional<std::string> token)
             -> base::Task<tl::expected<Unit, ApiError>> {
    auto r = co_await sync::pair_session_action(client, sid, action, std::move(token), body);
    if (!r) co_return tl::unexpected(r.error());
    co_return Unit{};
  };
}

Call<sync::PairSessionResponse> poll_call(std::string sid) {
  return [sid](const ApiClient& client, std::optional<std::string> token) {
    return sync::poll_pair_session(client, sid, std::move(token));
  };
}

base::Task<Fetch> fetch_pair_session(PairingContext& c) {
  auto step_call = poll_call(c.sid);
  auto step = co_await request<sync::PairSessionResponse>(c, std::move(step_call));
  Fetch f;
  switch (step.kind) {
    case Step<sync::PairSessionResponse>::Kind::Ok:
      f.kind = Fetch::Kind::Messages;
      f.messages = std::move(*step.value);
      break;
    case Step<sync::PairSessionResponse>::Kind::Retry: f.kind = Fetch::Kind::Retry; break;
    case Step<sync::PairSessionResponse>::Kind::Status:
      f.kind = step.status == 404 ? Fetch::Kind::Gone : Fetch::Kind::Refused;
      break;
    case Step<sync::PairSessionResponse>::Kind::Stop: f.failure = step.stop; break;
  }
  co_return f;
}

// Each message this side holds must be on the server with the same bytes.
bool fields_match(const sync::PairSessionResponse& m, const HeldMessages& held) {
  const auto same = [](const auto& mine, const auto& server) { return !mine || (server && *server == *mine); };
  return same(held.claim, m.claim) && same(held.answer, m.answer) && same(held.reveal, m.reveal);
}

base::Task<tl::expected<sync::PairSessionResponse, Failure>> poll_held_messages(PairingContext& c,
                                                                                const HeldMessages& held) {
  for (;;) {
    auto f = co_await fetch_pair_session(c);
    if (f.kind == Fetch::Kind::Gone) co_return tl::unexpected(Failure::Cancelled);
    if (f.kind == Fetch::Kind::Refused) co_return tl::unexpected(Failure::Mismatch);
    if (f.kind == Fetch::Kind::Failed) co_return tl::unexpected(f.failure);
    if (f.kind == Fetch::Kind::Retry) {
      co_await wait_poll_interval(c);
      continue;
    }
    if (!fields_match(f.messages, held)) co_return tl::unexpected(Failure::Mismatch);
    co_return std::move(f.messages);
  }
}

base::Task<RoleResult> post_own_message(PairingContext& c, sync::PairSessionAction action, std::string body,
                                        const std::optional<std::vector<std::uint8_t>>& on_server,
                                        const std::vector<std::uint8_t>& mine,
                                        std::optional<std::vector<std::uint8_t>>& held) {
  if (on_server) {
    if (*on_server != mine) co_return Failure::Mismatch;
    held = mine;
    co_return std::nullopt;
  }
  // Named, not a temporary inside the co_await: GCC 12 can destroy such a temporary twice.
  auto step_call = action_call(c.sid, action, std::move(body));
  auto step = co_await request<Unit>(c, std::move(step_call));
  using K = Step<Unit>::Kind;
  if (step.kind == K::Stop) co_return step.stop;
  if (step.kind == K::Ok) held = mine;
  if (step.kind == K::Status && step.status == 404) co_return Failure::Cancelled;
  if (step.kind == K::Status && step.status != 409) co_return Failure::Mismatch;
  co_return std::nullopt;
}

// Waits for this device's user to confirm the shown digits; the run's stop reason otherwise.
base::Task<RoleResult> wait_user_confirm(PairingContext& c) {
  for (;;) {
    if (auto stop = run_check(c)) co_return stop;
    if (c.run->user_confirmed()) co_return std::nullopt;
    co_await wait_poll_interval(c);
  }
}

}  // namespace zorvane::account::pairing_run
