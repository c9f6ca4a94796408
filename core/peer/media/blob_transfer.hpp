#pragma once
// The shared pieces of moving an item's original between devices: the error of a download, the
// process-wide registry in which a download claims its partial file, the partial files under
// "peer-partial" (resumed with the running digest of what they hold) and the final digest check.
//
// Everything here blocks or is in-memory only; the download code runs the file work on the
// blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

#include "proto/peer_records.hpp"
#include "core/store/store_error.hpp"
#include "base/unique_fd.hpp"

struct evp_md_ctx_st;

namespace zorvane::peer {

inline constexpr std::size_t kServePermits = 4;
inline constexpr std::size_t kDownloadPermits = 2;
// Pieces in which a partial file is hashed when it is resumed.
inline constexpr std::size_t kPartialReadBytes = 262'144;

struct PeerDownloadError {
  enum class Kind : std::uint8_t { Cancelled, Unavailable, Offline, Integrity, InProgress, Save, Store };
  Kind kind = Kind::Unavailable;
  std::string text;                        // Save: the i/o error's own text
  std::optional<store::StoreError> store;  // Store only

  [[nodiscard]] static PeerDownloadError of(Kind k) { return PeerDownloadError{k, {}, std::nullopt}; }
  [[nodiscard]] static PeerDownloadError save(std::string text) { return {Kind::Save, std::move(text), std::nullopt}; }
  [[nodiscard]] static PeerDownloadError from_store(store::StoreError e) { return {Kind::Store, {}, std::move(e)}; }
  // "download cancelled", "original unavailable", "no device holding the original is online",
  // "media integrity check failed", "download already in progress", "could not store the
  // original: {text}", or the store error's own text.
  [[nodiscard]] std::string message() const;
};

// A SHA-256 in progress that can be finished from a copy, so the download keeps hashing.
class RunningSha256 {
 public:
  RunningSha256();
  RunningSha256(const RunningSha256& other);
  RunningSha256& operator=(const RunningSha256& other);
  RunningSha256(RunningSha256&& other) noexcept;
  RunningSha256& operator=(RunningSha256&& other) noexcept;
  ~RunningSha256();

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the state goes on unchanged.
  [[nodiscard]] std::array<std::uint8_t, 32> peek() const;

 private:
  evp_md_ctx_st* ctx_;
};

// "<data>/peer-partial/<item id>-<first 8 digest bytes as hex>.part"; none for an item id that is
// not a valid id (it would name another place).
[[nodiscard]] std::optional<std::filesystem::path> peer_partial_path(const std::filesystem::path& data_dir,
                                                                     std::string_view item_id,
                                                                     std::span<const std::uint8_t, 32> digest);

// An open partial file at its end, the running digest of its bytes and their count.
struct PartialBlobFile {
  RunningSha256 sha;
  base::UniqueFd file;
  std::uint64_t held = 0;
};

// Creates the folder and the file when missing, empties a file longer than `size` (its bytes
// cannot be the original's), hashes what it holds and leaves it open at its end.
[[nodiscard]] tl::expected<PartialBlobFile, std::error_code> read_peer_blob_file(const std::filesystem::path& path,
                                                                                 std::uint64_t size);
// Appends all the bytes, then feeds them to the running digest; the count grows only on success.
[[nodiscard]] tl::expected<void, std::error_code> append_to_partial(PartialBlobFile& partial,
                                                                    std::span<const std::uint8_t> bytes);

// Whether the bytes fed to `sha` are the original `expected` names: their SHA-256 for an image,
// the file-list hash over the description's entries and that SHA-256 for a file set.
[[nodiscard]] bool verify_blob_digest(const RunningSha256& sha, const store::MediaDesc& desc,
                                      std::span<const std::uint8_t, 32> expected);

// Free bytes on the volume holding `path`'s folder.
[[nodiscard]] tl::expected<std::uint64_t, std::error_code> free_space_at(const std::filesystem::path& folder);

}  // namespace zorvane::peer
