#include "desktop/export/history_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/store/safe_names.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/rich.hpp"
#include "core/store/history/tools.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "base/text.hpp"
#include "desktop/bridge/web_text.hpp"
#include "desktop/export/save_stage.hpp"

namespace zorvane::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kJsonBuffer = 8192;
constexpr std::size_t kCopyChunk = 65536;
constexpr std::uint32_t kPageRows = 200;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- the ZIP writer ----

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t get_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The ZIP library writes the ZIP64 end record only for offsets past 4 GiB; with more than 65,535
// entries it leaves the classic end record's 16-bit counts at 65,535 and readers that trust them
// lose entries. This adds the ZIP64 end record and its locator in front of the classic end record
// (which then points readers at them), keeping the central directory where it is.
bool add_zip64_end_record(const fs::path& path, std::uint64_t entries) {
  constexpr std::size_t kEnd = 22;  // the classic end record, written without a comment
  constexpr std::size_t kLocator = 20;
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(kEnd + kLocator)) return false;
  std::uint8_t tail[kEnd + kLocator];
  const off_t tail_at = st.st_size - static_cast<off_t>(sizeof tail);
  if (::pread(fd.get(), tail, sizeof tail, tail_at) != static_cast<ssize_t>(sizeof tail)) return false;
  const std::uint8_t* end = tail + kLocator;
  if (get_le(end, 4) != 0x06054b50u) return false;
  if (get_le(tail, 4) == 0x07064b50u) return true;  // the library wrote them itself
  const std::uint64_t cd_size = get_le(end + 12, 4);
  const std::uint64_t cd_offset = get_le(end + 16, 4);
  const std::uint64_t record_at = static_cast<std::uint64_t>(st.st_size) - kEnd;
  std::vector<std::uint8_t> out;
  put_le(out, 0x06064b50u, 4);  // ZIP64 end of central directory record
  put_le(out, 44, 8);           // its size after this field
  put_le(out, 45, 2);           // made by, version 4.5
  put_le(out, 45, 2);           // needed to extract
  put_le(out, 0, 4);            // this disk
  put_le(out, 0, 4);            // the disk of the central directory
  put_le(out, entries, 8);
  put_le(out, entries, 8);
  put_le(out, cd_size, 8);
  put_le(out, cd_offset, 8);
  put_le(out, 0x07064b50u, 4);  // its locator
  put_le(out, 0, 4);
  put_le(out, record_at, 8);
  put_le(out, 1, 4);            // disks in all
  put_le(out, 0x06054b50u, 4);  // the classic end record, its counts marked as held above
  put_le(out, 0, 4);
  put_le(out, 0xFFFF, 2);
  put_le(out, 0xFFFF, 2);
  put_le(out, cd_size, 4);
  put_le(out, cd_offset, 4);
  put_le(out, 0, 2);
  const auto at = static_cast<off_t>(record_at);
  return ::pwrite(fd.get(), out.data(), out.size(), at) == static_cast<ssize_t>(out.size()) && ::fsync(fd.get()) == 0;
}

class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& path) : path_(path), zip_(zipOpen64(path.c_str(), APPEND_STATUS_CREATE)) {}
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter() {
    if (zip_) zipClose(zip_, nullptr);
  }
  [[nodiscard]] bool ok() const noexcept { return zip_ != nullptr; }

  // Starts an entry; `size` (when known) decides the ZIP64 form of its local header.
  [[nodiscard]] bool open(const std::string& name, bool dir, std::uint64_t size) {
    zip_fileinfo info{};
    info.tmz_date.tm_mday = 1;  // 1980-01-01 00:00, the earliest DOS date
    info.tmz_date.tm_year = 1980;
    info.external_fa = dir ? 0x10u : 0u;
    const int zip64 = entry_needs_zip64(size) ? 1 : 0;
    ++entries_;
    return zipOpenNewFileInZip64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, zip64) == ZIP_OK;
  }
  [[nodiscard]] bool write(const void* data, std::size_t n) {
    return zipWriteInFileInZip(zip_, data, static_cast<unsigned>(n)) == ZIP_OK;
  }
  [[nodiscard]] bool close_entry() {
    return zipCloseFileInZip(zip_) == ZIP_OK;
  }
  // Writes the central directory; the file is complete once this succeeds.
  [[nodiscard]] bool finish() {
    zipFile z = std::exchange(zip_, nullptr);
    if (zipClose(z, nullptr) != ZIP_OK) return false;
    return entries_ <= 0xFFFF || add_zip64_end_record(path_, entries_);
  }

 private:
  fs::path path_;
  zipFile zip_;
  std::uint64_t entries_ = 0;
};

enum class Added : std::uint8_t { Added, Skipped };
using AddResult = tl::expected<Added, ExportStop>;

tl::unexpected<ExportStop> stop(std::string text) { return tl::unexpected(ExportStop{false, std::move(text)}); }
tl::unexpected<ExportStop> cancelled() { return tl::unexpected(ExportStop{true, {}}); }

struct Walk {
  ZipWriter& zip;
  std::optional<fs::path> stage;
  const std::atomic<bool>& cancel;
  [[nodiscard]] bool cancel_set() const { return cancel.load(std::memory_order_relaxed); }
};

// Copies an open file into the current entry in chunks, testing cancel before each.
tl::expected<void, ExportStop> copy_fd(Walk& w, int fd, std::vector<char>& buf) {
  for (;;) {
    if (w.cancel_set()) return cancelled();
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return stop(sys_text(errno));
    }
    if (n == 0) return {};
    if (!w.zip.write(buf.data(), static_cast<std::size_t>(n))) return stop("cannot write the archive");
  }
}

AddResult add_path_to_archive(Walk& w, const fs::path& source, const std::string& entry) {
  if (w.cancel_set()) return cancelled();
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return Added::Skipped;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    const fs::path canon = fs::canonical(source, ec);
    if (ec || (w.stage && canon == *w.stage)) return Added::Skipped;
    if (!w.zip.open(entry + "/", true, 0) || !w.zip.close_entry()) return stop("cannot write the archive");
    std::vector<std::string> children;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path().filename().string());
    }
    if (ec) return stop(ec.message());
    std::sort(children.begin(), children.end());
    std::set<std::string> used;
    for (const auto& child : children) {
      const std::string name = unique_name_in_set(used, store::safe_file_name(child));
      auto r = add_path_to_archive(w, source / child, entry + "/" + name);
      if (!r) return r;
    }
    return Added::Added;
  }
  // O_NOFOLLOW closes the gap between the check above and the open; O_NONBLOCK keeps a pipe
  // that appeared meanwhile from blocking, and the check below leaves it out.
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return Added::Skipped;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Added::Skipped;
  if (!w.zip.open(entry, false, static_cast<std::uint64_t>(st.st_size))) return stop("cannot write the archive");
  std::vector<char> buf(kCopyChunk);
  ZV_TRY(copy_fd(w, in.get(), buf));
  if (!w.zip.close_entry()) return stop("cannot write the archive");
  return Added::Added;
}

// ---- "history.json" ----

struct ExportFileEntry {
  std::string name;
  bool is_dir = false;
  std::optional<std::string> path;
};
template <json::SelfOf<ExportFileEntry> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("name", v.name), json::field("isDir", v.is_dir), json::omit("path", v.path));
}

struct ExportItem {
  std::string id;
  std::string kind;
  std::string category;
  std::int64_t created_at = 0;
  std::int64_t last_used_at = 0;
  std::optional<std::string> source_app;       // always written
  std::optional<std::string> source_app_name;  // always written
  std::string device_id;
  std::optional<std::string> device_name;  // always written
  bool this_device = false;
  bool favorite = false;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<std::string> rtf;
  std::optional<std::string> image;
  std::optional<std::vector<ExportFileEntry>> files;
};
template <json::SelfOf<ExportItem> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("kind", v.kind), json::field("category", v.category),
                      json::field("createdAt", v.created_at), json::field("lastUsedAt", v.last_used_at),
                      json::field("sourceApp", v.source_app), json::field("sourceAppName", v.source_app_name),
                      json::field("deviceId", v.device_id), json::field("deviceName", v.device_name),
                      json::field("thisDevice", v.this_device), json::field("favorite", v.favorite),
                      json::omit("text", v.text), json::omit("html", v.html), json::omit("rtf", v.rtf),
                      json::omit("image", v.image), json::omit("files", v.files));
}

std::string_view kind_word(store::ItemKindCode k) {
  switch (k) {
    case store::ItemKindCode::Image: return "image";
    case store::ItemKindCode::Files: return "file";
    default: return "text";
  }
}
std::string_view category_word(store::CategoryCode c) {
  switch (c) {
    case store::CategoryCode::Link: return "link";
    case store::CategoryCode::Code: return "code";
    case store::CategoryCode::Image: return "image";
    case store::CategoryCode::Files: return "file";
    default: return "text";
  }
}

// The working JSON file behind an 8 KiB buffer.
class JsonOut {
 public:
  explicit JsonOut(const fs::path& p)
      : fd_(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    buf_.reserve(kJsonBuffer * 2);
  }
  [[nodiscard]] bool ok() const noexcept { return fd_.get() >= 0; }
  std::string& buf() { return buf_; }
  // Writes the buffer out once it holds 8 KiB, or always with `all`.
  [[nodiscard]] tl::expected<void, ExportStop> drain(bool all = false) {
    if (!all && buf_.size() < kJsonBuffer) return {};
    std::size_t at = 0;
    while (at < buf_.size()) {
      const ssize_t w = ::write(fd_.get(), buf_.data() + at, buf_.size() - at);
      if (w < 0) {
        if (errno == EINTR) continue;
        return stop(sys_text(errno));
      }
      at += static_cast<std::size_t>(w);
    }
    buf_.clear();
    return {};
  }
  [[nodiscard]] tl::expected<void, ExportStop> flush() {
    if (auto d = drain(true); !d) return d;
    if (::fsync(fd_.get()) != 0) return stop(sys_text(errno));
    return {};
  }

 private:
  base::UniqueFd fd_;
  std::string buf_;
};

tl::expected<ExportItem, ExportStop> export_item(const HistoryExportInput& in, Walk& w, const store::ExportRow& row) {
  ExportItem item;
  item.id = row.id;
  item.kind = kind_word(row.kind);
  item.category = category_word(row.category);
  item.created_at = row.created_at;
  item.last_used_at = row.last_used_at;
  item.source_app = row.source_app;
  item.source_app_name = row.source_app_name;
  item.device_id = row.device_id;
  item.this_device = row.this_device;
  item.favorite = row.pinned;
  item.text = row.text;
  if (row.this_device) {
    item.device_name = in.local.name;
  } else if (in.remote_name) {
    item.device_name = in.remote_name(row.device_id);
  }
  const std::string safe_id = store::safe_file_name(row.id);
  switch (row.kind) {
    case store::ItemKindCode::Files: {
      item.files.emplace();
      auto content = in.store->item_content(row.id);
      if (!content) break;  // exported with an empty list
      const bool copy = in.include_files && row.has_media;
      const std::string folder = "files/" + safe_id;
      if (copy && !content->files.empty()) {
        if (!w.zip.open(folder + "/", true, 0) || !w.zip.close_entry()) return stop("cannot write the archive");
      }
      std::set<std::string> used;
      for (const auto& f : content->files) {
        ExportFileEntry e{f.name, f.is_dir, std::nullopt};
        if (copy) {
          const std::string entry = folder + "/" + unique_name_in_set(used, store::safe_file_name(f.name));
          ZV_ASSIGN_OR_RETURN(auto added, add_path_to_archive(w, fs::path(f.path), entry));
          if (added == Added::Added) e.path = entry;
        }
        item.files->push_back(std::move(e));
      }
      break;
    }
    case store::ItemKindCode::Image: {
      if (!row.has_media) break;
      auto blob = in.store->read_item_blob(row.id);
      if (!blob && store::is_damage_error(blob.error())) break;  // exported without its image
      if (!blob) return stop(blob.error().message());
      if (!*blob) break;
      const std::string entry = "images/" + safe_id + ".png";
      if (!w.zip.open(entry, false, (*blob)->size()) || !w.zip.write((*blob)->data(), (*blob)->size()) ||
          !w.zip.close_entry()) {
        return stop("cannot write the archive");
      }
      item.image = entry;
      break;
    }
    default: {
      if (!row.has_rich) break;  // most texts have no rich form: no query for them
      auto rich = in.store->item_rich(row.id);
      if (!rich && store::is_damage_error(rich.error())) break;  // exported as plain text
      if (!rich) return stop(rich.error().message());
      if (*rich) {
        item.html = (*rich)->html;
        if ((*rich)->rtf) item.rtf = rtf_to_base64(*(*rich)->rtf);
      }
      break;
    }
  }
  return item;
}

using Step = tl::expected<void, ExportStop>;

// Walks a table in rowid order through `read(after, n)`, pages of 200 rows handed to `each` one row
// at a time. Rows a page of the damaged file held cannot be read; what can be read is walked: a
// page that meets the damage is read again a row at a time up to the first unreadable row, which is
// then stepped over. Whether rows were stepped over.
template <class Read, class Each>
tl::expected<bool, ExportStop> walk_rows(const Read& read, std::string_view what, const Each& each) {
  bool stepped = false;
  std::int64_t after = 0;
  std::uint32_t rows = kPageRows;
  for (;;) {
    auto page = read(after, rows);
    if (!page && store::is_damage_error(page.error())) {
      stepped = true;
      if (rows > 1) {
        rows = 1;
        continue;
      }
      auto next = first_readable_start([&](std::int64_t start) { return read(start, 1).map([](const auto&) {}); }, after);
      if (!next) return stop(next.error().message());
      base::log_warn("export: " + std::string(what) + " after " + std::to_string(after) + " up to " +
                     std::to_string(*next) + " of the damaged history cannot be read");
      after = *next;
      rows = kPageRows;
      continue;
    }
    if (!page) return stop(page.error().message());
    if (page->empty()) return stepped;
    for (const auto& row : *page) ZV_TRY(each(row));
    after = page->back().rowid;
  }
}

// An item whose row of `items` cannot be read, from its text in `item_bodies` and what the indexes
// of `items` hold of it (what they do not hold stays empty: no id, no times, no device).
ExportItem body_item(const store::ExportBody& body, const store::ExportKey& key) {
  ExportItem item;
  item.id = key.id.value_or("");
  item.kind = kind_word(store::ItemKindCode::Text);
  item.category = category_word(key.category.value_or(store::CategoryCode::Text));
  item.created_at = key.created_at.value_or(0);
  item.last_used_at = key.last_used_at.value_or(item.created_at);
  item.text = body.text;
  return item;
}

}  // namespace

tl::expected<std::int64_t, store::StoreError> first_readable_start(
    const std::function<tl::expected<void, store::StoreError>(std::int64_t start)>& read_from, std::int64_t after) {
  // `after` fails: the seek past it lands in a damaged page. Starts from the rows of that page fail
  // too, starts from its last row on succeed, so the smallest start that reads is found by doubling
  // the step, then halving the gap.
  const auto reads = [&read_from](std::int64_t start) -> tl::expected<bool, store::StoreError> {
    auto page = read_from(start);
    if (page) return true;
    if (store::is_damage_error(page.error())) return false;
    return tl::unexpected(std::move(page.error()));
  };
  std::int64_t failing = after;
  std::int64_t step = 1;
  std::int64_t good = 0;
  for (;;) {
    good = step > INT64_MAX - failing ? INT64_MAX : failing + step;
    ZV_ASSIGN_OR_RETURN(auto r, reads(good));
    if (r || good == INT64_MAX) break;
    failing = good;
    step = step > INT64_MAX / 2 ? INT64_MAX : step * 2;
  }
  while (good - failing > 1) {
    const std::int64_t mid = failing + (good - failing) / 2;
    ZV_ASSIGN_OR_RETURN(auto r, reads(mid));
    (r ? good : failing) = mid;
  }
  return good;
}

tl::expected<std::int64_t, store::StoreError> first_readable_start(store::Store& store, std::int64_t after) {
  return first_readable_start(
      [&store](std::int64_t start) { return store.export_page(start, 1).map([](const auto&) {}); }, after);
}

std::string unique_name_in_set(std::set<std::string>& used, std::string_view candidate) {
  std::string pick(candidate);
  for (std::uint32_t n = 1; n <= kNameCandidates; ++n) {
    std::string c = name_candidate(candidate, n);
    if (!used.count(base::unicode_lower(c))) {
      pick = std::move(c);
      break;
    }
  }
  used.insert(base::unicode_lower(pick));
  return pick;
}

std::string rtf_to_base64(std::span<const std::uint8_t> rtf) {
  std::string url = ipc::make_data_url("text/rtf", rtf);
  return url.substr(url.find(',') + 1);
}

tl::expected<ExportWritten, ExportStop> write_history_export(HistoryExportInput in) {
  static const std::atomic<bool> never{false};
  const std::atomic<bool>& cancel = in.cancel ? *in.cancel : never;
  ZipWriter zip(in.archive);
  if (!zip.ok()) return stop("cannot create the archive: " + sys_text(errno));
  Walk w{zip, std::nullopt, cancel};
  std::error_code ec;
  if (auto canon = fs::canonical(in.archive.parent_path(), ec); !ec) w.stage = std::move(canon);

  JsonOut json(in.json);
  if (!json.ok()) return stop("cannot create history.json: " + sys_text(errno));
  json.buf() = "{\"format\":\"zorvane-history\",\"version\":1,\"exportedAt\":" + std::to_string(in.exported_at) +
               ",\"items\":[";

  std::uint64_t count = 0;
  const auto add = [&](const ExportItem& item) -> tl::expected<void, ExportStop> {
    if (count > 0) json.buf().push_back(',');
    if (auto wj = json::write_json(json.buf(), item); !wj) return stop(wj.error().message);
    ZV_TRY(json.drain());
    ++count;
    const auto now = std::chrono::steady_clock::now();
    if (in.progress && now - in.last_progress >= kProgressEvery) {
      in.progress(count, std::max(in.total, count));
      in.last_progress = now;
    }
    return {};
  };
  // Every item known to the history by its rowid: those whose row reads, and on a damaged file
  // also those the indexes and the bodies know. What is known and not written could not be read.
  std::set<std::int64_t> known;

  // The rows of `items`, then, when that walk stepped over damaged rows, the texts of the bodies
  // whose rows it could not read, with what the indexes hold of them.
  const auto read_items = [&](std::int64_t after, std::uint32_t n) { return in.store->export_page(after, n); };
  const auto export_row = [&](const store::ExportRow& row) -> Step {
    if (cancel.load(std::memory_order_relaxed)) return cancelled();
    known.insert(row.rowid);
    if (row.text_unreadable) return {};
    ZV_ASSIGN_OR_RETURN(auto item, export_item(in, w, row));
    return add(item);
  };
  ZV_ASSIGN_OR_RETURN(const bool damaged, walk_rows(read_items, "rows", export_row));
  if (damaged) {
    auto keys = in.store->export_keys();
    if (!keys) return stop(keys.error().message());
    const std::set<std::int64_t> read_rows = known;
    for (const auto& [rowid, key] : *keys) known.insert(rowid);
    const auto read_bodies = [&](std::int64_t after, std::uint32_t n) { return in.store->export_bodies(after, n); };
    const auto export_body = [&](const store::ExportBody& body) -> Step {
      if (cancel.load(std::memory_order_relaxed)) return cancelled();
      known.insert(body.rowid);
      if (read_rows.count(body.rowid)) return {};
      const auto key = keys->find(body.rowid);
      const store::ExportKey none;
      const store::ExportKey& of = key == keys->end() ? none : key->second;
      // Images and file lists have nothing in the bodies to export.
      if (of.kind && *of.kind != store::ItemKindCode::Text) return {};
      return add(body_item(body, of));
    };
    ZV_TRY(walk_rows(read_bodies, "bodies", export_body));
  }
  if (cancel.load(std::memory_order_relaxed)) return cancelled();
  json.buf().append("]}");
  ZV_TRY(json.flush());

  base::UniqueFd back(::open(in.json.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (back.get() < 0) return stop("cannot read history.json: " + sys_text(errno));
  struct stat st {};
  if (::fstat(back.get(), &st) != 0) return stop(sys_text(errno));
  if (!zip.open("history.json", false, static_cast<std::uint64_t>(st.st_size))) return stop("cannot write the archive");
  std::vector<char> buf(kJsonBuffer);
  ZV_TRY(copy_fd(w, back.get(), buf));
  if (!zip.close_entry()) return stop("cannot write the archive");
  if (cancel.load(std::memory_order_relaxed)) return cancelled();
  if (!zip.finish()) return stop("cannot finish the archive");
  base::UniqueFd done(::open(in.archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (done.get() < 0 || ::fsync(done.get()) != 0) return stop("cannot flush the archive: " + sys_text(errno));
  return ExportWritten{count, known.size() > count ? known.size() - count : 0};
}

}  // namespace zorvane::desktop
