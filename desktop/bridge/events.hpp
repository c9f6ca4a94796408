// The events the native side sends to the pages: the catalogue of names with the windows each
// reaches, and the emitters that write a payload with its record's writer and hand it to the
// shell. A failed emit is dropped: the change it announced has already happened. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/expected_macros.hpp"
#include "base/json.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop::ipc {

// Every open window, or only the window of one label.
enum class EventTarget : std::uint8_t { Every, Panel, Settings };

struct EventDecl {
  std::string_view name;
  EventTarget target = EventTarget::Every;
};

// The 16 events; null for any other name.
[[nodiscard]] const EventDecl* find_event(std::string_view name) noexcept;
[[nodiscard]] std::string_view target_label(EventTarget target) noexcept;

// Sends the JSON text to the event's windows; an error for a name outside the catalogue.
[[nodiscard]] tl::expected<void, std::string> emit_json(shell::App& app, std::string_view name,
                                                        std::string_view payload_json);

// The onboarding page's own `paste_finished` event, when the onboarding window exists: its fixed
// script with `detail_json` (the detail writer's output, nothing else) as the event's detail.
void emit_paste_finished(shell::App& app, std::string_view detail_json);

// Writes the payload and sends it; the writer's error when it cannot be written.
template <class T>
[[nodiscard]] tl::expected<void, std::string> emit_event(shell::App& app, std::string_view name,
                                                         const T& payload) {
  ZV_ASSIGN_OR_RETURN(auto text, json::to_json(payload), error.message);
  return emit_json(app, name, text);
}

}  // namespace zorvane::desktop::ipc
