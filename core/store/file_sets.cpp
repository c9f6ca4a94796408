/*
 * Hashes a stream of file bytes in fixed chunks and serves byte ranges over several files as if
 * they were one. ChunkedHasher carries a partly filled chunk from one update to the next, so the
 * caller's buffer sizes do not affect the digests. read_file_range maps an offset in the joined
 * stream to a file and a position in it, and leaves the last file open in the reader for the next
 * call.
 */
#include "core/store/file_sets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zorvane::store {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

void ChunkedHasher::update(util::Bytes bytes) {
  whole_.update(bytes);
  while (!bytes.empty()) {
    const std::uint64_t take = std::min<std::uint64_t>(bytes.size(), chunk_size_ - in_chunk_);
    chunk_.update(bytes.first(static_cast<std::size_t>(take)));
    bytes = bytes.subspan(static_cast<std::size_t>(take));
    in_chunk_ += take;
    if (in_chunk_ == chunk_size_) {
      // finish() ends a hasher, so a fresh one takes its place for the next chunk.
      digests_.push_back(std::exchange(chunk_, util::Sha256()).finish());
      in_chunk_ = 0;
    }
  }
}

std::pair<util::Digest, std::vector<util::Digest>> ChunkedHasher::finish(std::size_t chunks) && {
  // A last chunk that was filled exactly is already in the list and leaves in_chunk_ at 0, so it
  // is not added twice.
  if (in_chunk_ > 0) digests_.push_back(chunk_.finish());
  if (digests_.size() > chunks) digests_.resize(chunks);
  while (digests_.size() < chunks) digests_.push_back(util::sha256({}));
  return {whole_.finish(), std::move(digests_)};
}

tl::expected<std::vector<std::uint8_t>, std::error_code> read_file_range(FileSetReader& reader, std::uint64_t offset,
                                                                         std::uint64_t length) {
  // The peer chooses offset and length: both are checked before a byte is allocated.
  std::uint64_t total = 0;
  // The sum stops at UINT64_MAX instead of wrapping to a small total.
  for (const auto& f : reader.files) total = std::min<std::uint64_t>(UINT64_MAX - f.second, total) + f.second;
  // The subtraction cannot wrap because offset > total is tested first. With a total of 8, offset
  // 7 and length 2 are refused since 2 > 1.
  if (length > kMaxFileRangeBytes || offset > total || length > total - offset) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  std::uint64_t filled = 0;
  std::uint64_t start = 0;
  std::size_t index = 0;
  while (filled < length) {
    if (index >= reader.files.size()) return tl::unexpected(std::make_error_code(std::errc::io_error));
    const auto& [path, size] = reader.files[index];
    const std::uint64_t p = offset + filled;
    // Passes over files that end at or before the position, which includes empty files.
    if (p >= start + size) {
      start += size;
      ++index;
      continue;
    }
    // Consecutive ranges within one file reuse the descriptor.
    if (reader.open_index != index || !reader.open) {
      reader.open = util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      reader.open_index = index;
      if (!reader.open) {
        reader.open_index = SIZE_MAX;
        return tl::unexpected(last_error());
      }
    }
    std::uint64_t want = std::min(start + size - p, length - filled);
    std::uint64_t at = p - start;
    while (want > 0) {
      const ssize_t n = ::pread(reader.open.get(), out.data() + filled, static_cast<std::size_t>(want),
                                static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(last_error());
      }
      if (n == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));  // shorter than listed
      filled += static_cast<std::uint64_t>(n);
      at += static_cast<std::uint64_t>(n);
      want -= static_cast<std::uint64_t>(n);
    }
  }
  return out;
}

}  // namespace zorvane::store
