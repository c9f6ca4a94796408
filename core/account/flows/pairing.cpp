#include "core/account/flows/pairing.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <cstdio>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/account/flows/sign_in.hpp"
#include "core/account/probe.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/token.hpp"
#include "core/store/account.hpp"
#include "core/store/sync_state.hpp"
#include "core/sync/endpoints.hpp"
#include "core/sync/server_url.hpp"
#include "base/log.hpp"
#include "crypto/envelope.hpp"
#include "crypto/pairing.hpp"
#include "crypto/pairing_code.hpp"
#include "crypto/pairing_session.hpp"
#include "proto/ids.hpp"
#include "proto/pair_link.hpp"

namespace zorvane::account {

namespace asio = boost::asio;
using sync::ApiClient;
using Failure = AccountPairingFailure;
// The outcome of a role task: none is done.
using RoleResult = std::optional<Failure>;

namespace {

constexpr std::string_view kPinnedRefusal = "the host did not present the pinned certificate";
constexpr std::chrono::seconds kPollInterval{1};
constexpr std::chrono::seconds kCleanupLimit{5};
constexpr std::size_t kAnswerCap = 65'536;

std::string six_digits(std::uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(v % 1'000'000));
  return buf;
}

// What a run needs from the device's side, built by the start and lent to the role task.
struct PairingContext {
  cloud::Core& core;
  RunPtr run;
  std::string sid;  // unpadded base64url of the 16 bytes
  std::optional<ApiClient> client;                    // new device
  std::optional<cloud::AccountSession> session;       // existing device
  std::shared_ptr<const store::ResetGeneration> signed_out_generation;  // new device
  std::shared_ptr<PairingTimings> timings;
};

// Adds the time since its creation to one of the counters when dropped.
class Timed {
 public:
  Timed(std::atomic<std::int64_t>& ns, std::atomic<std::uint32_t>& count)
      : ns_(ns), count_(count), start_(std::chrono::steady_clock::now()) {}
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;
  ~Timed() {
    ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
    count_.fetch_add(1);
  }

 private:
  std::atomic<std::int64_t>& ns_;
  std::atomic<std::uint32_t>& count_;
  std::chrono::steady_clock::time_point start_;
};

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

util::Task<void> wait_poll_interval(PairingContext& c) {
  using namespace asio::experimental::awaitable_operators;
  const auto left = c.run->time_left();
  const std::chrono::steady_clock::duration pause =
      left < kPollInterval ? std::chrono::steady_clock::duration(left) : kPollInterval;
  Timed timed(c.timings->wait_ns, c.timings->waits);
  (void)co_await (util::sleep_for(pause) || util::wait_cancelled(c.run->cancel_token()) ||
                  util::wait_signal(c.run->wake()));
}

// A request's outcome as the role tasks see it.
template <class T>
struct Step {
  enum class Kind : std::uint8_t { Ok, Retry, Status, Stop };
  Kind kind = Kind::Stop;
  std::optional<T> value;
  std::uint16_t status = 0;
  Failure stop = Failure::Mismatch;
};

template <class T>
Step<T> classify(PairingContext& c, tl::expected<T, ApiError> r) {
  Step<T> s;
  if (r) {
    c.run->set_server_unreachable(false);
    s.kind = Step<T>::Kind::Ok;
    s.value = std::move(*r);
    return s;
  }
  const ApiError& e = r.error();
  switch (e.kind) {
    case ApiError::Kind::Api:
      if (e.code == ApiErrorCode::DeviceLimitReached) {
        c.run->device_limit_reached.exchange(true);
        s.stop = Failure::Rejected;
        return s;
      }
      if (e.status == 429 || e.status >= 500) {
        c.run->set_server_unreachable(true);
        s.kind = Step<T>::Kind::Retry;
        return s;
      }
      s.kind = Step<T>::Kind::Status;
      s.status = e.status;
      return s;
    case ApiError::Kind::Network:
      if (e.text == kPinnedRefusal) {
        c.run->set_server_unreachable(false);
        s.stop = Failure::WrongServer;
        return s;
      }
      c.run->set_server_unreachable(true);
      s.kind = Step<T>::Kind::Retry;
      return s;
    case ApiError::Kind::Malformed:
      s.stop = Failure::Mismatch;
      return s;
  }
  return s;
}

// One request on the run's behalf: the new device's through its client without a token, the
// existing device's through with_device_token. Raced against the run's cancellation.
template <class T>
using Call = std::function<util::Task<tl::expected<T, ApiError>>(const ApiClient&, std::optional<std::string>)>;

template <class T>
util::Task<Step<T>> request(PairingContext& c, Call<T> call) {
  Step<T> stopped;
  if (auto stop = run_check(c)) {
    stopped.stop = *stop;
    co_return stopped;
  }
  Timed timed(c.timings->request_ns, c.timings->requests);
  if (c.client) {
    auto task = call(*c.client, std::nullopt);
    auto r = co_await util::until_cancelled(c.run->cancel_token(), std::move(task));
    if (!r) {
      stopped.stop = Failure::Cancelled;
      co_return stopped;
    }
    co_return classify<T>(c, std::move(*r));
  }
  if (!c.session) {
    stopped.stop = Failure::Mismatch;
    co_return stopped;
  }
  auto run = c.run;
  cloud::LivenessCheck liveness = [run]() { return !run->cancel_token().is_cancelled() && !run->expired(); };
  cloud::AuthorisedCall<T> authorised = [call](const ApiClient& client, std::string token) {
    return call(client, std::optional<std::string>(std::move(token)));
  };
  auto task = cloud::with_device_token<T>(c.core, *c.session, liveness, authorised);
  auto r = co_await util::until_cancelled(c.run->cancel_token(), std::move(task));
  if (!r) {
    stopped.stop = Failure::Cancelled;
    co_return stopped;
  }
  if (*r) co_return classify<T>(c, tl::expected<T, ApiError>(std::move(**r)));
  if (auto* api = std::get_if<ApiError>(&r->error())) co_return classify<T>(c, tl::expected<T, ApiError>(tl::unexpect, *api));
  const auto& own = std::get<AccountError>(r->error());
  if (own.kind == AccountError::Kind::RateLimited || own.kind == AccountError::Kind::Server ||
      own.kind == AccountError::Kind::Network) {
    c.run->set_server_unreachable(true);
    Step<T> retry;
    retry.kind = Step<T>::Kind::Retry;
    co_return retry;
  }
  stopped.stop = run_check(c).value_or(Failure::Cancelled);
  co_return stopped;
}

struct Unit {};

Call<Unit> action_call(std::string sid, sync::PairSessionAction action, std::optional<std::string> body) {
  return [sid, action, body](const ApiClient& client, std::optional<std::string> token)
             -> util::Task<tl::expected<Unit, ApiError>> {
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

// fetch_pair_session's outcomes.
struct Fetch {
  enum class Kind : std::uint8_t { Messages, Gone, Refused, Retry, Failed };
  Kind kind = Kind::Failed;
  sync::PairSessionResponse messages;
  Failure failure = Failure::Mismatch;
};

util::Task<Fetch> fetch_pair_session(PairingContext& c) {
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
bool fields_match(const sync::PairSessionResponse& m, const std::optional<std::vector<std::uint8_t>>& claim,
                  const std::optional<std::vector<std::uint8_t>>& answer,
                  const std::optional<std::vector<std::uint8_t>>& reveal) {
  const auto same = [](const auto& held, const auto& server) { return !held || (server && *server == *held); };
  return same(claim, m.claim) && same(answer, m.answer) && same(reveal, m.reveal);
}

template <class R>
std::string json_text(const R& record) {
  auto t = json::to_json(record);
  return t ? std::move(*t) : std::string();
}

// Waits for this device's user to confirm the shown digits; the run's stop reason otherwise.
util::Task<RoleResult> wait_user_confirm(PairingContext& c) {
  for (;;) {
    if (auto stop = run_check(c)) co_return stop;
    if (c.run->user_confirmed()) co_return std::nullopt;
    co_await wait_poll_interval(c);
  }
}

// ---- the existing device ----

struct HostStart {
  crypto::PairingSession session;
  std::string delivery_url;
  std::optional<util::Fingerprint> delivery_fingerprint;
  bool takeover = false;
};

util::Task<RoleResult> run_host(PairingContext& c, HostStart start) {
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
    if (!claim && m.claim) {
      if (ps.open_claim_send_answer(*m.claim)) claim = *m.claim;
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
  auto dk = cloud::read_data_key(c.core.keychain(), c.session->account_id);
  if (!dk) {
    util::log_warn("pairing: the data key could not be read: " + dk.error().message());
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

// ---- the new device ----

struct JoinerStart {
  crypto::PairingSession session;
  bool claim_posted = false;
  std::string server_url;
  std::optional<util::Fingerprint> fingerprint;
  crypto::DeviceRecord device;
  Key32 credential;
};

// DELETE /v0/devices/{id} with the enrolment's token, bounded by 5 s; the outcome is ignored.
util::Task<void> delete_device_on_host(const ApiClient& client, std::string token, std::string device_id) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (sync::delete_device(client, std::move(token), std::move(device_id)) || util::sleep_for(kCleanupLimit));
}

// A device token for an enrolment that may have gone through, then the removal of that device.
util::Task<void> remove_enrolled_device(const ApiClient& client, std::string device_id, const Key32& credential) {
  using namespace asio::experimental::awaitable_operators;
  auto body = [&]() -> util::Task<void> {
    auto request = crypto::DeviceTokenRequest::create(device_id, credential.span());
    if (!request) co_return;
    auto token = co_await sync::request_device_token(client, std::move(*request));
    if (!token) co_return;
    (void)co_await sync::delete_device(client, token->token, device_id);
    cloud::detail::wipe_text(token->token);
  };
  (void)co_await (body() || util::sleep_for(kCleanupLimit));
}

Call<sync::DeviceSessionResponse> enroll_call(std::string sid, std::string body) {
  return [sid, body](const ApiClient& client,
                     std::optional<std::string>) -> util::Task<tl::expected<sync::DeviceSessionResponse, ApiError>> {
    auto req = client.request(sync::Verb::post, sync::pair_session_action_path(sid, sync::PairSessionAction::Enroll));
    req.raw_json_body(body);
    auto response = co_await sync::send_judged(client, std::move(req));
    if (!response) co_return tl::unexpected(response.error());
    co_return co_await sync::read_record<sync::DeviceSessionResponse>(*response, kAnswerCap);
  };
}

Call<sync::DeviceTokenResponse> device_token_call(std::string device_id, Key32 credential) {
  return [device_id, credential](const ApiClient& client, std::optional<std::string>)
             -> util::Task<tl::expected<sync::DeviceTokenResponse, ApiError>> {
    auto request = crypto::DeviceTokenRequest::create(device_id, credential.span());
    if (!request) co_return tl::unexpected(ApiError::network("builder error"));
    co_return co_await sync::request_device_token(client, std::move(*request));
  };
}

util::Task<RoleResult> run_joiner(PairingContext& c, JoinerStart start) {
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
  std::int64_t head_seq = 0;
  RoleResult enrol_failure;
  for (;;) {
    auto step_call = enroll_call(c.sid, *body);
    auto step = co_await request<sync::DeviceSessionResponse>(c, std::move(step_call));
    using K = Step<sync::DeviceSessionResponse>::Kind;
    if (step.kind == K::Ok) {
      account_id = std::move(step.value->account_id);
      token = std::move(step.value->token);
      head_seq = static_cast<std::int64_t>(std::min<std::uint64_t>(step.value->head_seq, INT64_MAX));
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
        head_seq = 0;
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
      in.head_seq = head_seq;
      in.pinned_fingerprint = start.fingerprint;
      in.host_alternate_url = alternate_url;
      auto signed_in = co_await finish_sign_in(c.core, std::move(in));
      if (!signed_in) {
        util::log_warn("pairing: signing in failed: " + signed_in.error().message());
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

// ---- the run ----

using RoleStart = std::variant<HostStart, JoinerStart>;

util::Task<void> delete_session_direct(ApiClient client, std::string sid) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (sync::delete_pair_session(client, std::move(sid), std::nullopt) || util::sleep_for(kCleanupLimit));
}

util::Task<void> delete_session_authorised(cloud::Core& core, cloud::AccountSession session, std::string sid) {
  using namespace asio::experimental::awaitable_operators;
  cloud::LivenessCheck always = [] { return true; };
  cloud::AuthorisedCall<Unit> call = [sid](const ApiClient& client,
                                           std::string token) -> util::Task<tl::expected<Unit, ApiError>> {
    auto r = co_await sync::delete_pair_session(client, sid, std::move(token));
    if (!r) co_return tl::unexpected(r.error());
    co_return Unit{};
  };
  (void)co_await (cloud::with_device_token<Unit>(core, std::move(session), always, call) ||
                  util::sleep_for(kCleanupLimit));
}

util::Task<void> run_account_pairing(PairingContext c, RoleStart start) {
  RoleResult result;
  if (auto* host = std::get_if<HostStart>(&start)) {
    result = co_await run_host(c, std::move(*host));
  } else {
    result = co_await run_joiner(c, std::move(std::get<JoinerStart>(start)));
  }
  c.run->finish(result);
  if (!result || *result == Failure::CodeUsed || !c.run->server_session_created.load()) co_return;
  if (c.client) {
    co_await delete_session_direct(*c.client, c.sid);
  } else if (c.session) {
    co_await delete_session_authorised(c.core, *c.session, c.sid);
  }
}

void spawn_run(const asio::any_io_executor& ex, PairingContext c, RoleStart start) {
  asio::co_spawn(ex, run_account_pairing(std::move(c), std::move(start)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      util::log_error(std::string("pairing: the run task ended with an exception: ") + x.what());
    } catch (...) {
      util::log_error("pairing: the run task ended with an exception");
    }
  });
}

// ---- choosing the server ----

tl::expected<std::optional<PairingServer>, AccountError> read_pairing_store_state(cloud::Core& core,
                                                                                  std::optional<PairingServer> candidate) {
  auto conn = core.store()->read();
  auto stored = store::kv_get_text(*conn, "last_server_url");
  if (!stored) return tl::unexpected(AccountError::from_store_error(stored.error()));
  if (!*stored || (*stored)->empty()) return candidate;
  auto url = sync::normalize_server_url(**stored);
  if (!url) {
    if (candidate) return candidate;
    return tl::unexpected(AccountError::invalid_server_url(std::move(url.error())));
  }
  if (candidate && candidate->url != *url) return candidate;
  auto pin = store::last_host_fingerprint(*conn);
  if (!pin) return tl::unexpected(AccountError::from_store_error(pin.error()));
  if (*pin) {
    if (candidate && candidate->fingerprint && *candidate->fingerprint != **pin) {
      return tl::unexpected(AccountError::Kind::PairingServerChanged);
    }
    return PairingServer{std::move(*url), **pin};
  }
  return PairingServer{std::move(*url), candidate ? candidate->fingerprint : std::nullopt};
}

struct ChosenServer {
  std::optional<PairingServer> server;
  bool needs_manual = false;
};

tl::expected<ChosenServer, AccountError> choose_pairing_server(cloud::Core& core,
                                                                const std::optional<store::SyncState>& signed_in,
                                                                const std::optional<PairingServer>& input_server,
                                                                std::optional<std::string_view> manual,
                                                                const std::optional<util::Fingerprint>& manual_pin) {
  if (signed_in) {
    auto url = sync::normalize_server_url(signed_in->server_url);
    if (!url) return tl::unexpected(AccountError::invalid_server_url(std::move(url.error())));
    return ChosenServer{PairingServer{std::move(*url), signed_in->host_fingerprint}, false};
  }
  std::optional<PairingServer> candidate = input_server;
  if (!candidate && manual) {
    std::string_view t = *manual;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (!t.empty()) {
      auto url = sync::normalize_server_url(t);
      if (!url) return tl::unexpected(AccountError::invalid_server_url(std::move(url.error())));
      candidate = PairingServer{std::move(*url), manual_pin};
    }
  }
  auto server = read_pairing_store_state(core, std::move(candidate));
  if (!server) return tl::unexpected(std::move(server.error()));
  return ChosenServer{std::move(*server), !input_server};
}

// The server to put in a link or to contact: a pinned server on this machine cannot be reached by
// another device (this build keeps no LAN address of its own host).
tl::expected<PairingServer, AccountError> resolve_pairing_server(const PairingServer& server) {
  if (server.fingerprint && is_loopback_server_url(server.url)) {
    return tl::unexpected(AccountError::invalid_input("set the LAN address of this host first"));
  }
  return server;
}

tl::expected<PairingShowReply, AccountError> pairing_show_reply(const std::string& pairing_id,
                                                                const proto::PairingCode& code,
                                                                const PairingServer& server, std::int64_t expires_at_ms) {
  auto link = proto::PairLink::format(proto::pairing_code_str(code), server.url, server.fingerprint);
  if (!link) return tl::unexpected(AccountError::invalid_input(std::string(link.error().message())));
  const auto shown = proto::format_pairing_code(code);
  return PairingShowReply{pairing_id, std::string(shown.as_text()), std::move(*link), server.url, expires_at_ms};
}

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
    const auto ended = table_.cancel_current();
    if (ended.empty()) return std::nullopt;
    return ended.front()->id();
  });
}

AccountPairings::~AccountPairings() { core_.set_pairing_canceller(nullptr); }

tl::expected<AccountPairingStatus, AccountError> AccountPairings::status(std::string_view id) const {
  auto run = table_.find(id);
  if (!run) return tl::unexpected(std::move(run.error()));
  return (*run)->snapshot();
}

tl::expected<void, AccountError> AccountPairings::confirm(std::string_view id) {
  auto run = table_.find(id);
  if (!run) return tl::unexpected(std::move(run.error()));
  return (*run)->confirm();
}

tl::expected<void, AccountError> AccountPairings::cancel(std::string_view id) {
  auto run = table_.find(id);
  if (!run) return tl::unexpected(std::move(run.error()));
  (*run)->fail_and_notify(Failure::Cancelled);
  return {};
}

tl::expected<bool, AccountError> AccountPairings::limit_reached(std::string_view id) const {
  auto run = table_.find(id);
  if (!run) return tl::unexpected(std::move(run.error()));
  return (*run)->device_limit_reached.load();
}

tl::expected<PairingInspectReply, AccountError> AccountPairings::inspect(std::string_view input,
                                                                         std::optional<std::string_view> manual) {
  auto parsed = parse_pairing_input(input);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  auto row = core_.store()->get_sync_state();
  if (!row) return tl::unexpected(AccountError::from_store_error(row.error()));
  auto chosen = choose_pairing_server(core_, *row, parsed->server, manual, std::nullopt);
  if (!chosen) return tl::unexpected(std::move(chosen.error()));
  PairingInspectReply reply;
  reply.kind = parsed->kind;
  if (chosen->server) {
    reply.server_url = chosen->server->url;
    reply.insecure_http = chosen->server->url.rfind("http://", 0) == 0;
  }
  reply.needs_manual_server = chosen->needs_manual;
  return reply;
}

tl::expected<CheckedServer, AccountError> AccountPairings::check_server(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string url;
  if (t.empty()) {
    auto stored = read_pairing_store_state(core_, std::nullopt);
    if (!stored) return tl::unexpected(std::move(stored.error()));
    if (*stored) url = (*stored)->url;
  }
  if (url.empty()) {
    auto normal = sync::normalize_server_url(text);
    if (!normal) return tl::unexpected(AccountError::invalid_server_url(std::move(normal.error())));
    url = std::move(*normal);
  }
  const bool insecure = url.size() >= 7 && url.rfind("http://", 0) == 0;
  return CheckedServer{std::move(url), insecure};
}

util::Task<tl::expected<PairingShowReply, AccountError>> AccountPairings::start_show(
    std::optional<std::string> server_url, std::optional<util::Fingerprint> fingerprint) {
  using Result = tl::expected<PairingShowReply, AccountError>;
  auto code = crypto::generate_pairing_code();
  if (!code) co_return tl::unexpected(AccountError::from_crypto_error(code.error()));
  const auto sid_bytes = crypto::derive_pair_session_id(*code);
  const std::string sid = sync::encode_base64_16(sid_bytes);

  RunPtr run;
  std::optional<cloud::AccountSession> session;
  PairingServer server;
  {
    std::optional<AccountError> refusal;
    std::vector<RunPtr> to_tell;
    {
      auto guard = co_await core_.lock_session();
      auto generation = core_.session_snapshot().generation;
      auto begin_job = [&]() -> tl::expected<AccountPairingTable::Begin, AccountError> {
        auto row = core_.store()->get_sync_state();
        if (!row) return tl::unexpected(AccountError::from_store_error(row.error()));
        session = session_of(*row, generation);
        auto chosen = choose_pairing_server(core_, *row, std::nullopt,
                                            server_url ? std::optional<std::string_view>(*server_url) : std::nullopt,
                                            fingerprint);
        if (!chosen) return tl::unexpected(std::move(chosen.error()));
        if (!chosen->server) return tl::unexpected(AccountError::invalid_input("server url required"));
        server = std::move(*chosen->server);
        if ((server_url && *server_url != server.url) || (fingerprint && server.fingerprint != fingerprint)) {
          return tl::unexpected(AccountError::Kind::PairingServerChanged);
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
      if (b.kind == K::Existing || (b.kind == K::New && b.run->finished())) {
        refusal = AccountError::crypto("pairing code collision");
      } else if (b.kind == K::ServerChanged) {
        refusal = AccountError(AccountError::Kind::PairingServerChanged);
      } else {
        run = b.run;
      }
    }
    broadcast_to_listeners(to_tell);
    if (refusal) co_return tl::unexpected(std::move(*refusal));
  }

  auto ex = co_await asio::this_coro::executor;
  const auto fail = [&](AccountError e) -> Result {
    run->fail_and_notify(Failure::Cancelled);
    return tl::unexpected(std::move(e));
  };
  const std::int64_t expires = run->snapshot().expires_at_ms;
  PairingContext ctx{core_, run, sid, std::nullopt, std::nullopt, nullptr, timings_};

  if (session) {
    auto shown = resolve_pairing_server(server);
    if (!shown) co_return fail(std::move(shown.error()));
    auto reply = pairing_show_reply(run->id(), *code, *shown, expires);
    if (!reply) co_return fail(std::move(reply.error()));
    auto host = crypto::PairingSession::create(proto::PairingCode(*code), crypto::ShowMode::ExistingShows);
    if (!host) co_return fail(AccountError::from_crypto_error(host.error()));
    const auto sess = *session;
    cloud::LivenessCheck wanted = [this, sess, run]() {
      return cloud::account_session_is_current(core_, sess) && !run->cancel_token().is_cancelled() && !run->expired();
    };
    crypto::CreatePairSessionRequest body{sid_bytes, crypto::ShowMode::ExistingShows};
    cloud::AuthorisedCall<Unit> create = [body](const ApiClient& client,
                                                std::string token) -> util::Task<tl::expected<Unit, ApiError>> {
      auto r = co_await sync::pair_session_create_authorised(client, std::move(token), body);
      if (!r) co_return tl::unexpected(r.error());
      co_return Unit{};
    };
    auto created = co_await cloud::with_device_token<Unit>(core_, sess, wanted, create);
    if (!created) co_return fail(cloud::to_account_error(created.error()));
    run->server_session_created.exchange(true);
    ctx.session = sess;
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
  auto reply = pairing_show_reply(run->id(), *code, server, expires);
  if (!reply) co_return fail(std::move(reply.error()));
  auto joiner = crypto::PairingSession::start_claim_with_credential(proto::PairingCode(*code), crypto::ShowMode::NewShows,
                                                                    device->name, device->platform, *credential);
  if (!joiner) co_return fail(AccountError::from_crypto_error(joiner.error()));
  auto claim = joiner->claim_bytes();
  if (!claim) co_return fail(AccountError::from_crypto_error(claim.error()));

  const auto fail_joined = [&](AccountError e) -> Result {
    run->fail_and_notify(Failure::Cancelled);
    if (run->server_session_created.load()) {
      asio::co_spawn(ex, delete_session_direct(*client, sid), asio::detached);
    }
    return tl::unexpected(std::move(e));
  };
  if (!joiner_run_live(core_, run)) co_return fail_joined(pairing_ended());
  crypto::CreatePairSessionRequest create_body{sid_bytes, crypto::ShowMode::NewShows};
  auto created = co_await sync::create_pair_session(*client, create_body, run->cancel_token());
  if (!created) co_return fail_joined(pairing_ended());
  if (!*created) co_return fail_joined(AccountError::from_api_error(created->error()));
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

util::Task<tl::expected<std::string, AccountError>> AccountPairings::start_enter(std::string input,
                                                                                std::optional<std::string> manual) {
  auto parsed = parse_pairing_input(input);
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
      auto row = core_.store()->get_sync_state();
      if (!row) return tl::unexpected(AccountError::from_store_error(row.error()));
      session = session_of(*row, generation);
      auto chosen = choose_pairing_server(core_, *row, parsed->server,
                                          manual ? std::optional<std::string_view>(*manual) : std::nullopt, std::nullopt);
      if (!chosen) return tl::unexpected(std::move(chosen.error()));
      if (!chosen->server) return tl::unexpected(AccountError::invalid_input("server url required"));
      server = std::move(*chosen->server);
      if (session) {
        auto resolved = resolve_pairing_server(server);
        if (!resolved) return tl::unexpected(std::move(resolved.error()));
        server = std::move(*resolved);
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
  ctx.signed_out_generation = run->params().session_generation;
  spawn_run(ex, std::move(ctx),
            RoleStart(JoinerStart{std::move(*joiner), false, server.url, server.fingerprint, std::move(*device),
                                  std::move(*credential)}));
  co_return run->id();
}

}  // namespace zorvane::account
