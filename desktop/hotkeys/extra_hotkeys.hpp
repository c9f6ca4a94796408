// The extra hotkeys: besides the summon hotkey, each of two actions (open the panel on the
// favourites, pause or resume recording) may have a global hotkey of its own, kept in
// "extra-hotkeys.json". `ExtraHotkeyState` (made by the start-up) loads them at start-up, registers them
// after the summon hotkey, reports their status and changes one of them while the program runs.
//
// Locks: the operation mutex spans the whole of register_extra_hotkeys and of set_action, so they
// never overlap; it is taken first. The configuration, the application state's spec and the
// inactive set are each held only for a short read or write; the registrations mutex is taken by
// register_extra_hotkeys or by the main thread while it re-registers.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "desktop/hotkeys/extra_hotkeys_file.hpp"
#include "desktop/hotkeys/hotkeys.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/hotkey.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

// The result of the `extra_hotkeys` and `set_extra_hotkey` commands.
struct ExtraHotkeyStatus {
  std::optional<std::string> open_favorites;
  std::optional<std::string> toggle_pause;
  // Configured but not registered (it conflicted or failed), in action order.
  std::vector<ExtraAction> inactive;
  friend bool operator==(const ExtraHotkeyStatus&, const ExtraHotkeyStatus&) = default;
};

template <json::SelfOf<ExtraHotkeyStatus> Self>
auto json_fields(Self& v) {
  return json::fields(json::omit("openFavorites", v.open_favorites), json::omit("togglePause", v.toggle_pause),
                      json::omit_empty("inactive", v.inactive));
}

// True when `spec` equals the summon hotkey (its canonical form, or its text when it does not
// parse) or the spec configured for the other action. Exact comparisons of canonical texts.
[[nodiscard]] bool conflicts_with_other_hotkeys(const ExtraHotkeyConfig& config, ExtraAction action,
                                                std::string_view spec, std::string_view panel_hotkey);

class ExtraHotkeyState {
 public:
  ExtraHotkeyState(std::filesystem::path file, ExtraHotkeyConfig config);
  ExtraHotkeyState(const ExtraHotkeyState&) = delete;
  ExtraHotkeyState& operator=(const ExtraHotkeyState&) = delete;

  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }
  [[nodiscard]] ExtraHotkeyConfig config() const;
  [[nodiscard]] ExtraHotkeyStatus status_list() const;
  // Whether `spec` is, character for character, one of the two configured specs.
  [[nodiscard]] bool uses_spec(std::string_view spec) const;

  // Sets, changes or (with a blank or absent spec) removes the action's hotkey: validates it,
  // refuses the summon hotkey and the other action's hotkey, re-registers on the main thread and
  // saves the file. Errors: "INVALID_HOTKEY:{}", "HOTKEY_IN_USE:{spec}",
  // "HOTKEY_REGISTER_FAILED:{spec}" (the refusal itself goes to the log),
  // "HOTKEY_REGISTER_FAILED:timeout", "HOTKEY_REGISTER_FAILED:{shell text}" and "SAVE_FAILED:{}";
  // after any of them the file and the registrations are as before. From a worker, never the main
  // thread; waits at most 6 seconds for it. The summon hotkey and the backend are those of
  // `links.state`.
  [[nodiscard]] tl::expected<ExtraHotkeyStatus, std::string> set_action(const shell::AppHandle& app,
                                                                       const HotkeyLinks& links,
                                                                       ExtraAction action,
                                                                       std::optional<std::string_view> spec);

 private:
  friend void register_extra_hotkeys(const shell::AppHandle& app, ExtraHotkeyState& state, const HotkeyLinks& links);

  void set_inactive(ExtraAction action, bool inactive);
  [[nodiscard]] bool is_inactive(ExtraAction action) const;
  [[nodiscard]] tl::expected<void, std::string> reregister_on_main_thread(const shell::AppHandle& app,
                                                                          const HotkeyLinks& links,
                                                                          ExtraAction action,
                                                                          std::optional<std::string> new_spec,
                                                                          std::optional<std::string> old_spec);
  // The main thread's part of the above.
  [[nodiscard]] tl::expected<void, std::string> reregister_step(const shell::AppHandle& app, const HotkeyLinks& links,
                                                                ExtraAction action,
                                                                const std::optional<std::string>& new_spec,
                                                                const std::optional<std::string>& old_spec);

  const std::filesystem::path file_;
  base::Mutex operation_mutex_;
  mutable base::Mutex config_mutex_;
  ExtraHotkeyConfig config_ GUARDED_BY(config_mutex_);
  mutable base::Mutex inactive_mutex_;
  std::set<ExtraAction> inactive_ GUARDED_BY(inactive_mutex_);
  // The backend is kept with the registrations: it must outlive them.
  base::Mutex registrations_mutex_;
  std::shared_ptr<platform::HotkeyBackend> backend_ GUARDED_BY(registrations_mutex_);
  std::map<ExtraAction, platform::HotkeyThread> registrations_ GUARDED_BY(registrations_mutex_);
};

// Reads "extra-hotkeys.json" of the data directory. Never fails and logs nothing.
[[nodiscard]] std::shared_ptr<ExtraHotkeyState> load_extra_hotkeys(const std::filesystem::path& data_dir);

// Start-up, after the summon hotkey: registers each configured action, logging every outcome;
// conflicts and failures leave the action inactive.
void register_extra_hotkeys(const shell::AppHandle& app, ExtraHotkeyState& state, const HotkeyLinks& links);

// The callback of every extra hotkey, on its hotkey thread: hands the action to other threads.
void run_extra_hotkey_action(const shell::AppHandle& app, Panel& panel, ExtraAction action);

// The body of the `set_extra_hotkey` command (a null, absent or blank hotkey turns it off); `extra`
// is none until start-up has loaded the extra hotkeys.
[[nodiscard]] tl::expected<ExtraHotkeyStatus, std::string> set_extra_hotkey(const shell::AppHandle& app,
                                                                          const std::shared_ptr<ExtraHotkeyState>& extra,
                                                                          const HotkeyLinks& links,
                                                                          ExtraAction action,
                                                                          std::optional<std::string> hotkey);

}  // namespace zorvane::desktop
