/*
 * Builds the pages' command declarations as one compile-time table and finds an entry by its exact
 * name. Small constexpr helpers turn each row into a CommandDecl whose parameters keep the order
 * in which they are written. From the finished table make_index derives a second constant that
 * groups the rows by name length, and find_command scans only the group of the length it is given.
 * Both are constants with static storage, so nothing has to be set up before the first lookup, and
 * a pointer to a row stays good for the whole run.
 */
#include "desktop/ipc/commands.hpp"

#include "desktop/ipc/query_filters.hpp"
#include "desktop/ipc/settings_patch.hpp"

#include <initializer_list>

namespace zorvane::desktop::ipc {

namespace {

using K = ArgKind;
using R = Route;
using F = ErrorForm;

// The inject value picks the object, while the key appears in the refusal text when that object is
// not there. The kind, words and check of the ArgSpec stay at their defaults, since an injected
// value is not read from the call's arguments.
constexpr Param inj(Inject i, std::string_view key) { return Param{true, i, ArgSpec{key}}; }
constexpr Param app() { return inj(Inject::App, "app"); }
constexpr Param window() { return inj(Inject::Window, "window"); }
constexpr Param state() { return inj(Inject::AppState, "state"); }
// Inject::App only fills the field here: the dispatcher looks at inject when injected is true, and
// this is false.
constexpr Param arg(std::string_view key, ArgKind kind) { return Param{false, Inject::App, ArgSpec{key, kind}}; }
// The span does not own the words, so they must live as long as the table; the rows pass the
// inline constexpr arrays of the header.
constexpr Param word(std::string_view key, ArgKind kind, std::span<const std::string_view> words) {
  return Param{false, Inject::App, ArgSpec{key, kind, words}};
}

// Runs the reader of the patch for its verdict alone: the parsed patch is dropped and the error
// text is passed on unchanged. As the row's record check it lets a malformed patch be refused
// while arguments are read, before set_settings has run.
tl::expected<void, std::string> check_settings_patch(const json::Value& v) {
  auto p = read_settings_patch(v);
  if (!p) return tl::unexpected(p.error());
  return {};
}

// The same kind of check for the filters of query. For example, filters sent as a list of one
// element is refused with a text that begins with "invalid length 1", and the body is not started.
tl::expected<void, std::string> check_query_filters(const json::Value& v) {
  auto f = read_query_filters(v);
  if (!f) return tl::unexpected(f.error());
  return {};
}

// Copies the parameters into the fixed storage and counts them. There is room for kMaxParams, 8,
// and query uses all 8 of them. The table is a constant expression, so a ninth parameter would
// write past the array during compilation and stop the build, not corrupt memory at run time.
constexpr CommandDecl cmd(std::string_view name, Route route, ErrorForm form, std::initializer_list<Param> params) {
  CommandDecl d{name, route, form};
  for (const Param& p : params) d.param_storage[d.param_count++] = p;
  return d;
}

// The LAN commands: every one takes the LAN runtime under "rt" and fails with a CommandError.
constexpr CommandDecl peer(std::string_view name, std::initializer_list<Param> args = {}) {
  // The runtime takes slot 0 before the arguments are copied, which keeps injected values first
  // and leaves 7 slots for named arguments. For example, peer_join_respond ends with rt, requestId
  // and allow, and a count of 3.
  CommandDecl d{name, R::Async, F::CommandError};
  d.param_storage[d.param_count++] = inj(Inject::Peer, "rt");
  for (const Param& p : args) d.param_storage[d.param_count++] = p;
  return d;
}

// This shares the key "rt" with the LAN rows but names another object: the Inject value tells them
// apart, not the key.
constexpr Param sync_rt() { return inj(Inject::Sync, "rt"); }
// The same LAN object as in the peer rows, under another key, so that a refusal for it names
// "peer" and not "rt".
constexpr Param peer_as_peer() { return inj(Inject::Peer, "peer"); }

// The order inside a row matters. The dispatcher reads parameters from left to right and stops at
// the first failure, and it collects the named arguments in this order without the injected ones:
// paste gives id, plain, epoch and text at positions 0 to 3. Moving an argument therefore changes
// both the refusal a page sees and the position of its value.
constexpr std::array kTable{
    // ---- history, panel and items ----
    cmd("query", R::Async, F::Text,
        {app(), state(), inj(Inject::Sync, "sync"), arg("text", K::String), word("category", K::OptWord, kCategoryWords),
         arg("offset", K::U32), arg("limit", K::U32), Param{false, Inject::App, ArgSpec{"filters", K::OptRecord, {}, check_query_filters}}}),
    cmd("pinned_rows", R::Async, F::Text, {app(), state(), inj(Inject::Sync, "sync")}),
    cmd("get_payload", R::Async, F::Text, {state(), arg("id", K::String)}),
    cmd("paste", R::Async, F::Paste,
        {app(), state(), arg("id", K::String), arg("plain", K::Bool), arg("epoch", K::OptU64), arg("text", K::OptString)}),
    cmd("set_pinned", R::Async, F::Text, {state(), arg("id", K::String), arg("on", K::Bool)}),
    cmd("remove", R::Async, F::Text, {peer_as_peer(), arg("id", K::String)}),
    cmd("schedule_delete", R::Sync, F::Text, {state(), arg("ids", K::Strings), arg("delayMs", K::U64)}),
    cmd("cancel_delete", R::Sync, F::Text, {state(), arg("ids", K::Strings)}),
    cmd("commit_pending_deletes", R::Async, F::Text, {state()}),
    cmd("hide_panel", R::Async, F::Text, {app(), arg("epoch", K::OptU64)}),
    cmd("get_panel_state", R::Sync, F::Text, {app()}),
    cmd("set_panel_pinned", R::Async, F::Text, {app(), arg("pinned", K::Bool), arg("epoch", K::OptU64)}),
    cmd("clear_history", R::Sync, F::Text, {state()}),
    cmd("filter_apps", R::Async, F::Text, {state()}),
    cmd("filter_devices", R::Async, F::Text, {state()}),
    // ---- settings, onboarding, permissions, hotkeys and application ----
    cmd("open_settings", R::Sync, F::Text, {app(), arg("page", K::OptString)}),
    cmd("pending_settings_page", R::Inline, F::Text, {state()}),
    cmd("ack_settings_page", R::Inline, F::Text, {state(), arg("seq", K::U64)}),
    cmd("restart_onboarding", R::Async, F::Text, {app()}),
    cmd("close_onboarding", R::Async, F::Text,
        {app(), word("status", K::OptWord, kOnboardingStatusWords), arg("showPanel", K::OptBool)}),
    cmd("get_onboarding_phase", R::Inline, F::Text, {state()}),
    cmd("set_onboarding_phase", R::Sync, F::Text, {window(), word("phase", K::OptWord, kOnboardingPhaseWords)}),
    cmd("get_settings", R::Async, F::Text, {state(), inj(Inject::AutoClipboard, "autoClipboard"), peer_as_peer()}),
    cmd("set_settings", R::Async, F::Text,
        {app(), state(), inj(Inject::AutoClipboard, "autoClipboard"), inj(Inject::Sync, "sync"), peer_as_peer(),
         Param{false, Inject::App, ArgSpec{"patch", K::Record, {}, check_settings_patch}}}),
    cmd("get_accessibility_status", R::Sync, F::Text, {}),
    cmd("request_accessibility_permission", R::Inline, F::Text, {app()}),
    cmd("permissions_status", R::Async, F::Text, {app()}),
    cmd("set_permissions_polling", R::Inline, F::Text, {window(), arg("active", K::Bool)}),
    cmd("open_permission_settings", R::Async, F::Text, {app(), word("id", K::Word, kPermissionIdWords)}),
    cmd("relaunch_app", R::Async, F::Text, {window()}),
    cmd("send_test_notification", R::Sync, F::Text, {app()}),
    cmd("snooze_permission", R::Async, F::Text, {app(), word("id", K::Word, kPermissionIdWords)}),
    cmd("mark_permissions_seen", R::Async, F::Text, {app(), word("ids", K::Words, kPermissionIdWords)}),
    cmd("get_hotkey_status", R::Sync, F::Text, {state()}),
    cmd("get_hotkey_error", R::Sync, F::Text, {state()}),
    cmd("probe_hotkey", R::Async, F::Text, {app(), arg("hotkey", K::String)}),
    cmd("extra_hotkeys", R::Sync, F::Text, {inj(Inject::ExtraHotkeys, "state")}),
    cmd("set_extra_hotkey", R::Async, F::Text,
        {app(), word("action", K::Word, kExtraActionWords), arg("hotkey", K::OptString)}),
    cmd("get_locale", R::Sync, F::Text, {}),
    cmd("list_source_apps", R::Async, F::Text, {state()}),
    cmd("builtin_excluded_apps", R::Async, F::Text, {}),
    cmd("system_shortcut_status", R::Async, F::Text, {state()}),
    cmd("register_system_shortcut", R::Async, F::Text, {state()}),
    cmd("unregister_system_shortcut", R::Async, F::Text, {state()}),
    cmd("app_icon", R::Async, F::Text, {arg("id", K::String)}),
    cmd("resolve_app", R::Async, F::Text, {arg("input", K::String)}),
    cmd("open_logs_dir", R::Async, F::Text, {app()}),
    cmd("open_data_dir", R::Async, F::Text, {app()}),
    cmd("app_version", R::Sync, F::Text, {app()}),
    // ---- account, cloud sync and pairing ----
    cmd("account_info", R::Async, F::CommandError, {sync_rt()}),
    cmd("sync_status", R::Async, F::CommandError, {sync_rt()}),
    cmd("enable_sync", R::Async, F::CommandError, {app(), sync_rt(), arg("serverUrl", K::String)}),
    cmd("pairing_show", R::Async, F::CommandError, {sync_rt(), arg("serverUrl", K::String)}),
    cmd("pairing_inspect", R::Async, F::CommandError,
        {sync_rt(), arg("input", K::String), arg("manualServerUrl", K::OptString)}),
    cmd("server_inspect", R::Inline, F::CommandError, {sync_rt(), arg("serverUrl", K::String)}),
    cmd("pairing_enter", R::Async, F::CommandError,
        {sync_rt(), arg("input", K::String), arg("serverUrl", K::String)}),
    cmd("pairing_status", R::Async, F::CommandError, {app(), sync_rt(), arg("pairingId", K::String)}),
    cmd("pairing_confirm", R::Async, F::CommandError, {sync_rt(), arg("pairingId", K::String)}),
    cmd("pairing_cancel", R::Async, F::CommandError, {sync_rt(), arg("pairingId", K::String)}),
    cmd("pairing_device_limit_reached", R::Async, F::CommandError, {sync_rt(), arg("pairingId", K::String)}),
    cmd("recovery_code_generate", R::Async, F::CommandError, {sync_rt()}),
    cmd("join_with_recovery_code", R::Async, F::CommandError,
        {app(), sync_rt(), arg("serverUrl", K::String), arg("code", K::String)}),
    cmd("logout", R::Async, F::CommandError, {app(), sync_rt()}),
    cmd("list_devices", R::Async, F::CommandError, {app(), sync_rt()}),
    cmd("account_usage", R::Async, F::CommandError, {sync_rt()}),
    cmd("remove_device", R::Async, F::CommandError, {app(), sync_rt(), arg("deviceId", K::String)}),
    cmd("sync_now", R::Async, F::CommandError, {app(), sync_rt()}),
    cmd("copy_recovery_code", R::Async, F::CommandError, {arg("code", K::String)}),
    cmd("server_info", R::Async, F::CommandError, {app(), arg("serverUrl", K::String)}),
    cmd("rename_device", R::Async, F::CommandError, {sync_rt(), arg("deviceId", K::String), arg("name", K::String)}),
    // ---- LAN peers ----
    peer("peer_state"),
    peer("peer_enable_sync"),
    peer("peer_leave_sync"),
    peer("peer_pairing_show"),
    peer("peer_pairing_enter", {arg("input", K::String)}),
    peer("peer_pairing_status", {arg("pairingId", K::String)}),
    peer("peer_pairing_cancel", {arg("pairingId", K::String)}),
    peer("peer_join_scan_start"),
    peer("peer_join_scan_stop"),
    peer("peer_join_request", {arg("hostId", K::String)}),
    peer("peer_join_requests"),
    peer("peer_join_respond", {arg("requestId", K::String), arg("allow", K::Bool)}),
    peer("peer_list_devices"),
    peer("peer_remove_device", {arg("deviceId", K::String)}),
    peer("peer_make_this_device_host"),
    peer("peer_retry_listen"),
    peer("peer_rebuild_group"),
    peer("peer_delete_items", {arg("ids", K::Strings), word("scope", K::Word, kDeleteScopeWords)}),
    peer("peer_clear_history", {word("scope", K::Word, kDeleteScopeWords)}),
    // ---- media, updates and export ----
    cmd("media_states", R::Async, F::CommandError, {sync_rt(), peer_as_peer(), arg("ids", K::Strings)}),
    cmd("download_original", R::Async, F::CommandError, {sync_rt(), peer_as_peer(), arg("id", K::String)}),
    cmd("cancel_download", R::Async, F::CommandError, {sync_rt(), peer_as_peer(), arg("id", K::String)}),
    cmd("save_to_downloads", R::Async, F::CommandError,
        {app(), state(), inj(Inject::Export, "export"), arg("id", K::String), arg("stamp", K::String)}),
    cmd("media_usage", R::Async, F::CommandError, {sync_rt(), peer_as_peer()}),
    cmd("media_limits", R::Async, F::CommandError, {sync_rt()}),
    cmd("export_history", R::Async, F::CommandError,
        {app(), state(), inj(Inject::Export, "export"), arg("includeFiles", K::Bool), arg("stamp", K::String)}),
    cmd("cancel_export", R::Sync, F::Text, {inj(Inject::Export, "export")}),
    cmd("update_status", R::Sync, F::Text, {app()}),
    cmd("check_for_updates", R::Async, F::Text, {app()}),
    cmd("restart_to_update", R::Async, F::Text, {app()}),
};
// The array takes its size from the rows, so this line is what notices a row added or lost. The
// index stores row numbers and counts in one byte each, which holds for a table of up to 255 rows.
static_assert(kTable.size() == 100);

// The shortest names are query and paste. With the upper bound below, this lets a lookup refuse
// other lengths before it touches the index.
constexpr std::size_t kMinName = 5;
// The longest name is request_accessibility_permission, at exactly 32 bytes. The size of the start
// array follows from this value.
constexpr std::size_t kMaxName = 32;

// The table's positions grouped by name length, so that a lookup compares only names of the
// call's length.
struct LengthIndex {
  // Row numbers of the table, sorted by name length and, within one length, in table order.
  std::array<std::uint8_t, kTable.size()> order{};
  // The rows of length len lie in order from start[len] up to, but not including, start[len + 1].
  // The two extra slots are for length 0 and for the end of the longest group.
  std::array<std::uint8_t, kMaxName + 2> start{};
};

// Makes one pass over the table for each length from 0 to 32, at compile time, so the repeated
// passes cost nothing at run time. For example, query is row 0 and paste is row 3, the only names
// of 5 bytes: order begins 0, 3, with start[5] = 0 and start[6] = 2.
constexpr LengthIndex make_index() {
  LengthIndex ix;
  std::size_t n = 0;
  for (std::size_t len = 0; len <= kMaxName; ++len) {
    // Noted before the rows of this length are added, so a length without names gets an empty
    // range: start[7] and start[8] are equal.
    ix.start[len] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < kTable.size(); ++i)
      if (kTable[i].name.size() == len) ix.order[n++] = static_cast<std::uint8_t>(i);
  }
  // Closes the last group, so that a lookup of length 32 can read start[33] as its end.
  ix.start[kMaxName + 1] = static_cast<std::uint8_t>(n);
  return ix;
}

constexpr LengthIndex kIndex = make_index();
// A longer name would match no pass of make_index and would not be counted, which leaves this
// total below the table's size.
static_assert(kIndex.start[kMaxName + 1] == kTable.size(), "every name is 32 bytes or shorter");
// start[5] counts the rows placed for lengths 0 to 4, so zero here proves that the early return in
// find_command hides no row.
static_assert(kIndex.start[kMinName] == 0, "no name is shorter than 5 bytes");

}  // namespace

// The span views the constant table itself, so addresses taken from it equal those that
// find_command returns.
std::span<const CommandDecl> command_table() noexcept { return kTable; }

// For "paste" the length 5 gives the range 0 to 2: row 0, query, differs, and row 3 matches. The
// result points into the constant table, which is why an asynchronous task may keep it after the
// dispatcher has returned.
const CommandDecl* find_command(std::string_view name) noexcept {
  const std::size_t len = name.size();
  // Must come before the index is read: a longer name would reach beyond the end of start. The
  // empty name is refused here too.
  if (len < kMinName || len > kMaxName) return nullptr;
  for (std::size_t k = kIndex.start[len]; k < kIndex.start[len + 1]; ++k) {
    const CommandDecl& d = kTable[kIndex.order[k]];
    if (d.name == name) return &d;
  }
  return nullptr;
}

}  // namespace zorvane::desktop::ipc
