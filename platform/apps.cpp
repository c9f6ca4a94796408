/*
 * Turns a program name into what can be shown for it: display name, full path and icon, taken from
 * the search path and from desktop entries. A lookup first resolves the name to a file, then scans
 * the entries for one whose TryExec or Exec runs that file, and takes the name and icon from it.
 * Results of the info and icon lookups, failures included, are kept in two caches with a mutex
 * each. The other lookups read the disk on every call. No lock is held while the disk is searched,
 * and the two locks are never held together.
 */
#include "platform/apps.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/mutex.hpp"
#include "base/png.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace zorvane::platform {
namespace {

namespace fs = std::filesystem;

// Desktop entries are small; a larger file is no entry of ours to read.
constexpr std::uintmax_t kMaxEntryBytes = 262'144;
// Counted over the data folders together for one lookup, not per folder; past it the lookup gives
// up with no entry.
constexpr std::size_t kMaxEntriesScanned = 20'000;
// Directory entries one search may look at, files as well as folders, shared by the program roots.
constexpr std::size_t kProgramDirBudget = 4'000;
// Folder levels below a root that are searched: with 3, /opt/a/b/c/name is still found and
// anything deeper is not.
constexpr int kProgramDirDepth = 3;

// The error_code overload keeps a missing or unreadable path from throwing; it counts as no file.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Splits a colon-separated variable. The fallback stands in only for an unset or empty value;
// empty parts are kept, so "a::b" gives "a", "", "b" and ":" gives two empty strings. Callers drop
// the empty ones themselves.
std::vector<std::string> split_list(const char* value, const std::vector<std::string>& fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  std::vector<std::string> out;
  std::string_view s(value);
  for (std::size_t start = 0; start <= s.size();) {
    // With no further colon, find gives npos and min turns it into the end of the text. The step
    // past the end then stops the loop.
    const std::size_t end = std::min(s.find(':', start), s.size());
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The program of an Exec or TryExec value: its first word, double quotes removed (the
// format's escapes inside quotes are rare in a program path and are taken literally).
std::string exec_program(std::string_view value) {
  value = base::trim_white_space(value);
  // A quoted program may hold blanks: "/opt/a b/run" %U in the file gives /opt/a b/run. Without a
  // closing quote the rest of the value is taken.
  if (value.starts_with('"')) {
    const auto close = value.find('"', 1);
    return std::string(value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(value.substr(0, value.find_first_of(" \t")));
}

// A program given with a slash must equal the path exactly; a bare one is compared with the file
// name only. So "editor" matches /usr/bin/editor, while /usr/bin/editor does not match
// /bin/editor, even if one links to the other.
bool program_matches(std::string_view program, std::string_view path) {
  if (program.empty()) return false;
  if (program.find('/') != std::string_view::npos) return program == path;
  return program == file_name_of(path);
}

std::optional<DesktopEntry> read_desktop_entry(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxEntryBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file can shrink between the size query and the read; cutting to the count really read
  // keeps zero bytes out of the parser.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_desktop_entry(text);
}

// The pointer leads into the entry's own map, so it must not outlive the entry. Null means the key
// is absent, which differs from a key with an empty value.
const std::string* key_of(const DesktopEntry& e, std::string_view key) {
  const auto it = e.keys.find(key);
  return it == e.keys.end() ? nullptr : &it->second;
}

// "zh-CN" -> Name[zh_CN], then Name[zh], then Name.
std::optional<std::string> localised_name(const DesktopEntry& e, std::string_view language) {
  std::vector<std::string> keys;
  if (!language.empty()) {
    std::string lang(language);
    std::replace(lang.begin(), lang.end(), '-', '_');
    keys.push_back("Name[" + lang + "]");
    if (const auto cut = lang.find('_'); cut != std::string::npos) keys.push_back("Name[" + lang.substr(0, cut) + "]");
  }
  keys.emplace_back("Name");
  for (const auto& k : keys) {
    const std::string* v = key_of(e, k);
    // A blank translation counts as missing, so the next, less specific key gets its turn.
    if (v != nullptr && !base::trim_white_space(*v).empty()) return std::string(base::trim_white_space(*v));
  }
  return std::nullopt;
}

// True means "stop searching", not "found": it is also returned when the budget runs out, with
// `hit` still empty. Callers must therefore look at `hit`. The folder's own file is tried before
// its subfolders, so the shallower match wins along a branch.
bool search_dir_for_file(const fs::path& dir, std::string_view name, int depth, std::size_t& budget,
                         std::optional<fs::path>& hit) {
  if (const fs::path candidate = dir / name; is_regular_file(candidate)) {
    hit = candidate;
    return true;
  }
  if (depth == 0) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (budget == 0) return true;  // the whole search stops
    --budget;
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_directory(status)) continue;  // links are not followed
    if (search_dir_for_file(it->path(), name, depth - 1, budget, hit)) return true;
  }
  return false;
}

}  // namespace

// What a lookup needs from a matching desktop entry; the icon is the raw Icon value, handed to the
// icon loader as it stands.
struct AppCatalog::Entry {
  std::string name;
  std::optional<std::string> icon;
};

AppSources AppSources::from_environment() {
  AppSources s;
  const char* home = std::getenv("HOME");
  const std::string home_dir = home != nullptr ? home : "";
  for (auto& p : split_list(std::getenv("PATH"), {})) {
    // An empty PATH part stands for the working folder, which is not to be searched.
    if (!p.empty()) s.path.push_back(std::move(p));
  }
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && *data_home != '\0') {
    // The user's folder goes in before the system ones: entry_for takes the first match, so a
    // user's own entry wins.
    s.data_dirs.emplace_back(data_home);
  } else if (!home_dir.empty()) {
    s.data_dirs.push_back(home_dir + "/.local/share");
  }
  for (auto& d : split_list(std::getenv("XDG_DATA_DIRS"), {"/usr/local/share", "/usr/share"})) {
    if (!d.empty()) s.data_dirs.push_back(std::move(d));
  }
  s.program_roots.emplace_back("/opt");
  if (!home_dir.empty()) s.program_roots.push_back(home_dir + "/Applications");
  return s;
}

// "notes.exe" gives "notes", but a bare ".exe" is kept, since cutting it would leave an empty
// name.
std::string app_name_from_exe(std::string_view name) {
  const std::string_view t = base::trim_white_space(name);
  if (t.size() > 4 && base::iends_with_ascii(t, ".exe")) return std::string(t.substr(0, t.size() - 4));
  return std::string(t);
}

// Reads only the [Desktop Entry] group. Groups before it are passed over and the next header ends
// the reading, so keys of later action groups cannot mix in. Gives nothing when the group is
// absent; a group without keys gives an entry with no keys.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
  if (text.size() > kMaxEntryBytes) return std::nullopt;
  DesktopEntry entry;
  bool in_group = false;
  bool seen = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (in_group) break;
      in_group = line == "[Desktop Entry]";
      seen = seen || in_group;
      continue;
    }
    if (!in_group) continue;
    // Only the first '=' splits, so "Exec=run --mode=x" keeps "run --mode=x" as its value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    entry.keys.emplace(std::string(base::trim_white_space(line.substr(0, eq))),
                       std::string(base::trim_white_space(line.substr(eq + 1))));
  }
  if (!seen) return std::nullopt;
  return entry;
}

AppCatalog::AppCatalog(AppSources sources) : sources_(std::move(sources)) {}

// Folders are tried in PATH order and the first match wins. Names with a slash are refused because
// joining an absolute one would replace the folder.
std::optional<std::string> AppCatalog::resolve_executable(std::string_view name) const {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto& dir : sources_.path) {
    if (dir.empty()) continue;  // the working folder: never searched
    const fs::path candidate = fs::path(dir) / name;
    if (regular_file_at(candidate)) return candidate.string();
  }
  return std::nullopt;
}

std::optional<AppCatalog::Entry> AppCatalog::entry_for(std::string_view path) const {
  std::size_t scanned = 0;
  for (const auto& data_dir : sources_.data_dirs) {
    const fs::path apps = fs::path(data_dir) / "applications";
    std::error_code ec;
    std::vector<fs::path> files;
    // A missing folder sets `ec`, so the loop does not start and the next data folder is tried.
    for (fs::recursive_directory_iterator it(apps, ec), end; !ec && it != end; it.increment(ec)) {
      if (it.depth() > 2) it.disable_recursion_pending();
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the same entry win on each run when several
    // start the same program.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (++scanned > kMaxEntriesScanned) return std::nullopt;
      const auto entry = read_desktop_entry(file);
      if (!entry) continue;
      if (const std::string* hidden = key_of(*entry, "Hidden"); hidden != nullptr && *hidden == "true") continue;
      const std::string* try_exec = key_of(*entry, "TryExec");
      const std::string* exec = key_of(*entry, "Exec");
      const bool runs = (try_exec != nullptr && program_matches(exec_program(*try_exec), path)) ||
                        (exec != nullptr && program_matches(exec_program(*exec), path));
      if (!runs) continue;
      auto name = localised_name(*entry, sources_.language);
      // An entry without a usable name is passed over, even if it has an icon, and a later one may
      // still match.
      if (!name) continue;
      Entry out{std::move(*name), std::nullopt};
      if (const std::string* icon = key_of(*entry, "Icon"); icon != nullptr && !icon->empty()) out.icon = *icon;
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> AppCatalog::entry_name(std::string_view path) const {
  auto e = entry_for(path);
  if (!e) return std::nullopt;
  return std::move(e->name);
}

// The lock is dropped during the search, so two threads may both look up the same name; the later
// one overwrites the cached result. A failure is cached too, so a program installed afterwards
// stays unknown to this catalog under that name.
std::optional<AppInfo> AppCatalog::lookup_app_info(std::string_view name) {
  const std::string key = base::normalize_app_name(name);
  {
    base::MutexLock lock(info_mu_);
    if (const auto it = info_cache_.find(key); it != info_cache_.end()) return it->second;
  }
  std::optional<AppInfo> result;
  const std::string_view trimmed = base::trim_white_space(name);
  if (!trimmed.empty() && trimmed.find_first_of("/:\\") == std::string_view::npos) {
    if (const auto path = resolve_executable(trimmed)) {
      // The raw path is used for matching, since Exec values are compared byte for byte; only the
      // path handed out is made valid UTF-8.
      if (auto display = entry_name(*path); display && !base::trim_white_space(*display).empty()) {
        result = AppInfo{std::move(*display), base::utf8_lossy(*path)};
      }
    }
  }
  base::MutexLock lock(info_mu_);
  info_cache_.insert_or_assign(key, result);
  return result;
}

std::optional<std::string> AppCatalog::app_display_name(std::string_view name) {
  auto info = lookup_app_info(name);
  if (!info) return std::nullopt;
  return std::move(info->display_name);
}

std::optional<std::string> AppCatalog::app_executable_path(std::string_view name) {
  auto info = lookup_app_info(name);
  if (!info) return std::nullopt;
  return std::move(info->path);
}

// Always gives a name: for an unknown "/x/notes.exe" it falls back to "notes" with no path.
AppInfo AppCatalog::app_info_or_exe_name(std::string_view name) {
  if (auto info = lookup_app_info(name)) return std::move(*info);
  return AppInfo{app_name_from_exe(file_name_of(name)), std::nullopt};
}

// Gives the program's file name as id and its display name. Unlike lookup_app_info it is uncached,
// and a program without a desktop entry still succeeds, shown under its id less any ".exe".
std::optional<std::pair<std::string, std::string>> AppCatalog::resolve_app_info(std::string_view name) const {
  const std::string_view trimmed = base::trim_white_space(name);
  if (trimmed.empty() || trimmed.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  if (trimmed.find_first_of("?*:\"<>|") != std::string_view::npos) return std::nullopt;
  const auto path = resolve_executable(trimmed);
  if (!path) return std::nullopt;
  std::string id = base::utf8_lossy(file_name_of(*path));
  if (base::trim_white_space(id).empty()) return std::nullopt;
  std::string display = entry_name(*path).value_or(app_name_from_exe(id));
  return std::pair{std::move(id), std::move(display)};
}

std::optional<AppInfo> AppCatalog::find_in_program_dirs(std::string_view name) const {
  if (name.empty() || name.find_first_of("/:\\") != std::string_view::npos) return std::nullopt;
  std::optional<std::string> path = resolve_executable(name);
  if (!path) {
    // One budget serves every root, so a large first root can use it up and the later ones are
    // then not searched.
    std::size_t budget = kProgramDirBudget;
    std::optional<fs::path> hit;
    for (const auto& root : sources_.program_roots) {
      if (search_dir_for_file(root, name, kProgramDirDepth, budget, hit)) break;
    }
    if (hit) path = hit->string();
  }
  if (!path) return std::nullopt;
  return AppInfo{entry_name(*path).value_or(app_name_from_exe(name)), base::utf8_lossy(*path)};
}

// A null result means no icon and is cached like a found one. Callers share the cached image
// rather than copying it.
std::shared_ptr<const AppIcon> AppCatalog::app_icon_png(std::string_view name) {
  const std::string key = base::normalize_app_name(name);
  if (key.empty() || name.find_first_of("/\\") != std::string_view::npos) return nullptr;
  {
    base::MutexLock lock(icon_mu_);
    if (const auto it = icon_cache_.find(key); it != icon_cache_.end()) return it->second;
  }
  std::shared_ptr<const AppIcon> result;
  const std::string_view trimmed = base::trim_white_space(name);
  // Called before icon_mu_ is taken again, because lookup_app_info locks info_mu_ itself.
  std::optional<AppInfo> info = lookup_app_info(trimmed);
  if (!info) info = find_in_program_dirs(trimmed);
  if (info && info->path && sources_.icons) {
    const auto entry = entry_for(*info->path);
    if (entry && entry->icon) {
      const auto image = sources_.icons->load(*entry->icon, kIconSize);
      // The loader may return another size than the one asked for; empty or oversized images are
      // dropped before encoding.
      if (image && image->width >= 1 && image->width <= kMaxIconSide && image->height >= 1 &&
          image->height <= kMaxIconSide) {
        if (auto png = base::encode_rgba_png(image->width, image->height, image->pixels)) {
          result = std::make_shared<const AppIcon>(AppIcon{std::move(*png), "image/png"});
        }
      }
    }
  }
  base::MutexLock lock(icon_mu_);
  icon_cache_.insert_or_assign(key, result);
  return result;
}

}  // namespace zorvane::platform
