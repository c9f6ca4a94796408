#include "desktop/ipc/shell_commands.hpp"

#include <array>
#include <utility>

#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "desktop/hotkeys/extra_hotkeys.hpp"
#include "desktop/hotkeys/summon_hotkey.hpp"
#include "desktop/ipc/account_commands.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/bridge/settings_records.hpp"
#include "desktop/ipc/update_commands.hpp"
#include "desktop/common/history_texts.hpp"
#include "desktop/common/locale.hpp"
#include "desktop/panel/panel_handle.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/windows/settings_window.hpp"
#include "desktop/windows/window_requests.hpp"
#include "desktop/export/export_state.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop::ipc {

namespace {

template <class T>
BodyResult write(const T& v) {
  ZV_ASSIGN_OR_RETURN(auto out, json::to_json(v), Failure(error.message));
  return out;
}

BodyResult null_reply() { return std::string("null"); }

// Injected values are checked by the dispatcher before a body runs.
AppState& app_state(const CommandInput& in) { return *in.inject.state; }

// The onboarding phase and the settings page requests are set with the state, which the
// dispatcher checked; without them there is nothing to tell or clear.
BodyResult get_onboarding_phase(const CommandInput& in) {
  const auto onboarding = in.services.onboarding_phase.get();
  return write(onboarding ? onboarding->get() : std::nullopt);
}

BodyResult pending_settings_page(const CommandInput& in) {
  const auto pages = in.services.settings_pages.get();
  return write(pages ? pages->pending() : std::nullopt);
}

BodyResult ack_settings_page(const CommandInput& in) {
  if (const auto pages = in.services.settings_pages.get()) pages->ack(in.count(0));
  return null_reply();
}

// Nothing to poll or request on this platform; the argument was still read.
BodyResult set_permissions_polling(const CommandInput&) { return null_reply(); }
BodyResult always_true(const CommandInput&) { return std::string("true"); }
BodyResult always_false(const CommandInput&) { return std::string("false"); }

BodyResult get_locale(const CommandInput&) { return write(std::string(locale_tag(ui_locale_is_english()))); }

BodyResult extra_hotkeys(const CommandInput& in) { return write(in.inject.extra_hotkeys->status_list()); }

// Set with the state, which the dispatcher checked; without it there is no hotkey to tell of.
BodyResult get_hotkey_status(const CommandInput& in) {
  const auto summon = in.services.summon_hotkey.get();
  if (!summon) return write(HotkeyStatusDto{std::string(), false, std::nullopt});
  return write(HotkeyStatusDto{summon->registered_spec(), summon->registered(), summon->hotkey_error()});
}

BodyResult get_hotkey_error(const CommandInput& in) {
  const auto summon = in.services.summon_hotkey.get();
  return write(summon ? summon->hotkey_error() : std::nullopt);
}

BodyResult cancel_delete(const CommandInput& in) {
  const auto& deletes = app_state(in).pending_deletes();
  const std::uint64_t n = deletes ? deletes->cancel(in.texts(0)) : 0;
  return write(n);
}

BodyResult schedule_delete(const CommandInput& in) {
  const auto& deletes = app_state(in).pending_deletes();
  if (!deletes || !deletes->schedule(in.texts(0), in.count(1))) return tl::unexpected(Failure(std::string(kClosing)));
  return null_reply();
}

BodyResult get_panel_state(const CommandInput& in) {
  const auto panel = in.services.panel.get();
  const auto status = panel ? panel->status() : nullptr;
  return write(status ? status->snapshot() : PanelSnapshot{});
}

BodyResult cancel_export(const CommandInput& in) {
  in.inject.export_state->cancel.store(true);
  return null_reply();
}

BodyResult app_version(const CommandInput& in) { return write(in.app->context().version); }

BodyResult clear_history(const CommandInput& in) {
  const auto& core = app_state(in).core();
  if (!core) return tl::unexpected(Failure(std::string("the history is not open")));
  // The store's own text: the page chooses the words for its cause (a damaged file, a busy one).
  auto cleared = core->clear_unpinned_and_notify();
  if (!cleared) {
    log_history_step_failed("history clear", core->db_path().string(), cleared.error().message());
    return tl::unexpected(Failure(cleared.error().message()));
  }
  const std::uint64_t removed = *cleared;
  base::log_info("history cleared: " + std::to_string(removed) + " non-favorite items removed");
  return write(removed);
}

BodyResult opened(tl::expected<void, std::string> r) {
  if (!r) return tl::unexpected(Failure(std::move(r.error())));
  return null_reply();
}

BodyResult open_settings(const CommandInput& in) {
  open_settings_window(in.app, window_links(in.services), in.opt_text(0));
  return null_reply();
}

BodyResult set_onboarding_phase(const CommandInput& in) {
  return opened(set_onboarding_phase_checked(in.app, in.services.onboarding_phase.get().get(), in.window, in.opt_text(0)));
}

using Body = BodyResult (*)(const CommandInput&);

constexpr std::array<std::pair<std::string_view, Body>, 21> kBodies{{
    {"open_settings", open_settings},
    {"set_onboarding_phase", set_onboarding_phase},
    {"get_onboarding_phase", get_onboarding_phase},
    {"pending_settings_page", pending_settings_page},
    {"ack_settings_page", ack_settings_page},
    {"set_permissions_polling", set_permissions_polling},
    {"request_accessibility_permission", always_true},
    {"get_locale", get_locale},
    {"extra_hotkeys", extra_hotkeys},
    {"get_hotkey_status", get_hotkey_status},
    {"get_hotkey_error", get_hotkey_error},
    {"get_accessibility_status", always_true},
    {"send_test_notification", always_false},
    {"cancel_delete", cancel_delete},
    {"schedule_delete", schedule_delete},
    {"get_panel_state", get_panel_state},
    {"cancel_export", cancel_export},
    {"app_version", app_version},
    {"clear_history", clear_history},
    {"update_status", update_status},
    {"server_inspect", server_inspect},
}};

Body find_body(std::string_view name) noexcept {
  for (const auto& [n, b] : kBodies)
    if (n == name) return b;
  return nullptr;
}

}  // namespace

std::optional<std::string> CommandInput::opt_text(std::size_t i) const {
  if (const auto* s = std::get_if<std::string>(&args[i])) return *s;
  return std::nullopt;
}

bool body_available(std::string_view name) noexcept {
  if (find_body(name)) return true;
  const CommandDecl* decl = find_command(name);
  return decl && decl->route == Route::Async && find_async_body(*decl) != nullptr;
}

BodyResult run_body(const CommandInput& in) {
  if (Body body = find_body(in.decl.name)) return body(in);
  return tl::unexpected(Failure(not_available(in.decl.name)));
}

}  // namespace zorvane::desktop::ipc
