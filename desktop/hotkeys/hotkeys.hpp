// The summon hotkey (the global hotkey that shows the panel) and every hotkey change made while the
// program runs. Registrations happen on the main thread only, which serialises them with start-up
// and with each other; workers post a step and wait for its reply:
//
// - probe_hotkey_on_main_thread: could this spec be registered now (and is it not the summon
//   hotkey itself)? Registers it on trial and releases it at once.
// - update_hotkey_on_main_thread: replaces the summon hotkey, putting the old one back when the
//   new one cannot be registered.
//
// Both wait 3 s for the reply. A step the main thread has not started by then is abandoned for
// good (it never runs later, so the registration and the caller's idea of it cannot diverge); an
// update already started gets 3 s more, a probe nothing more (3 s in all). Either way a missing
// reply is reported as a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "desktop/panel/panel_handle.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/hotkey.hpp"

namespace zorvane::desktop {

class AppState;
class SummonHotkey;

// What the hotkeys work with, handed over by their caller from the start-up's objects: the
// application's state (its hotkey backend), the panel a press shows and the summon hotkey (its
// slot, spec and error). Each may be none (before setup has made it, or a test's application
// without it): without the state or the summon hotkey nothing registers ("no hotkey service"), and
// a press works on a panel with no parts. A registered hotkey holds the panel weakly: the
// application keeps the hotkey, and must not be kept alive by it.
struct HotkeyLinks {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Panel> panel;
  std::shared_ptr<SummonHotkey> summon;
};

inline constexpr std::chrono::seconds kHotkeyStepLimit{3};
inline constexpr std::chrono::seconds kHotkeyStepGrace{3};

// The hotkey spec as the shell registers and shows it: trimmed; exactly "Alt+Backquote" becomes
// "Ctrl+`"; else its canonical form when it parses, else the trimmed text.
[[nodiscard]] std::string normalize_hotkey(std::string_view spec);

// A spec from the user (settings, probes, extra hotkeys): trimmed and canonicalised; a spec that
// does not parse logs WARN "{command} rejected invalid hotkey '{}': {}", naming the page command
// that ran, and gives "INVALID_HOTKEY:{}" with the parse error's display text.
[[nodiscard]] tl::expected<std::string, std::string> validate_settings_hotkey(std::string_view spec,
                                                                             std::string_view command);

// Registers `spec` through the hotkey backend of `state`; `on_press` runs on the hotkey's own
// thread. The error's display text on failure.
[[nodiscard]] tl::expected<platform::HotkeyThread, std::string> register_app_hotkey(const std::shared_ptr<AppState>& state,
                                                                                   std::string_view spec,
                                                                                   std::function<void()> on_press);

// Registers the summon hotkey: every press starts the hotkey flow with the source "hotkey".
[[nodiscard]] tl::expected<platform::HotkeyThread, std::string> register_summon_hotkey(const shell::AppHandle& app,
                                                                                      const HotkeyLinks& links,
                                                                                      const std::string& spec);

// Start-up's registration of the summon hotkey (main thread). Success puts the hotkey into the
// slot of `summon`, clears its hotkey error and logs INFO; failure logs WARN with the whole error
// and, only without a data-directory override, records "{spec}: {error}" as the hotkey error, the
// error as the user reads it (hotkey_error_for_user). Never fails start-up. The state is the
// panel's (Panel::app_state). The registration may wait for the panel's page, so pages opened
// meanwhile read the hotkey's state before it is known: `told`, when given, runs on the main
// thread once the outcome is recorded, to tell them.
void register_initial_summon_hotkey(const shell::AppHandle& app, Panel& panel, const std::shared_ptr<SummonHotkey>& summon,
                                    const std::string& spec, bool data_dir_overridden, std::function<void()> told = {});

// From a worker, never the main thread. `candidate` is canonical (validate_settings_hotkey).
[[nodiscard]] tl::expected<bool, std::string> probe_hotkey_on_main_thread(const shell::AppHandle& app,
                                                                          const HotkeyLinks& links,
                                                                          std::string candidate);
[[nodiscard]] tl::expected<void, std::string> update_hotkey_on_main_thread(const shell::AppHandle& app,
                                                                           const HotkeyLinks& links,
                                                                           std::string old_spec, std::string new_spec);

// The body of the `probe_hotkey` command: false for a spec that does not parse, else the probe's
// answer; the probe's failure text as the error.
[[nodiscard]] tl::expected<bool, std::string> probe_hotkey(const shell::AppHandle& app, const HotkeyLinks& links,
                                                         std::string_view hotkey);

}  // namespace zorvane::desktop
