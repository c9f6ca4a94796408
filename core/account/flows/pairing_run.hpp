// One account pairing run's role tasks and the steps they share: the existing device's
// (pairing_host.cpp), the new device's (pairing_joiner.cpp) and the requests, polls and waits of
// both (pairing_steps.cpp). pairing.cpp starts the runs. Units of their own: as one they took
// more than a minute to compile. Only those units include this.
#pragma once

#include <array>
#include <cstdio>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/account/flows/pairing.hpp"
#include "core/account/flows/sign_in.hpp"
#include "core/account/probe.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/token.hpp"
#include "core/store/cloud/account.hpp"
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
#include "base/overloaded.hpp"

namespace zorvane::account::pairing_run {

namespace asio = boost::asio;
using sync::ApiClient;
using Failure = AccountPairingFailure;
// The outcome of a role task: none is done.
using RoleResult = std::optional<Failure>;

inline constexpr std::string_view kPinnedRefusal = "the host did not present the pinned certificate";
inline constexpr std::chrono::seconds kPollInterval{1};
inline constexpr std::chrono::seconds kCleanupLimit{5};
inline constexpr std::size_t kAnswerCap = 65'536;

std::string six_digits(std::uint32_t v);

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
RoleResult run_check(PairingContext& c);

base::Task<void> wait_poll_interval(PairingContext& c);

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
using Call = std::function<base::Task<tl::expected<T, ApiError>>(const ApiClient&, std::optional<std::string>)>;

template <class T>
base::Task<Step<T>> request(PairingContext& c, Call<T> call) {
  Step<T> stopped;
  if (auto stop = run_check(c)) {
    stopped.stop = *stop;
    co_return stopped;
  }
  Timed timed(c.timings->request_ns, c.timings->requests);
  if (c.client) {
    auto task = call(*c.client, std::nullopt);
    auto r = co_await base::until_cancelled(c.run->cancel_token(), std::move(task));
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
  auto r = co_await base::until_cancelled(c.run->cancel_token(), std::move(task));
  if (!r) {
    stopped.stop = Failure::Cancelled;
    co_return stopped;
  }
  if (*r) co_return classify<T>(c, tl::expected<T, ApiError>(std::move(**r)));
  if (auto* api = std::get_if<ApiError>(&r->error())) co_return classify<T>(c, tl::expected<T, ApiError>(tl::unexpect, *api));
  const auto& own = base::remaining_alternative<AccountError, ApiError>(r->error());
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

Call<Unit> action_call(std::string sid, sync::PairSessionAction action, std::optional<std::string> body);

Call<sync::PairSessionResponse> poll_call(std::string sid);

// fetch_pair_session's outcomes.
struct Fetch {
  enum class Kind : std::uint8_t { Messages, Gone, Refused, Retry, Failed };
  Kind kind = Kind::Failed;
  sync::PairSessionResponse messages;
  Failure failure = Failure::Mismatch;
};

base::Task<Fetch> fetch_pair_session(PairingContext& c);

// The session's messages this side holds: seen on the server, or put there by it.
struct HeldMessages {
  std::optional<std::vector<std::uint8_t>> claim;
  std::optional<std::vector<std::uint8_t>> answer;
  std::optional<std::vector<std::uint8_t>> reveal;
};

// Each message this side holds must be on the server with the same bytes.
bool fields_match(const sync::PairSessionResponse& m, const HeldMessages& held);

// Polls the session until its messages come, a poll interval after each try that is to be
// retried, and checks them against those this side holds: a session gone ends the run Cancelled,
// a refusal or a message that differs Mismatch.
base::Task<tl::expected<sync::PairSessionResponse, Failure>> poll_held_messages(PairingContext& c,
                                                                                const HeldMessages& held);

// Puts `mine` on the server as this side's `action` message (`body` its JSON) unless `on_server`
// holds it already, where it must be the same bytes (Mismatch otherwise). `held` takes it once it
// is there; a 409 leaves it to the next pass, a 404 ends the run Cancelled, another refusal Mismatch.
base::Task<RoleResult> post_own_message(PairingContext& c, sync::PairSessionAction action, std::string body,
                                        const std::optional<std::vector<std::uint8_t>>& on_server,
                                        const std::vector<std::uint8_t>& mine,
                                        std::optional<std::vector<std::uint8_t>>& held);

template <class R>
std::string json_text(const R& record) {
  auto t = json::to_json(record);
  return t ? std::move(*t) : std::string();
}

// Waits for this device's user to confirm the shown digits; the run's stop reason otherwise.
base::Task<RoleResult> wait_user_confirm(PairingContext& c);

// ---- the existing device ----

struct HostStart {
  crypto::PairingSession session;
  std::string delivery_url;
  std::optional<base::Fingerprint> delivery_fingerprint;
  bool takeover = false;
};

base::Task<RoleResult> run_host(PairingContext& c, HostStart start);

// ---- the new device ----

struct JoinerStart {
  crypto::PairingSession session;
  bool claim_posted = false;
  std::string server_url;
  std::optional<base::Fingerprint> fingerprint;
  crypto::DeviceRecord device;
  Key32 credential;
};

base::Task<RoleResult> run_joiner(PairingContext& c, JoinerStart start);

}  // namespace zorvane::account::pairing_run
