/*
 * Keeps a partly downloaded original on disk together with a SHA-256 over the same bytes, so a
 * stopped download can go on from what it already holds. A path from peer_partial_path goes to
 * read_peer_blob_file, which rehashes the file; append_to_partial then extends file and digest,
 * and verify_blob_digest judges the result. Between calls, the digest, the count and the file
 * offset of a PartialBlobFile must describe the same bytes. File errors come back as
 * std::error_code, while a failing OpenSSL digest call aborts the process.
 */
#include "core/peer/media/blob_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <openssl/evp.h>

#include "core/store/lan/peer_media.hpp"
#include "base/encoding.hpp"
#include "crypto/media.hpp"

namespace zorvane::peer {

namespace fs = std::filesystem;

std::string PeerDownloadError::message() const {
  switch (kind) {
    case Kind::Cancelled: return "download cancelled";
    case Kind::Unavailable: return "original unavailable";
    case Kind::Offline: return "no device holding the original is online";
    case Kind::Integrity: return "media integrity check failed";
    case Kind::InProgress: return "download already in progress";
    case Kind::Save: return "could not store the original: " + text;
    case Kind::Store: return store ? store->message() : std::string("local database error");
  }
  // Reached only by a value outside the enum, since each case above returns.
  return "original unavailable";
}

// ---- running digest ----

namespace {
evp_md_ctx_st* new_sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  return ctx;
}
evp_md_ctx_st* copy_of(const evp_md_ctx_st* from) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_MD_CTX_copy_ex(ctx, from) != 1) std::abort();
  return ctx;
}
}  // namespace

RunningSha256::RunningSha256() : ctx_(new_sha256()) {}
RunningSha256::RunningSha256(const RunningSha256& other) : ctx_(copy_of(other.ctx_)) {}
RunningSha256& RunningSha256::operator=(const RunningSha256& other) {
  if (this != &other) {
    evp_md_ctx_st* fresh = copy_of(other.ctx_);
    EVP_MD_CTX_free(ctx_);
    ctx_ = fresh;
  }
  return *this;
}
// Leaves the source with a null context, which update() and peek() both accept and the destructor
// may free.
RunningSha256::RunningSha256(RunningSha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
RunningSha256& RunningSha256::operator=(RunningSha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}
RunningSha256::~RunningSha256() { EVP_MD_CTX_free(ctx_); }

void RunningSha256::update(std::span<const std::uint8_t> bytes) {
  // After a move the context is gone, so feeding starts a new digest.
  if (!ctx_) ctx_ = new_sha256();
  if (!bytes.empty() && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

std::array<std::uint8_t, 32> RunningSha256::peek() const {
  // A moved-from state stands for nothing fed.
  RunningSha256 copy = ctx_ ? RunningSha256(*this) : RunningSha256();
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // Finishing ends a context, so it is done on the copy and ctx_ can take more bytes.
  if (EVP_DigestFinal_ex(copy.ctx_, out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

// ---- partial files ----

std::optional<fs::path> peer_partial_path(const fs::path& data_dir, std::string_view item_id,
                                          std::span<const std::uint8_t, 32> digest) {
  // Eight bytes give 16 hex digits, so originals of one item whose digests differ there get
  // separate files.
  const std::string suffix = "-" + base::hex_encode(digest.first(8)) + ".part";
  return store::item_path_under(data_dir / "peer-partial", item_id, suffix);
}

namespace {
// Call it right after the failed call, before anything else, such as closing a descriptor, can
// change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

tl::expected<PartialBlobFile, std::error_code> read_peer_blob_file(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return tl::unexpected(ec);
  // O_NOFOLLOW refuses a symlink as the last path component, and 0600 keeps a new file to its
  // owner.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return tl::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  // With a size of 100, a file of 150 bytes is cut to 0, while one of exactly 100 is kept whole.
  if (static_cast<std::uint64_t>(st.st_size) > size && ::ftruncate(fd.get(), 0) != 0) {
    return tl::unexpected(last_error());
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return tl::unexpected(last_error());
  PartialBlobFile out;
  std::vector<std::uint8_t> buffer(kPartialReadBytes);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (n == 0) break;
    // Only the n bytes just read count, as a read may fill less than the buffer.
    out.sha.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    out.held += static_cast<std::uint64_t>(n);
  }
  if (::lseek(fd.get(), static_cast<off_t>(out.held), SEEK_SET) < 0) return tl::unexpected(last_error());
  out.file = std::move(fd);
  return out;
}

// A write may take only part of the bytes, so the loop goes on from done. After an error the file
// can hold bytes that sha and held leave out; reopening it with read_peer_blob_file counts them
// again.
tl::expected<void, std::error_code> append_to_partial(PartialBlobFile& partial, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(partial.file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  partial.sha.update(bytes);
  partial.held += bytes.size();
  return {};
}

bool verify_blob_digest(const RunningSha256& sha, const store::MediaDesc& desc,
                        std::span<const std::uint8_t, 32> expected) {
  const auto content = sha.peek();
  std::array<std::uint8_t, 32> value = content;
  if (desc.kind == store::MediaKind::File) {
    // The list hash covers the entries as well as the content, so a changed entry list fails even
    // when the bytes match.
    auto listed = crypto::hash_file_entries(store::to_file_entries(desc.entries), crypto::Bytes(content));
    if (!listed) return false;
    std::copy(listed->begin(), listed->end(), value.begin());
  }
  return std::equal(value.begin(), value.end(), expected.begin());
}

tl::expected<std::uint64_t, std::error_code> free_space_at(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return tl::unexpected(last_error());
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes. Widening comes first so the product is formed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace zorvane::peer
