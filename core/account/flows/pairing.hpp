#pragma once
// The entry points of account pairing for the desktop's commands: showing a code, entering a code
// or link, following, confirming and cancelling a run, and the questions the pages ask before a
// run starts. One AccountPairings lives beside the Core for the life of the process.
//
// Both devices show the same six digits once the exchange has reached them (the run snapshot's
// `digits`, phase "verify"). The signed-in device seals and posts the account's data key only
// after its user's `confirm`; the new device signs in only after its own user's `confirm`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/account/account_client.hpp"
#include "core/sync/account_error.hpp"
#include "core/account/flows/pairing_runs.hpp"
#include "core/cloud/core.hpp"
#include "base/async.hpp"
#include "base/tls.hpp"
#include "proto/pairing_code.hpp"

namespace zorvane::account {

// What the showing side displays.
struct PairingShowReply {
  std::string pairing_id;
  std::string code;  // "XXXX-XXXX-XXXX"
  std::string link;  // "zorvane://pair?..."
  std::string server_url;
  std::int64_t expires_at_ms = 0;
};

enum class PairingInputKind : std::uint8_t { Code = 0, Link = 1 };

// The pairing_inspect reply.
struct PairingInspectReply {
  PairingInputKind kind = PairingInputKind::Code;
  std::optional<std::string> server_url;
  bool insecure_http = false;
  bool needs_manual_server = false;
};

// The server check's reply.
struct CheckedServer {
  std::string server_url;  // normalised
  bool insecure_http = false;
};

// Where the runs of one AccountPairings spent their time, for the benchmarks: server requests
// (token renewals included) and the pauses between polls.
struct PairingTimings {
  std::atomic<std::int64_t> request_ns{0};
  std::atomic<std::int64_t> wait_ns{0};
  std::atomic<std::uint32_t> requests{0};
  std::atomic<std::uint32_t> waits{0};
};

class AccountPairings {
 public:
  // `core` must outlive this object and every run it starts.
  AccountPairings(cloud::Core& core, AccountContext context);
  // Takes back the Core's canceller of the current run.
  ~AccountPairings();
  AccountPairings(const AccountPairings&) = delete;
  AccountPairings& operator=(const AccountPairings&) = delete;

  [[nodiscard]] PairingListeners& listeners() noexcept { return *listeners_; }
  [[nodiscard]] AccountPairingTable& table() noexcept { return table_; }
  [[nodiscard]] PairingTimings& timings() noexcept { return *timings_; }

  // Shows a code: a signed-in device for its own server only (another URL or fingerprint is
  // "the pairing server changed"), a signed-out one for `server_url` ("server url required"
  // without one). Opens the pair session on the server and starts the run on the caller's
  // executor before it answers.
  [[nodiscard]] base::Task<tl::expected<PairingShowReply, AccountError>> start_show(
      std::optional<std::string> server_url, std::optional<base::Fingerprint> fingerprint);
  // Enters a code or link (at most 2,048 bytes before trimming); the new run's id. The server is
  // the signed-in one, else the link's, else `manual_server`. The input is never logged.
  [[nodiscard]] base::Task<tl::expected<std::string, AccountError>> start_enter(std::string input,
                                                                                std::optional<std::string> manual_server);
  // Reads an input without starting a run.
  [[nodiscard]] tl::expected<PairingInspectReply, AccountError> inspect(std::string_view input,
                                                                        std::optional<std::string_view> manual_server);
  // A typed server: blank takes the stored one; else the normalised URL.
  [[nodiscard]] tl::expected<CheckedServer, AccountError> check_server(std::string_view text);

  // By run id; InvalidInput "unknown pairing" for an id the table does not know.
  [[nodiscard]] tl::expected<AccountPairingStatus, AccountError> status(std::string_view id) const;
  [[nodiscard]] tl::expected<void, AccountError> confirm(std::string_view id);
  [[nodiscard]] tl::expected<void, AccountError> cancel(std::string_view id);
  [[nodiscard]] tl::expected<bool, AccountError> limit_reached(std::string_view id) const;
  // For the sign-out flow: held while it signs out.
  [[nodiscard]] AccountPairingTable::SignOutGuard cancel_all() { return table_.cancel_all(); }

 private:
  struct Impl;
  cloud::Core& core_;
  AccountContext context_;
  std::shared_ptr<PairingListeners> listeners_;
  AccountPairingTable table_;
  std::shared_ptr<PairingTimings> timings_ = std::make_shared<PairingTimings>();
};

// ---- pieces the entry points are made of, public for their tests ----

struct PairingServer {
  std::string url;  // normalised
  std::optional<base::Fingerprint> fingerprint;
  friend bool operator==(const PairingServer&, const PairingServer&) = default;
};
struct PairingInput {
  PairingInputKind kind = PairingInputKind::Code;
  proto::PairingCode code;
  std::optional<PairingServer> server;  // a link that names one
};
// At most 2,048 bytes before trimming ("pairing input too long"); a "zorvane://" link (any case)
// with lower-case, unrepeated parameter names ("pairing link"); else a bare code ("pairing code").
[[nodiscard]] tl::expected<PairingInput, AccountError> parse_pairing_input(std::string_view text);
// The host is this machine: "localhost" (any case, optional trailing dot), 127.0.0.0/8, ::1 or an
// IPv4-mapped address in 127.0.0.0/8.
[[nodiscard]] bool is_loopback_server_url(std::string_view url);

}  // namespace zorvane::account
