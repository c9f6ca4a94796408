#include "core/cloud/file_pack.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <set>

#include "base/expected_macros.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "crypto/envelope.hpp"
#include "crypto/media.hpp"
#include "proto/item_payload.hpp"

namespace zorvane::cloud {
namespace {

namespace fs = std::filesystem;
using R = sync::FileSyncRejection;

// Below this a chunk's two digests are cheaper in one thread than two threads are to start; from
// it on a chunk is read in pieces of kLanePieceBytes, each hashed while the next is read.
constexpr std::uint64_t kLanesFromBytes = 1 << 20;
constexpr std::uint64_t kLanePieceBytes = 1 << 20;
// Packing reads a file in pieces of up to this size; each piece goes to the hash lanes whole, so
// small pieces would cost a hand-over per 64 KiB.
constexpr std::size_t kPackBufferBytes = 1 << 20;

tl::unexpected<R> unsupported() { return tl::unexpected(R{R::Unsupported{}}); }
tl::unexpected<R> changing() { return tl::unexpected(R{R::Changing{}}); }
std::error_code last_error() { return {errno, std::generic_category()}; }
bool listening(const store::FileReadWatch& w) { return !w.progress || w.progress(); }
void report(const store::FileReadWatch& w, std::error_code ec) {
  if (w.on_error) w.on_error(ec);
}
bool same_stamp(const struct stat& a, const struct stat& b) { return store::file_stamp(a) == store::file_stamp(b); }

// The path with its parent folder made canonical; none when it has no parent or name.
tl::expected<fs::path, R> resolved_top(const fs::path& path, const store::FileReadWatch& watch) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == ".." || !path.has_parent_path()) return unsupported();
  std::error_code ec;
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (!listening(watch)) return unsupported();
  if (ec) {
    report(watch, ec);
    return unsupported();
  }
  return parent / name;
}

void wipe(std::vector<std::uint8_t>& buffer) {
  if (!buffer.empty()) ::explicit_bzero(buffer.data(), buffer.capacity());
  buffer.clear();
  buffer.shrink_to_fit();
}

}  // namespace

std::vector<std::string> unique_top_names(const std::vector<std::string>& names) {
  std::set<std::string> taken;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    std::string chosen = name;
    if (taken.count(base::unicode_lower(chosen)) != 0) {
      const fs::path p(name);
      const std::string ext = p.extension().string();
      const std::string stem = name.substr(0, name.size() - ext.size());
      for (std::uint64_t n = 2;; ++n) {
        chosen = stem + " (" + std::to_string(n) + ")" + ext;
        if (taken.count(base::unicode_lower(chosen)) == 0) break;
      }
    }
    taken.insert(base::unicode_lower(chosen));
    out.push_back(std::move(chosen));
  }
  return out;
}

tl::expected<PackedFileSet, R> build_file_media(const FileSetItem& item, const std::vector<fs::path>& paths,
                                                const store::Settings& settings, const crypto::ItemKeys& keys,
                                                const PlanLimits& limits, const store::FileReadWatch& watch) {
  const auto fits = crypto::max_media_plain_len(limits.item_limit, limits.chunk_size);
  if (!fits) return tl::unexpected(R{R::TooLarge{0, 0}});
  const std::uint64_t limit = std::min<std::uint64_t>(*fits, std::uint64_t{settings.sync_files_max_mb} << 20);

  for (const auto& path : paths) {
    struct stat st {};
    const bool gone = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (!listening(watch)) return unsupported();
    if (gone) return tl::unexpected(R{R::Missing{}});
    // A link on the way to the path (or the path itself) is refused here, before its parent is
    // made canonical below.
    ZV_TRY(store::check_file_syncable(path, watch));
  }
  std::vector<fs::path> tops;
  std::vector<std::string> names;
  for (const auto& path : paths) {
    ZV_ASSIGN_OR_RETURN(auto top, resolved_top(path, watch));
    const std::string name = top.filename().string();
    if (!base::is_valid_utf8(name)) return unsupported();
    tops.push_back(std::move(top));
    names.push_back(name);
  }
  const std::vector<std::string> travel = unique_top_names(names);

  store::FileSyncWalk walk{
      {}, store::ChunkedHasher(limits.chunk_size), std::vector<std::uint8_t>(kPackBufferBytes), settings, {}, watch, 0, limit};
  walk.is_exec = [](const fs::path& p, const std::string&) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
  };
  for (std::size_t i = 0; i < tops.size(); ++i) {
    auto walked = store::walk_file_set_for_sync(walk, tops[i], travel[i], 0);
    if (!walked) {
      wipe(walk.buffer);
      return tl::unexpected(walked.error());
    }
  }
  wipe(walk.buffer);
  // An empty allowed list lets nothing through, also a set that holds no file.
  if (settings.sync_file_filter == store::FileSyncFilter::Include && settings.sync_file_include.empty()) {
    return tl::unexpected(R{R::Filtered{"", store::FileSyncFilter::Include}});
  }

  auto plan = fitting_plan(walk.total, limits);
  if (!plan) return unsupported();
  auto [sha, digests] = std::move(walk.hasher).finish(plan->chunks);
  auto listed = crypto::hash_file_entries(walk.entries, base::Bytes(sha));
  if (!listed) return unsupported();
  auto key = crypto::random_key32();
  if (!key || !listening(watch)) return unsupported();

  proto::MediaManifest m;
  m.v = 1;
  m.key = WipedBytes(std::vector<std::uint8_t>(key->data(), key->data() + key->size()));
  m.chunk_size = plan->chunk_size;
  m.len = plan->len;
  m.padded_len = plan->padded_len;
  for (std::uint32_t i = 0; i < plan->chunks; ++i) m.chunks.push_back({base::new_random_ulid(), plan->chunk_sealed_len(i)});
  m.sha256.assign(sha.begin(), sha.end());
  m.files = std::move(walk.entries);

  proto::MediaItemPayload payload;
  payload.item.source_app = item.source_app;
  payload.item.source_title = item.source_title;
  payload.media = std::move(m);
  const std::string preview = proto::digest_to_json(*listed);
  const auto hash = keys.content_hash(crypto::ItemKind::File, base::Bytes(*listed));
  const crypto::PlainItem<proto::MediaItemPayload> plain{
      .id = item.id,
      .device_id = item.device_id,
      .payload = payload,
      .preview = crypto::label_bytes(preview),
      .created_at = item.created_at,
      .size = plan->padded_len,
      .kind = crypto::ItemKind::File,
  };
  auto sealed = crypto::seal_media(keys, plain, hash, std::nullopt);
  if (!sealed) return unsupported();
  PackedFileSet out{std::move(*sealed), {}};
  out.checks.assign(digests.begin(), digests.end());
  return out;
}

FileWalk::FileWalk(std::vector<fs::path> tops, std::vector<proto::MediaFileEntry> entries)
    : tops_(std::move(tops)), entries_(std::move(entries)) {}

tl::expected<std::optional<FileWalk::Open>, R> FileWalk::next(const store::FileReadWatch& watch) {
  // The opened file (or an empty one) as recorded: by its handle and again by its path.
  auto check_entry = [&watch](const Open& f) -> tl::expected<void, R> {
    struct stat st {};
    if (::fstat(f.fd.get(), &st) != 0) {
      report(watch, last_error());
      return unsupported();
    }
    if (!S_ISREG(st.st_mode) || !same_stamp(st, f.listed)) return changing();
    ZV_ASSIGN_OR_RETURN(auto again, store::check_file_syncable(f.path, watch));
    if (!same_stamp(again, f.listed)) return changing();
    return {};
  };
  while (next_entry_ < entries_.size()) {
    const proto::MediaFileEntry& e = entries_[next_entry_++];
    fs::path abs;
    const auto slash = e.path.find('/');
    if (slash == std::string::npos) {
      if (next_top_ >= tops_.size()) return changing();
      ZV_ASSIGN_OR_RETURN(auto top, resolved_top(tops_[next_top_++], watch));
      root_ = top;
      abs = top;
    } else {
      if (!root_) return changing();
      abs = *root_;
      std::string_view rest = std::string_view(e.path).substr(slash + 1);
      while (!rest.empty()) {
        const auto cut = rest.find('/');
        abs /= std::string(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      }
    }
    ZV_ASSIGN_OR_RETURN(auto meta, store::check_file_syncable(abs, watch));
    const bool dir = S_ISDIR(meta.st_mode);
    if (dir != e.dir || (!dir && store::file_stamp(meta).size != e.size)) return changing();
    if (dir) continue;
    Open f;
    f.path = abs;
    f.listed = meta;
    f.left = e.size;
    f.fd = base::UniqueFd(::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const std::error_code open_error = f.fd ? std::error_code() : last_error();
    if (!listening(watch)) return unsupported();
    if (open_error) {
      report(watch, open_error);
      return unsupported();
    }
    ZV_TRY(check_entry(f));
    if (f.left == 0) continue;  // checked already; nothing to read
    return std::optional<Open>(std::move(f));
  }
  return std::optional<Open>{};
}

tl::expected<std::vector<std::uint8_t>, R> FileWalk::read_chunk(std::uint64_t len,
                                                                const std::array<std::uint8_t, 32>& digest,
                                                                const std::optional<std::array<std::uint8_t, 32>>& content,
                                                                const store::FileReadWatch& watch) {
  // The buffer made ready while the previous chunk was hashed, when it has this chunk's size;
  // it holds zeros only.
  std::vector<std::uint8_t> buffer;
  if (spare_.size() == len) {
    buffer = std::move(spare_);
  } else {
    buffer.assign(static_cast<std::size_t>(len), 0);
  }
  spare_ = {};
  // A large chunk is read in pieces and hashed behind the reads: its own digest and the running
  // one, each on a thread of its own. Both have ended before anything is decided or wiped.
  std::optional<store::HashLane> check;
  std::optional<store::HashLane> running;
  if (len >= kLanesFromBytes) {
    check.emplace();
    running.emplace(std::move(running_));
  }
  auto end_lanes = [&]() -> std::optional<base::Digest> {
    if (!running) return std::nullopt;
    running_ = running->release();
    running.reset();
    const base::Digest got = check->release().finish();
    check.reset();
    return got;
  };
  auto fail = [&](tl::unexpected<R> why) -> tl::expected<std::vector<std::uint8_t>, R> {
    (void)end_lanes();
    wipe(buffer);
    return why;
  };
  std::uint64_t filled = 0;
  while (filled < len) {
    if (!open_) {
      auto file = next(watch);
      if (!file) return fail(tl::unexpected(file.error()));
      if (!*file) return fail(changing());  // fewer bytes than were packed
      open_ = std::move(**file);
    }
    std::uint64_t want = std::min(len - filled, open_->left);
    if (running) want = std::min(want, kLanePieceBytes);
    ssize_t n;
    do {
      n = ::read(open_->fd.get(), buffer.data() + filled, static_cast<std::size_t>(want));
    } while (n < 0 && errno == EINTR);
    const std::error_code read_error = n < 0 ? last_error() : std::error_code();
    if (!listening(watch)) return fail(unsupported());
    if (read_error) {
      report(watch, read_error);
      return fail(unsupported());
    }
    if (n == 0) return fail(changing());  // the file got shorter
    if (running) {
      const base::Bytes piece(buffer.data() + filled, static_cast<std::size_t>(n));
      (void)check->add(piece);
      (void)running->add(piece);
    }
    open_->left -= static_cast<std::uint64_t>(n);
    filled += static_cast<std::uint64_t>(n);
    if (open_->left == 0) {
      Open done = std::move(*open_);
      open_.reset();
      struct stat st {};
      if (::fstat(done.fd.get(), &st) != 0) {
        report(watch, last_error());
        return fail(unsupported());
      }
      auto again = store::check_file_syncable(done.path, watch);
      if (!again) return fail(tl::unexpected(again.error()));
      if (!same_stamp(st, done.listed) || !same_stamp(*again, done.listed)) return fail(changing());
    }
  }
  // While the lanes finish, the next chunk's buffer is made, most likely of this size: getting
  // fresh zeroed memory from the system is about as slow as hashing a chunk.
  if (running && !content) {
    try {
      spare_.assign(static_cast<std::size_t>(len), 0);
    } catch (const std::bad_alloc&) {
      spare_ = {};  // the next chunk makes its own
    }
  }
  base::Digest got;
  if (auto hashed = end_lanes()) {
    got = *hashed;
  } else {
    got = base::sha256({base::Bytes(buffer)});
    running_.update(base::Bytes(buffer));
  }
  if (!std::equal(got.begin(), got.end(), digest.begin(), digest.end())) return fail(changing());
  if (content) {
    if (open_) return fail(changing());  // it holds more bytes than were packed
    auto more = next(watch);
    if (!more) return fail(tl::unexpected(more.error()));
    if (*more || next_top_ < tops_.size()) return fail(changing());
    const base::Digest whole = running_.finish();
    if (!std::equal(whole.begin(), whole.end(), content->begin(), content->end())) return fail(changing());
  }
  return buffer;
}

}  // namespace zorvane::cloud
