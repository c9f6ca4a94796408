/*
 * Copies files, folders or image bytes into a registered stage folder inside the target, then
 * moves the finished entries to free names there. A save first clears stale stages, creates its
 * own, fills it, and publishes only once every copy has succeeded. An early return destroys the
 * stage object, which deletes whatever was not moved. The registry lists each stage path before
 * its folder is made, and one mutex guards both the list file and the set of live stages, so the
 * start-up sweep can tell a running save from a leftover.
 */
#include "desktop/export/save_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/expected_macros.hpp"
#include "core/store/safe_names.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"
#include "base/unique_fd.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"

namespace zorvane::desktop {
namespace fs = std::filesystem;

namespace {

// Must run straight after the failing call, since any later library call may change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// lstat: the entry itself, never what a link points to.
tl::expected<struct stat, std::error_code> entry_stat(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return tl::unexpected(last_error());
  return st;
}

bool exists_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Lowercase letters are refused too, so a name that differs only in case does not count as a
// stage.
bool is_ulid_char(char c) noexcept {
  // Crockford's base32 as ULIDs write it: digits and capitals without I, L, O and U.
  if (c >= '0' && c <= '9') return true;
  if (c < 'A' || c > 'Z') return false;
  return c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

// The creation time of a stage name of the full form.
std::optional<std::int64_t> stage_time(std::string_view name) noexcept {
  // A name that passes has digits followed by a dash, so the find below cannot miss. Nineteen
  // digits can still exceed int64 (9999999999999999999 does); from_chars then reports an error and
  // the name yields no time.
  if (!is_stage_name(name)) return std::nullopt;
  std::string_view rest = name.substr(kStagePrefix.size());
  const std::size_t dash = rest.find('-');
  std::int64_t t = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, t);
  if (ec != std::errc() || end != rest.data() + dash) return std::nullopt;
  return t;
}

// A write may take fewer bytes than asked: if 5000 of 8192 go out, the loop continues with the
// remaining 3192. An interrupted call is repeated, and any other error stops with part of the data
// written.
std::error_code write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// The move of the publish step: never replaces what is at `to`.
std::error_code move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // These codes can mean that the kernel or file system lacks the flag, so the move is retried by
  // other means. Others, EEXIST among them, go back to the caller, which may try the next name.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return detail::move_without_flag(from, to);
  return {err, std::generic_category()};
}

}  // namespace

namespace detail {
std::error_code move_without_flag(const fs::path& from, const fs::path& to) {
  auto st = entry_stat(from);
  if (!st) return st.error();
  if (S_ISDIR(st->st_mode)) {
    // The exclusive mkdir claims the name; renaming a folder onto an empty folder is allowed.
    if (::mkdir(to.c_str(), 0700) != 0) return last_error();
    // If something was put into the claimed folder meanwhile, this fails with ENOTEMPTY, which
    // publish_stage_entry treats as a taken name. The rmdir afterwards removes the claim only if
    // it is still empty.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const std::error_code e = last_error();
      ::rmdir(to.c_str());
      return e;
    }
    return {};
  }
  // link fails with EEXIST when the name is taken, where a plain rename would replace the file.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());  // the stage is removed anyway; the copy in place is what counts
  return {};
}
}  // namespace detail

std::string_view ExportError::code_word() const noexcept {
  switch (code) {
    case Code::Missing: return "missing";
    case Code::NoFolder: return "no_folder";
    case Code::Denied: return "denied";
    case Code::DiskFull: return "disk_full";
    case Code::Unsupported: return "unsupported";
    case Code::Partial: return "partial";
    case Code::Failed: return "failed";
    case Code::Cancelled: return "cancelled";
  }
  return "failed";
}

ExportError export_error_from_io(std::error_code e) {
  // Error numbers mean errno values only in these two categories; in another category the same
  // number could mean something else, so only its message is used.
  if (e.category() == std::generic_category() || e.category() == std::system_category()) {
    switch (e.value()) {
      case ENOENT: return {ExportError::Code::Missing, {}, 0};
      case EACCES:
      case EPERM: return {ExportError::Code::Denied, {}, 0};
      case ENOSPC:
      case EDQUOT: return {ExportError::Code::DiskFull, {}, 0};
      default: break;
    }
  }
  return ExportError::failed(e.message());
}

ExportError export_error_from_save(const SaveError& e) {
  switch (e.kind) {
    case SaveError::Kind::Message: return ExportError::failed(e.message);
    case SaveError::Kind::Io: return export_error_from_io(e.error);
    case SaveError::Kind::Unsupported: return {ExportError::Code::Unsupported, {}, 0};
    // Only the count goes on to the pages; the error that stopped the moves is dropped here.
    case SaveError::Kind::Partial: return {ExportError::Code::Partial, {}, e.count};
  }
  return ExportError::failed("unknown save error");
}

std::string name_candidate(std::string_view name, std::uint32_t n) {
  if (n <= 1) return std::string(name);
  // For "photo.png" and n = 2 the dot is at 5, giving "photo 2.png". "a.tar.gz" becomes "a.tar
  // 2.gz", and ".profile", whose only dot is at 0, becomes ".profile 2".
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string out(name.substr(0, dot));
  out.append(" ").append(std::to_string(n)).append(name.substr(dot));
  return out;
}

bool is_stage_name(std::string_view name) noexcept {
  if (name.substr(0, kStagePrefix.size()) != kStagePrefix) return false;
  std::string_view rest = name.substr(kStagePrefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits < 1 || digits > 19) return false;
  rest.remove_prefix(digits);
  // 27 is the dash plus 26 ULID characters. The exact length also refuses names with anything
  // appended.
  if (rest.size() != 27 || rest[0] != '-') return false;
  return std::all_of(rest.begin() + 1, rest.end(), is_ulid_char);
}

// ---- the registry ----

void StageRegistry::bind(fs::path file) {
  base::MutexLock g(mutex_);
  if (!file_) file_ = std::move(file);
}

// An unbound registry and a missing file both read as an empty list. A file that is over 16 MiB,
// cannot be read in full or does not parse is renamed, so the next write starts a new one.
std::vector<std::string> StageRegistry::read_locked() {
  if (!file_) return {};
  std::error_code ec;
  const auto size = fs::file_size(*file_, ec);
  if (ec) return {};  // no file: nothing listed
  std::string text;
  bool ok = size <= (16u << 20);
  if (ok) {
    std::FILE* f = std::fopen(file_->c_str(), "rb");
    ok = f != nullptr;
    if (f) {
      text.resize(size);
      ok = std::fread(text.data(), 1, text.size(), f) == text.size();
      std::fclose(f);
    }
  }
  auto parsed = ok ? json::from_json<std::vector<std::string>>(text)
                   : tl::expected<std::vector<std::string>, json::Error>(tl::unexpected(json::Error{}));
  if (parsed) return std::move(*parsed);
  fs::path bad = *file_;
  bad.replace_extension(".json.bad");
  fs::rename(*file_, bad, ec);
  base::log_warn("pending-stages.json could not be read; moved aside");
  return {};
}

// An empty list is stored as no file at all; removing a file that is already absent is not an
// error. With no file bound, this succeeds without doing anything.
tl::expected<void, std::error_code> StageRegistry::write_locked(const std::vector<std::string>& paths) {
  if (!file_) return {};
  std::error_code ec;
  if (paths.empty()) {
    fs::remove(*file_, ec);
    if (ec) return tl::unexpected(ec);
    return {};
  }
  auto text = json::to_json(paths);
  if (!text) return tl::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  // The write's own error: a full disk or a read-only folder is what the user is told.
  if (auto w = base::write_file_atomically(*file_, *text); !w) {
    return tl::unexpected(std::error_code(w.error().error, std::generic_category()));
  }
  return {};
}

std::vector<std::string> StageRegistry::read_listed() {
  base::MutexLock g(mutex_);
  return read_locked();
}

tl::expected<void, std::error_code> StageRegistry::add(const fs::path& stage) {
  base::MutexLock g(mutex_);
  auto list = read_locked();
  // The file is written before the live set changes, so a failed write leaves the stage out of
  // both and the caller makes no folder. A path already listed is not written again.
  if (std::find(list.begin(), list.end(), stage.string()) == list.end()) {
    list.push_back(stage.string());
    if (auto w = write_locked(list); !w) return w;
  }
  live_.insert(stage.string());
  return {};
}

void StageRegistry::forget(const fs::path& stage, bool from_file) {
  base::MutexLock g(mutex_);
  live_.erase(stage.string());
  // Leaving the path in the file while it is no longer live is what lets a later sweep try the
  // removal again.
  if (!from_file) return;
  auto list = read_locked();
  const auto before = list.size();
  std::erase(list, stage.string());
  if (list.size() != before) (void)write_locked(list);
}

// The lock is held throughout, so a save that calls add waits until the sweep ends and its new
// entry cannot be lost when the list is rewritten.
std::uint64_t StageRegistry::sweep() {
  base::MutexLock g(mutex_);
  auto list = read_locked();
  std::vector<std::string> keep;
  std::uint64_t removed = 0;
  for (auto& p : list) {
    if (live_.count(p)) {
      keep.push_back(std::move(p));
      continue;
    }
    const fs::path path(p);
    const std::string name = path.filename().string();
    // The paths come from a file on disk, so the name is checked before anything is deleted. An
    // entry with another name is dropped from the list while its folder stays.
    if (!base::is_valid_utf8(name) || !is_stage_name(name)) continue;  // never touched
    auto st = entry_stat(path);
    if (!st) {
      // ENOENT means the stage is already gone and its entry can go. Other errors, such as a
      // denied lookup, leave that open, so the entry is kept.
      if (st.error().value() != ENOENT) keep.push_back(std::move(p));
      continue;
    }
    if (!S_ISDIR(st->st_mode)) continue;  // a file or a link under that name is the user's
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) {
      ++removed;
    } else if (ec.value() != ENOENT) {
      keep.push_back(std::move(p));
    }
  }
  (void)write_locked(keep);
  return removed;
}

std::jthread start_stage_cleanup(StageRegistry& registry, const fs::path& data_dir) {
  // Binding comes before the thread starts, so the sweep finds its file and stages added after
  // this call returns are recorded in it.
  registry.bind(data_dir / "pending-stages.json");
  // The lambda takes no stop token, so a join waits for the whole sweep. The registry is captured
  // by reference.
  return std::jthread([&registry] {
    base::set_thread_name("stage-cleanup");
    const std::uint64_t n = registry.sweep();
    if (n > 0) base::log_info("removed " + std::to_string(n) + " leftover staging folder(s)");
  });
}

// ---- stages ----

tl::expected<SaveStage, std::error_code> SaveStage::create(const fs::path& target, StageRegistry& registry) {
  const std::int64_t now = base::now_ms();
  fs::path path = target / (std::string(kStagePrefix) + std::to_string(now) + "-" + base::new_ulid(now));
  // Recording comes before mkdir: a crash between the two leaves an entry without a folder, which
  // the sweep discards. The other order could leave a folder that no list mentions.
  ZV_TRY(registry.add(path));
  if (::mkdir(path.c_str(), 0700) != 0) {
    const std::error_code e = last_error();
    registry.forget(path);
    return tl::unexpected(e);
  }
  return SaveStage(std::move(path), &registry);
}

void SaveStage::drop() noexcept {
  // Taking the pointer out makes a second call, or the destructor of a moved-from stage, do
  // nothing.
  StageRegistry* r = std::exchange(registry_, nullptr);
  if (!r) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  const bool gone = !ec || ec.value() == ENOENT;
  // The stage leaves the live set in either case; the file entry goes only if the folder is gone.
  r->forget(path_, gone);
}

void sweep_stale_stages(const fs::path& target, std::int64_t now_ms) {
  std::error_code ec;
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto t = stage_time(name);
    // Exactly 24 hours is not yet stale: with a stage time of 1000, a clock at 86401000 keeps the
    // folder and 86401001 removes it. A time in the future gives a negative age and is kept.
    if (!t || now_ms - *t <= kStaleStageMs) continue;
    auto st = entry_stat(it->path());
    if (!st || !S_ISDIR(st->st_mode)) continue;
    // A separate error code keeps one failed removal from ending the loop, which stops when `ec`
    // is set.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

tl::expected<std::string, std::error_code> publish_stage_entry(const fs::path& target, const fs::path& staged,
                                                               std::string_view wanted) {
  for (std::uint32_t n = 1; n <= kNameCandidates; ++n) {
    std::string name = name_candidate(wanted, n);
    // The move itself tests whether the name is free, so no gap opens between a check and the
    // rename.
    const std::error_code e = move_no_replace(staged, target / name);
    if (!e) return name;
    // Any other error still counts as a taken name if an entry exists there; otherwise trying more
    // names would not help, and the error is returned.
    if (e.value() != EEXIST && e.value() != ENOTEMPTY && !exists_entry(target / name)) return tl::unexpected(e);
  }
  return tl::unexpected(std::make_error_code(std::errc::file_exists));
}

tl::expected<std::uint64_t, SaveError> publish_stage_entries(
    const fs::path& target, const std::vector<std::pair<fs::path, std::string>>& entries) {
  std::uint64_t moved = 0;
  for (const auto& [staged, wanted] : entries) {
    // Entries already moved stay in place. If the third move fails, the result is Partial with a
    // count of 2; if the first fails, nothing was saved and the plain Io error is returned.
    ZV_TRY(publish_stage_entry(target, staged, wanted),
        moved > 0 ? SaveError::partial(moved, error) : SaveError::io(error));
    ++moved;
  }
  return moved;
}

std::string unique_name_in_folder(const fs::path& folder, std::string_view name) {
  for (std::uint32_t n = 1; n <= kNameCandidates; ++n) {
    std::string c = name_candidate(name, n);
    // This only looks and reserves nothing; another program can take the name before the caller
    // uses it.
    if (!exists_entry(folder / c)) return c;
  }
  return std::string(name);
}

// `dest` must not exist yet: both mkdir and O_EXCL refuse an existing entry. The first error ends
// the recursion and leaves the part already copied, which goes when the caller's stage is dropped.
tl::expected<void, SaveError> copy_into_stage(const fs::path& source, const fs::path& dest, bool mark) {
  ZV_ASSIGN_OR_RETURN(auto st, entry_stat(source), SaveError::io(error));
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(dest.c_str(), 0700) != 0) return tl::unexpected(SaveError::io(last_error()));
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (auto c = copy_into_stage(it->path(), dest / it->path().filename(), mark); !c) return c;
    }
    // Covers a folder that could not be opened as well as a listing that broke off, so an
    // incomplete copy is not reported as complete.
    if (ec) return tl::unexpected(SaveError::io(ec));
    return {};
  }
  // Links, devices, pipes and sockets are not copied (a pipe would block the open).
  if (!S_ISREG(st.st_mode)) return tl::unexpected(SaveError::unsupported());
  // O_NOFOLLOW makes the open fail if the file was swapped for a link after the lstat above.
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return tl::unexpected(SaveError::io(last_error()));
  base::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return tl::unexpected(SaveError::io(last_error()));
  std::array<char, 8192> buf{};
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(SaveError::io(last_error()));
    }
    if (n == 0) break;
    if (auto e = write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) return tl::unexpected(SaveError::io(e));
  }
  (void)mark;  // this system has no download mark to write
  return {};
}

tl::expected<std::uint64_t, SaveError> save_files_to_folder(const fs::path& target,
                                                            const std::vector<SaveSource>& sources, bool mark,
                                                            StageRegistry& registry) {
  sweep_stale_stages(target, base::now_ms());
  std::error_code ec;
  const fs::path canon_target = fs::canonical(target, ec);
  if (ec) return tl::unexpected(SaveError::io(ec));
  ZV_ASSIGN_OR_RETURN(auto stage, SaveStage::create(canon_target, registry), SaveError::io(error));
  std::vector<std::pair<fs::path, std::string>> entries;
  for (const auto& src : sources) {
    const fs::path canon = fs::canonical(src.path, ec);
    if (ec) return tl::unexpected(SaveError::io(ec));
    // The target inside the source would copy the stage into itself without end.
    auto [a, b] = std::mismatch(canon.begin(), canon.end(), canon_target.begin(), canon_target.end());
    // The comparison goes by whole path components. Source /d/a with target /d/a/b runs out first
    // and is refused, as is a source equal to the target; /d/a with target /d/ab differs at the
    // last component and passes.
    if (a == canon.end()) return tl::unexpected(SaveError::unsupported());
    const std::string own = src.path.filename().string();
    const std::string name = store::safe_file_name(base::is_valid_utf8(own) && !own.empty() ? own : src.display_name);
    std::optional<fs::path> dest;
    // Two sources named "a.txt" are staged as "a.txt" and "a 2.txt". The staged name is then the
    // wanted one, so if the target already holds "a.txt", the first lands as "a 2.txt" and the
    // second as "a 2 2.txt".
    for (std::uint32_t n = 1; n <= kNameCandidates && !dest; ++n) {
      fs::path c = stage.path() / name_candidate(name, n);
      if (!exists_entry(c)) dest = std::move(c);
    }
    if (!dest) return tl::unexpected(SaveError::text("no free file name"));
    ZV_TRY(copy_into_stage(src.path, *dest, mark));
    entries.emplace_back(*dest, dest->filename().string());
  }
  return publish_stage_entries(canon_target, entries);
}

tl::expected<std::uint64_t, SaveError> save_image_to_folder(const fs::path& target, std::string_view stamp,
                                                            std::span<const std::uint8_t> bytes,
                                                            StageRegistry& registry) {
  sweep_stale_stages(target, base::now_ms());
  ZV_ASSIGN_OR_RETURN(auto stage, SaveStage::create(target, registry), SaveError::io(error));
  const std::string name = store::safe_file_name("Zorvane " + std::string(stamp) + ".png");
  const fs::path staged = stage.path() / name;
  base::UniqueFd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return tl::unexpected(SaveError::io(last_error()));
  if (auto e = write_all(out.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
    return tl::unexpected(SaveError::io(e));
  }
  // The descriptor is still open during the move, which is fine because a rename does not affect
  // open files. The stage is destroyed after this returns, so the moved image is out of it by
  // then.
  return publish_stage_entries(target, {{staged, name}});
}

}  // namespace zorvane::desktop
