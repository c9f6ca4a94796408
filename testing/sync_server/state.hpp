// The test server's lasting state in "server.db": accounts, devices, tokens, the operation log,
// blob records, recovery records, pair sessions and the server's settings. Every operation here is
// one endpoint's work on that state, taking the request's record and giving the answer's record or
// a refusal with its status and code. A State is not thread-safe: the server calls it under one
// mutex.
//
// A blob's bytes are a file of their own in the blob folder (named by a digest of the account and
// the blob id, never by request text); its row keeps the size and whether it expired, so quota
// sums, HEAD and the damage control never touch the bytes. The server reads and writes those files
// outside its lock: put_blob takes a finished temporary file and renames it into place, so a blob
// is either whole or absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/store/sqlite.hpp"
#include "core/store/internal/settings.hpp"
#include "core/sync/api_error.hpp"
#include "core/sync/ops_records.hpp"
#include "core/sync/pair_records.hpp"
#include "core/sync/server_records.hpp"
#include "base/unique_fd.hpp"
#include "crypto/account_requests.hpp"

namespace zorvane::testing {

// A refused request: the status and the error body's code and message. `code_text` overrides the
// code's wire word (the pull's "cursor_expired" is no ApiErrorCode).
struct Refusal {
  std::uint16_t status = 500;
  ApiErrorCode code = ApiErrorCode::Internal;
  std::string message;
  std::optional<std::string> code_text;
};

template <class T>
using Answer = tl::expected<T, Refusal>;

[[nodiscard]] Refusal refuse(std::uint16_t status, ApiErrorCode code, std::string message);

// The device a bearer token belongs to.
struct Caller {
  std::string device_id;
  std::string account_id;
  bool paused = false;
};

// What /v0/info shows and how blobs are limited. Kept in the settings table.
struct InfoSettings {
  std::string mode = "current";  // "current", "legacy" or "foreign"
  std::string server_version = "0.1.0-test";
  std::string protocol = "v0";
  bool allow_register = true;
  std::vector<std::string> features{"media-v1"};
  std::optional<std::uint64_t> max_chunk_bytes;
  std::optional<std::uint64_t> max_item_media_bytes;
};

// Blobs are refused above this size when no max_chunk_bytes is set.
inline constexpr std::uint64_t kDefaultChunkLimit = 8 * 1024 * 1024;
// A pair session lives this long after its creation.
inline constexpr std::int64_t kPairSessionSeconds = 600;

struct PullQuery {
  std::uint64_t after = 0;
  std::optional<std::uint64_t> limit;
  bool history = false;
  std::optional<std::uint64_t> through;
};

// A blob's stored state.
struct BlobState {
  bool present = false;
  bool expired = false;
  std::uint64_t size = 0;
};

class State {
 public:
  // Opens (or creates) the database `file` and the blob folder `blob_dir`; temporary files left
  // there by an earlier run are removed.
  [[nodiscard]] static tl::expected<std::unique_ptr<State>, std::string> open(const std::filesystem::path& file,
                                                                               const std::filesystem::path& blob_dir);

  // ---- bearer and devices
  [[nodiscard]] Answer<Caller> authenticate(std::string_view token);
  [[nodiscard]] Answer<sync::DeviceTokenResponse> device_token(const crypto::DeviceTokenRequest& r);
  [[nodiscard]] Answer<sync::DeviceSessionResponse> create_account(const crypto::CreateAccountRequest& r);
  [[nodiscard]] Answer<void> set_recovery(const Caller& c, const crypto::RecoverySetRequest& r);
  [[nodiscard]] Answer<sync::RecoveryJoinResponse> recovery_join(const crypto::RecoveryJoinRequest& r);
  [[nodiscard]] Answer<sync::DeviceListResponse> list_devices(const Caller& c);
  [[nodiscard]] Answer<void> rename_device(const Caller& c, std::string_view id, std::string_view name);
  [[nodiscard]] Answer<void> delete_device(const Caller& c, std::string_view id);
  [[nodiscard]] Answer<sync::AccountUsageResponse> usage(const Caller& c);

  // ---- operations
  [[nodiscard]] Answer<sync::PostOpsResponse> push_ops(const Caller& c, const sync::PostOpsRequest& r);
  [[nodiscard]] Answer<sync::GetOpsResponseWire> pull_ops(const Caller& c, const PullQuery& q);
  [[nodiscard]] Answer<std::uint64_t> head_seq(std::string_view account_id);

  // ---- blobs
  // Whether a blob of `size` bytes may be stored now: the refusal a put would get, if any.
  [[nodiscard]] Answer<void> check_put(const Caller& c, std::string_view id, std::uint64_t size);
  // Stores the bytes of the closed file `temp` (from temp_blob_file) as blob `id`, after the
  // checks of check_put; `temp` is gone afterwards either way.
  [[nodiscard]] Answer<void> put_blob(const Caller& c, std::string_view id, std::uint64_t size,
                                      const std::filesystem::path& temp);
  [[nodiscard]] Answer<BlobState> blob_state(const Caller& c, std::string_view id);
  // The file holding a stored blob's bytes (404 not_found, or "blob expired").
  [[nodiscard]] Answer<std::filesystem::path> blob_file(const Caller& c, std::string_view id);
  [[nodiscard]] Answer<void> delete_blob(const Caller& c, std::string_view id);
  // The blob folder, fixed at open: for temp_blob_file, without the lock.
  [[nodiscard]] const std::filesystem::path& blob_dir() const { return blob_dir_; }

  // ---- pair sessions (caller absent: a request without a bearer)
  [[nodiscard]] Answer<void> create_pair_session(const Caller* c, const crypto::CreatePairSessionRequest& r);
  [[nodiscard]] Answer<sync::PairSessionResponse> poll_pair_session(const Caller* c, std::string_view id);
  [[nodiscard]] Answer<void> delete_pair_session(const Caller* c, std::string_view id);
  // The action word and its body text (empty for takeover). Enroll answers a session record.
  [[nodiscard]] Answer<std::optional<sync::DeviceSessionResponse>> pair_action(const Caller* c, std::string_view id,
                                                                              std::string_view action,
                                                                              std::string_view body);

  // ---- settings and test controls
  [[nodiscard]] InfoSettings info() const { return info_; }
  [[nodiscard]] Answer<void> set_info(const InfoSettings& s);
  [[nodiscard]] std::uint64_t chunk_limit() const { return info_.max_chunk_bytes.value_or(kDefaultChunkLimit); }
  [[nodiscard]] Answer<std::string> device_account(std::string_view device_id);
  [[nodiscard]] Answer<void> set_device_paused(std::string_view device_id, bool paused);
  // No limit when none.
  [[nodiscard]] Answer<void> set_max_devices(std::string_view account_id, std::optional<std::uint64_t> max_devices);
  // Blob puts past quota_bytes answer quota_exceeded; with cloud_full every put answers
  // cloud_space_full.
  [[nodiscard]] Answer<void> set_quota(std::string_view account_id, std::optional<std::uint64_t> quota_bytes,
                                       bool cloud_full);
  // Ops at or below `through` (default: the head) are no longer served to ordinary reads.
  [[nodiscard]] Answer<std::uint64_t> compact(std::string_view account_id, std::optional<std::uint64_t> through);
  // "lost": gone as if never stored; "expired": kept as a record whose bytes are gone.
  [[nodiscard]] Answer<void> damage_blob(std::string_view account_id, std::string_view id, bool expire);

 private:
  State(std::unique_ptr<store::sql::Connection> db, std::filesystem::path blob_dir)
      : db_(std::move(db)), blob_dir_(std::move(blob_dir)) {}
  [[nodiscard]] Answer<void> load_settings();
  [[nodiscard]] std::filesystem::path blob_path(std::string_view account_id, std::string_view id) const;
  [[nodiscard]] Answer<std::string> issue_token(std::string_view device_id);
  [[nodiscard]] Answer<void> check_device_seat(std::string_view account_id);
  [[nodiscard]] Answer<void> register_device(std::string_view account_id, const crypto::DeviceRecord& d,
                                             std::span<const std::uint8_t> credential_digest);

  std::unique_ptr<store::sql::Connection> db_;
  const std::filesystem::path blob_dir_;
  InfoSettings info_;
};

// Blob file work, blocking: for the server's file pool.
// Creates the new file `path` for writing (exclusively, not through a link).
[[nodiscard]] Answer<base::UniqueFd> create_blob_file(const std::filesystem::path& path);
// Writes all of `bytes` at `offset` of `fd`, the file `path`.
[[nodiscard]] Answer<void> write_blob_part(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                           std::string_view bytes);
// Writes `bytes` to the new file `path` and closes it; a failure removes what was written.
[[nodiscard]] Answer<void> write_blob_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file at `path`; 404 not_found when it is gone (the blob was deleted meanwhile).
// Blocking: for the server's file pool.
[[nodiscard]] Answer<std::string> read_blob_file(const std::filesystem::path& path);

// A fresh name in the blob folder `blob_dir` (State::blob_dir) for bytes on their way to put_blob.
[[nodiscard]] std::filesystem::path temp_blob_file(const std::filesystem::path& blob_dir);

// A fresh id: 26 characters of the id alphabet, first at most '7'.
[[nodiscard]] std::string new_id();

}  // namespace zorvane::testing
