// Source applications: executable names (a capture's `source_app`, an application picked in the
// UI) turned into display names, executable paths and icons. Names come from the desktop entries
// (freedesktop .desktop files) whose TryExec or Exec program is the executable; icons from the
// entry's Icon through an `IconLoader` (GTK's icon theme here), re-encoded as PNG. Results, misses
// included, are cached for the life of the process.
//
// Every lookup blocks on the file system: call from worker threads (the watcher's thread, the
// blocking pool), never from the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.hpp"
#include "base/mutex.hpp"

namespace zorvane::platform {

struct AppInfo {
  std::string display_name;         // non-blank, trimmed
  std::optional<std::string> path;  // the executable's full path (UTF-8, invalid bytes replaced)
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

struct AppIcon {
  Bytes bytes;  // a PNG file
  std::string mime = "image/png";
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;  // rows top to bottom, R G B A
};

// Renders a desktop entry's Icon value (a theme icon name or an absolute file path) at `size`
// pixels; none when there is no such icon.
class IconLoader {
 public:
  virtual ~IconLoader() = default;
  [[nodiscard]] virtual std::optional<RgbaImage> load(const std::string& icon, int size) = 0;
};

// Where applications are looked for.
struct AppSources {
  std::vector<std::string> path;           // PATH entries in order (empty ones are skipped)
  std::vector<std::string> data_dirs;      // $XDG_DATA_HOME first, then $XDG_DATA_DIRS
  std::vector<std::string> program_roots;  // /opt, ~/Applications
  std::string language;                    // the UI language for localised names ("zh-CN"); empty: none
  std::shared_ptr<IconLoader> icons;       // no icons when null

  // From the environment: PATH, XDG_DATA_HOME (default ~/.local/share), XDG_DATA_DIRS (default
  // /usr/local/share:/usr/share), HOME.
  [[nodiscard]] static AppSources from_environment();
};

// Icon sides accepted from the loader, and the size asked for.
inline constexpr std::uint32_t kMaxIconSide = 512;
inline constexpr int kIconSize = 32;

// The keys of the "[Desktop Entry]" group of a desktop entry file (the first value of a key wins);
// none without that group or for a text over 256 KiB.
struct DesktopEntry {
  std::map<std::string, std::string, std::less<>> keys;
};
[[nodiscard]] std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

// The trimmed name without a final ".exe" (any case); ".exe" alone stays.
[[nodiscard]] std::string app_name_from_exe(std::string_view name);

// The lookups over one set of sources, with their caches. Safe to share between threads.
class AppCatalog {
 public:
  explicit AppCatalog(AppSources sources);

  // The first PATH directory holding a regular file of that name.
  [[nodiscard]] std::optional<std::string> resolve_executable(std::string_view name) const;
  // The Name of the desktop entry that runs the executable at `path`.
  [[nodiscard]] std::optional<std::string> entry_name(std::string_view path) const;

  [[nodiscard]] std::optional<AppInfo> lookup_app_info(std::string_view name);
  [[nodiscard]] std::optional<std::string> app_display_name(std::string_view name);
  [[nodiscard]] std::optional<std::string> app_executable_path(std::string_view name);
  [[nodiscard]] AppInfo app_info_or_exe_name(std::string_view name);
  // (executable file name as found, display name) for a name the user typed.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> resolve_app_info(std::string_view name) const;
  // PATH, then the program folders (depth 3, 4,000 entries in all, links not followed).
  [[nodiscard]] std::optional<AppInfo> find_in_program_dirs(std::string_view name) const;
  [[nodiscard]] std::shared_ptr<const AppIcon> app_icon_png(std::string_view name);

 private:
  struct Entry;
  [[nodiscard]] std::optional<Entry> entry_for(std::string_view path) const;

  AppSources sources_;
  base::Mutex info_mu_;
  std::map<std::string, std::optional<AppInfo>, std::less<>> info_cache_ GUARDED_BY(info_mu_);
  base::Mutex icon_mu_;
  std::map<std::string, std::shared_ptr<const AppIcon>, std::less<>> icon_cache_ GUARDED_BY(icon_mu_);
};

}  // namespace zorvane::platform
