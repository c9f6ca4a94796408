// The application-list commands (`resolve_app`, `app_icon`, `builtin_excluded_apps`,
// `list_source_apps`) and the system-shortcut commands. Every lookup runs on the blocking pool:
// they search the file system, and so does the store's count.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/store/classify.hpp"
#include "desktop/hotkeys/hotkeys.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/bridge/web_text.hpp"
#include "desktop/state/state.hpp"
#include "platform/apps.hpp"

namespace zorvane::desktop::ipc {
namespace {

// The closures handed to run_blocking hold only plain values and pointers: built with GCC 12, the
// hand-off moves an owning capture (a string, a shared pointer) wrongly, so that it is freed
// twice or from the wrong address. What they point to is owned by the command's task, which the
// run-time keeps until a started job has finished.

struct AppRecord {
  std::string id;
  std::string display_name;
};
template <json::SelfOf<AppRecord> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("displayName", v.display_name));
}

struct AppWithHint {
  std::string id;
  std::string display_name;
  std::optional<std::string> icon_hint;
};
template <json::SelfOf<AppWithHint> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("displayName", v.display_name),
                      json::omit("iconHint", v.icon_hint));
}

struct SourceApp {
  std::string id;
  std::string display_name;
  std::optional<std::string> icon_hint;
  std::uint64_t count = 0;
  bool ignored = false;
};
template <json::SelfOf<SourceApp> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("displayName", v.display_name),
                      json::omit("iconHint", v.icon_hint), json::field("count", v.count),
                      json::field("ignored", v.ignored));
}

struct SystemShortcutStatus {
  bool wayland = false;
  bool available = false;
  std::optional<std::string> registered;
  bool matches_hotkey = false;
  std::string command;
};
template <json::SelfOf<SystemShortcutStatus> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("wayland", v.wayland), json::field("available", v.available),
                      json::field("registered", v.registered), json::field("matchesHotkey", v.matches_hotkey),
                      json::field("command", v.command));
}

base::Task<BodyResult> resolve_app(AsyncCall call) {
  const auto input = std::make_unique<std::string>(call.text(0));
  const auto catalog = app_catalog(*call.services);
  ZV_CO_ASSIGN_OR_RETURN(auto found,
      co_await run_blocking(call, [in = input.get(), apps = catalog.get()]() { return apps->resolve_app_info(*in); }));
  if (!found) co_return null_value();
  co_return json_value(AppRecord{found->first, found->second});
}

base::Task<BodyResult> app_icon(AsyncCall call) {
  const auto id = std::make_unique<std::string>(call.text(0));
  const auto catalog = app_catalog(*call.services);
  ZV_CO_ASSIGN_OR_RETURN(auto icon,
      co_await run_blocking(call, [in = id.get(), apps = catalog.get()]() { return apps->app_icon_png(*in); }));
  if (!icon) co_return null_value();
  co_return json_value(make_data_url(icon->mime, icon->bytes));
}

// Whether `path` lies inside the folder `folder` (a path prefix followed by "/").
bool inside(std::string_view path, std::string_view folder) {
  return folder.size() < path.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

base::Task<BodyResult> builtin_excluded_apps(AsyncCall call) {
  const auto catalog = app_catalog(*call.services);
  ZV_CO_ASSIGN_OR_RETURN(auto records, co_await run_blocking(call, [catalog = catalog.get()]() {
    std::vector<AppWithHint> found;
    for (const std::string_view name : store::default_blacklist(store::build_platform_index())) {
      auto info = catalog->lookup_app_info(name);
      if (!info) info = catalog->find_in_program_dirs(name);
      if (info) found.push_back({std::string(name), info->display_name, info->path});
    }
    std::vector<AppWithHint> kept;
    for (const auto& r : found) {
      const bool nested = r.icon_hint && std::any_of(found.begin(), found.end(), [&](const AppWithHint& other) {
                            return &other != &r && other.icon_hint && inside(*r.icon_hint, *other.icon_hint);
                          });
      if (!nested) kept.push_back(r);
    }
    return kept;
  }));
  co_return json_value(records);
}

base::Task<BodyResult> list_source_apps(AsyncCall call) {
  store::Store* const store = call.inject.state->core().get();
  const auto held_catalog = app_catalog(*call.services);
  platform::AppCatalog* const catalog = held_catalog.get();
  ZV_CO_ASSIGN_OR_RETURN(auto records, co_await run_blocking(call, [store, catalog]() -> tl::expected<std::vector<SourceApp>, Failure> {
    ZV_ASSIGN_OR_RETURN(auto view, store->app_filter_view(), store_text(error));
    std::vector<SourceApp> out;
    for (const auto& entry : view) {
      auto info = catalog->app_info_or_exe_name(entry.name);
      out.push_back({entry.name, std::move(info.display_name), std::move(info.path), entry.count, entry.blacklisted});
    }
    return out;
  }));
  co_return json_value(records);
}

// The current hotkey, read before each system-shortcut command; the store error's text when the
// settings cannot be read.
base::Task<tl::expected<std::string, Failure>> current_hotkey(const AsyncCall& call) {
  store::Store* const store = call.inject.state->core().get();
  co_return co_await run_blocking(call, [store]() -> tl::expected<std::string, Failure> {
    ZV_ASSIGN_OR_RETURN(auto settings, store->read_settings(), store_text(error));
    return normalize_hotkey(settings.hotkey);
  });
}

std::optional<std::string> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

base::Task<BodyResult> system_shortcut_status(AsyncCall call) {
  auto hotkey = co_await current_hotkey(call);
  if (!hotkey) co_return tl::unexpected(std::move(hotkey.error()));
  // This build grabs its hotkey itself: no desktop binding is offered, only the command it would run.
  ZV_CO_ASSIGN_OR_RETURN(auto status, co_await run_blocking(call, []() {
    const char* appimage = std::getenv("APPIMAGE");
    return SystemShortcutStatus{false, false, std::nullopt, false,
                                system_shortcut_command(appimage != nullptr ? std::optional<std::string>(appimage)
                                                                            : std::nullopt,
                                                        running_executable())};
  }));
  co_return json_value(status);
}

base::Task<BodyResult> shortcut_unavailable(AsyncCall call) {
  auto hotkey = co_await current_hotkey(call);
  if (!hotkey) co_return tl::unexpected(std::move(hotkey.error()));
  co_return tl::unexpected(Failure(std::string("SYSTEM_SHORTCUT_UNAVAILABLE")));
}

}  // namespace

void install_app_commands() {
  register_async_body("resolve_app", resolve_app);
  register_async_body("app_icon", app_icon);
  register_async_body("builtin_excluded_apps", builtin_excluded_apps);
  register_async_body("list_source_apps", list_source_apps);
  register_async_body("system_shortcut_status", system_shortcut_status);
  register_async_body("register_system_shortcut", shortcut_unavailable);
  register_async_body("unregister_system_shortcut", shortcut_unavailable);
}

}  // namespace zorvane::desktop::ipc
