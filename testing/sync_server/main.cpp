// zorvane-test-sync-server --dir D [--port N] [--threads T]
//
// A faithful stand-in for the sync server, for tests only (built with the tests, never installed).
// It keeps its state in D/server.db, the bytes of its blobs in D/blobs and its certificates in D
// (ca.pem is the test authority; the server certificate names 127.0.0.1 and localhost); all
// survive a restart. It listens on 127.0.0.1 only (N = 0 or no --port: any free port), serves
// with T I/O threads (default 4, at least 1) and, when ready, prints exactly one line
//   listening https://127.0.0.1:PORT sha256=HEX
// (HEX: the SHA-256 of the server certificate's DER, 64 lowercase digits). SIGTERM ends it.
//
// The server's own choices, where the client's documents leave them open:
// - Tokens are 32 random bytes in base64url; only their SHA-256 is stored, and so are digests of
//   device credentials and recovery authenticators. Any bearer that names no device gives 401.
// - A paused device gets 403 device_paused from /v0/ops (both methods), PUT /v0/blobs and the
//   stream handshake; a live stream of a device paused by the control is closed with 4403, one of
//   a deleted device with 4401. Other endpoints keep answering a paused device.
// - POST /v0/ops takes a batch whole or not at all: a bad operation or item gives 400
//   bad_request, an add naming a blob that is not stored (or was lost or expired) 409
//   blob_missing. A known op_id answers dup with its first seq. Items are read and written back
//   through the item record, so unknown item keys are not kept.
// - GET /v0/ops: pages default to 500 operations and are capped at 1000; "through" bounds a page
//   (also without history); an ordinary read whose "after" lies below the compacted floor gives
//   409 cursor_expired, while history reads are served from the whole kept log.
// - Blob ids are path segments of 1 to 128 characters of [A-Za-z0-9_-]. A PUT over the chunk
//   limit (max_chunk_bytes, else 8 MiB) gives 413 too_large; past the account's quota 507
//   quota_exceeded; with the cloud-full control 507 cloud_space_full. HEAD gives the stored
//   Content-Length, or 404 without a body; GET of a lost blob gives 404 not_found, of an expired
//   one 404 not_found "blob expired"; DELETE answers 204 whether or not the blob was there.
// - Account creation when registration is closed: 403 forbidden. A device id already registered:
//   409 conflict. No free device seat (recovery join, approve, enroll): 409 device_limit_reached.
//   A recovery join with an unknown locator or a wrong authenticator: 404 not_found.
// - Pair sessions live 10 minutes. Creating one of direction existing_shows needs a bearer, whose
//   account then owns it; a new_shows session is owned once a device takes it over (POST
//   .../takeover: 204, 409 conflict when already its own account's, 403 pair_session_claimed when
//   another account's or an existing_shows session). A slot (claim, answer, reveal, delivery)
//   taking the same bytes again answers 204, other bytes 409 (pair_session_claimed for the claim,
//   conflict for the others); a message before its turn (answer before claim, reveal before
//   answer, approve before reveal, deliver before approve) is 409 conflict. answer, approve and
//   deliver need the owning account's bearer (401 without one, 403 forbidden with another's).
//   Enroll (no bearer, the device-token body) needs the delivery and the approval, a credential
//   whose digest the approval named, and no earlier enrolment; otherwise 403
//   enroll_permit_invalid. It registers the device under the approved name and platform and
//   answers the new session. An unknown or expired session gives 404 pair_session_not_found.
// - /v0/info in mode "legacy" answers 404 with a not_found error body while /healthz says "ok";
//   in mode "foreign" both answer 404 in plain text. The other endpoints are the same in every
//   mode.
//
// Test controls (JSON bodies, answered 200 with a JSON body or 400 with an error body):
//   POST   /_test/info      {mode, server_version, protocol, allow_register, features,
//                            max_chunk_bytes, max_item_media_bytes}  (each optional; null clears a
//                            limit)
//   POST   /_test/device    {device_id, paused}
//   POST   /_test/account   {account_id, max_devices?, quota_bytes?, cloud_full?}
//   POST   /_test/compact   {account_id, through?}                   -> {"floor":N}
//   POST   /_test/blob      {account_id, id, state: "lost"|"expired"}
//   POST   /_test/fault     {method?, path, count?, status?, code?, retry_after?, bare?, body?,
//                            delay_ms?, hang?, cut_after?}
//          The next `count` (default 1) requests whose method (any when absent) and path (exact,
//          or a prefix when it ends in "*"; the query is not part of it) match are delayed by
//          delay_ms, then never answered (hang), answered `status` with an error body of `code`
//          (default: the status's own), with the JSON text `body`, or with no body at all (bare)
//          and an optional Retry-After, and/or cut after `cut_after` bytes of the answer.
//   DELETE /_test/fault     drops every fault rule
//   POST   /_test/stream    {account_id | device_id, code}           closes those live streams
//   GET    /_test/stream    -> {"open":N}: the live streams
//   GET    /_test/log       -> {"requests":[{"method","path","body_len"}]}: every request outside
//                            /_test/, in arrival order ("path" with its query)
//   DELETE /_test/log       empties the log
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "testing/sync_server/server.hpp"

namespace {

constexpr const char* kUsage = "usage: zorvane-test-sync-server --dir D [--port N] [--threads T]\n";

// A decimal number from `min` to `max`, or none.
std::optional<unsigned long> number_arg(const std::string& text, unsigned long min, unsigned long max) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  std::uint16_t port = 0;
  std::size_t threads = zorvane::testing::kDefaultServerThreads;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      const std::string p = argv[++i];
      const auto v = number_arg(p, 0, 65535);
      if (!v) {
        std::fprintf(stderr, "invalid --port: %s\n", p.c_str());
        return 2;
      }
      port = static_cast<std::uint16_t>(*v);
    } else if (a == "--threads" && i + 1 < argc) {
      const std::string t = argv[++i];
      const auto v = number_arg(t, 1, 64);
      if (!v) {
        std::fprintf(stderr, "invalid --threads (1 to 64): %s\n", t.c_str());
        return 2;
      }
      threads = static_cast<std::size_t>(*v);
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  return zorvane::testing::run_sync_server(dir, port, threads);
}
