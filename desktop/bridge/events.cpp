/*
 * Keeps the fixed table that ties each page event name to the windows it reaches, and turns a name
 * with ready JSON text into a shell emit. emit_json looks the name up first, then either
 * broadcasts or addresses one window by its label. The paste result takes another path: a script
 * run in the onboarding window, outside the table.
 */
#include "desktop/bridge/events.hpp"

#include <array>

#include "desktop/bridge/event_shapes.hpp"
#include "desktop/bridge/paste_records.hpp"

namespace zorvane::desktop::ipc {

namespace {

using T = EventTarget;

constexpr std::array<EventDecl, 16> kEvents{{
    {"items_changed", T::Every},
    {"panel_shown", T::Every},
    {"panel_will_hide", T::Panel},
    {"panel_hide_cancelled", T::Panel},
    {"panel_hidden", T::Every},
    {"settings_changed", T::Every},
    {"settings_navigate", T::Settings},
    {"onboarding_phase_changed", T::Panel},
    {"export_progress", T::Every},
    {"sync_status", T::Every},
    {"pairing_changed", T::Every},
    {"update_status_changed", T::Every},
    {"group_changed", T::Every},
    {"devices_changed", T::Every},
    {"join_requests_changed", T::Every},
    {"nearby_hosts_changed", T::Every},
}};

// Evaluated at compile time by the static_assert below, so a row added to kEvents without a
// payload shape under the same name stops the build.
constexpr bool every_event_has_its_table() {
  for (const auto& e : kEvents)
    if (!has_payload_shape(e.name)) return false;
  return true;
}
static_assert(every_event_has_its_table(), "an event without its payload's table in event_shapes.hpp");

}  // namespace

const EventDecl* find_event(std::string_view name) noexcept {
  for (const auto& e : kEvents)
    if (e.name == name) return &e;
  return nullptr;
}

std::string_view target_label(EventTarget target) noexcept {
  switch (target) {
    case T::Panel: return "panel";
    case T::Settings: return "settings";
    // Every has no single label and falls out to the empty text; emit_json tests for Every first,
    // so it never passes that text on.
    case T::Every: break;
  }
  return "";
}

tl::expected<void, std::string> emit_json(shell::App& app, std::string_view name, std::string_view payload_json) {
  const EventDecl* e = find_event(name);
  if (!e) return tl::unexpected("no page event named " + std::string(name));
  if (e->target == T::Every) {
    app.emit(e->name, payload_json);
  } else {
    app.emit_to(target_label(e->target), e->name, payload_json);
  }
  return {};
}

void emit_paste_finished(shell::App& app, std::string_view detail_json) {
  if (!app.window_exists("onboarding")) return;
  app.run_script_in("onboarding", paste_finished_script(detail_json));
}

}  // namespace zorvane::desktop::ipc
