/*
 * Gives two actions global hotkeys of their own and keeps the choice in a small JSON file.
 * load_extra_hotkeys reads the file into an ExtraHotkeyState and register_extra_hotkeys registers
 * what it holds. Later, set_action changes one action: it validates, checks for conflicts,
 * re-registers on the main thread, saves, and only then updates the configuration in memory. An
 * action that is configured but could not be registered at start-up is marked inactive, which lets
 * the same spec be set again as a retry.
 */
#include "desktop/hotkeys/extra_hotkeys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"
#include "desktop/common/file_write.hpp"
#include "desktop/panel/hotkey_flow.hpp"
#include "desktop/hotkeys/hotkeys.hpp"
#include "desktop/hotkeys/summon_hotkey.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/state/state.hpp"
#include "desktop/tray/tray.hpp"

namespace zorvane::desktop {
namespace {

constexpr std::string_view kFileName = "extra-hotkeys.json";

// The enumerator's value is the position in ExtraHotkeyConfig, so the two must be changed
// together.
std::size_t index_of(ExtraAction action) { return static_cast<std::size_t>(action); }

// Relies on there being just two actions: one look at the other is then a complete check for
// duplicates.
ExtraAction other_action(ExtraAction action) {
  return action == ExtraAction::OpenFavorites ? ExtraAction::TogglePause : ExtraAction::OpenFavorites;
}

// Empty without a summon hotkey; an empty text equals no real spec, so it causes no conflict.
std::string panel_hotkey_of(const HotkeyLinks& links) {
  return links.summon ? links.summon->registered_spec() : std::string();
}

// At most kMaxExtraHotkeysFileBytes + 1 bytes; none when the file cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // With O_NOFOLLOW a symbolic link in the file's place fails to open and counts as unreadable.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Stops once the limit is passed, so a huge file is not read to its end; what was read still
    // goes to the parser.
    if (bytes.size() > kMaxExtraHotkeysFileBytes) break;
  }
  ::close(fd);
  return bytes;
}

// The registration lives in the extra hotkeys' state: it holds the application and the panel weakly.
tl::expected<platform::HotkeyThread, std::string> register_extra_hotkey(const shell::AppHandle& app,
                                                                        const HotkeyLinks& links,
                                                                        ExtraAction action, std::string_view spec) {
  // The callback is stored inside the state, which the application owns. A strong pointer to the
  // application here would close a cycle and keep both alive for good.
  return register_app_hotkey(links.state, spec, [weak = std::weak_ptr<shell::App>(app),
                                                 weak_panel = std::weak_ptr<Panel>(links.panel), action] {
    auto a = weak.lock();
    // A key press that arrives after the application has gone does nothing.
    if (!a) return;
    auto panel = weak_panel.lock();
    // The action needs a Panel to run with, so a new one stands in when the linked panel is gone
    // or was never set.
    if (!panel) panel = std::make_shared<Panel>();
    run_extra_hotkey_action(a, *panel, action);
  });
}

}  // namespace

bool conflicts_with_other_hotkeys(const ExtraHotkeyConfig& config, ExtraAction action, std::string_view spec,
                                  std::string_view panel_hotkey) {
  // Only the panel hotkey is brought to canonical form here; the caller must pass a canonical
  // spec, or an equal hotkey written differently goes unnoticed.
  auto panel = platform::canonical_hotkey(panel_hotkey);
  if (panel ? *panel == spec : panel_hotkey == spec) return true;
  // The action's own entry is left out, so setting the same spec again is no conflict with itself.
  const auto& other = config[index_of(other_action(action))];
  return other && *other == spec;
}

ExtraHotkeyState::ExtraHotkeyState(std::filesystem::path file, ExtraHotkeyConfig config)
    : file_(std::move(file)), config_(std::move(config)) {}

ExtraHotkeyConfig ExtraHotkeyState::config() const {
  base::MutexLock g(config_mutex_);
  return config_;
}

ExtraHotkeyStatus ExtraHotkeyState::status_list() const {
  ExtraHotkeyStatus status;
  {
    // This lock is released before the next one is taken, so the two are never held together here.
    base::MutexLock g(config_mutex_);
    status.open_favorites = config_[index_of(ExtraAction::OpenFavorites)];
    status.toggle_pause = config_[index_of(ExtraAction::TogglePause)];
  }
  base::MutexLock g(inactive_mutex_);
  // Going through kExtraActions gives the list the order of the actions.
  for (auto action : kExtraActions) {
    if (inactive_.count(action) != 0) status.inactive.push_back(action);
  }
  return status;
}

bool ExtraHotkeyState::uses_spec(std::string_view spec) const {
  base::MutexLock g(config_mutex_);
  for (const auto& s : config_) {
    if (s && *s == spec) return true;
  }
  return false;
}

void ExtraHotkeyState::set_inactive(ExtraAction action, bool inactive) {
  base::MutexLock g(inactive_mutex_);
  if (inactive) {
    inactive_.insert(action);
  } else {
    inactive_.erase(action);
  }
}

bool ExtraHotkeyState::is_inactive(ExtraAction action) const {
  base::MutexLock g(inactive_mutex_);
  return inactive_.count(action) != 0;
}

tl::expected<void, std::string> ExtraHotkeyState::reregister_step(const shell::AppHandle& app, const HotkeyLinks& links,
                                                                  ExtraAction action,
                                                                  const std::optional<std::string>& new_spec,
                                                                  const std::optional<std::string>& old_spec) {
  base::MutexLock g(registrations_mutex_);
  // The old hotkey stops before the new one is registered, so the two never act side by side for
  // one action. Removing a hotkey needs no more than this.
  if (auto it = registrations_.find(action); it != registrations_.end()) {
    it->second.stop();
    registrations_.erase(it);
  }
  if (!new_spec) return {};
  if (links.state) backend_ = links.state->hotkey_backend();
  auto fresh = register_extra_hotkey(app, links, action, *new_spec);
  if (fresh) {
    registrations_.emplace(action, std::move(*fresh));
    return {};
  }
  base::log_warn("extra hotkey " + std::string(extra_action_name(action)) + " = " + *new_spec +
                 " refused: " + fresh.error());
  // A refused change tries to bring the previous hotkey back. A spec equal to the refused one is
  // not tried a second time.
  if (old_spec && *old_spec != *new_spec) {
    if (auto restored = register_extra_hotkey(app, links, action, *old_spec)) registrations_.emplace(action, std::move(*restored));
  }
  return tl::unexpected("HOTKEY_REGISTER_FAILED:" + *new_spec);
}

tl::expected<void, std::string> ExtraHotkeyState::reregister_on_main_thread(const shell::AppHandle& app,
                                                                            const HotkeyLinks& links,
                                                                            ExtraAction action,
                                                                            std::optional<std::string> new_spec,
                                                                            std::optional<std::string> old_spec) {
  // The state is managed by the application, which the posted step holds.
  auto reply = run_on_main_thread_limited(
      *app, kHotkeyStepLimit, kHotkeyStepGrace,
      [this, app, links, action, new_spec = std::move(new_spec), old_spec = std::move(old_spec)] {
        // The capture holds copies of app and links and owns both specs, so the step does not
        // depend on the caller's local variables.
        return reregister_step(app, links, action, new_spec, old_spec);
      });
  // An error at this level means that the step gave no result: it could not be posted, or it ran
  // out of time. A refused registration arrives inside the reply instead.
  if (!reply) {
    if (reply.error().kind() == MainThreadError::Kind::Dispatch) {
      return tl::unexpected("HOTKEY_REGISTER_FAILED:" + reply.error().shell_text());
    }
    return tl::unexpected(std::string("HOTKEY_REGISTER_FAILED:timeout"));
  }
  return *reply;
}

tl::expected<ExtraHotkeyStatus, std::string> ExtraHotkeyState::set_action(const shell::AppHandle& app,
                                                                         const HotkeyLinks& links,
                                                                         ExtraAction action,
                                                                         std::optional<std::string_view> spec) {
  std::optional<std::string> new_spec;
  // A blank spec leaves new_spec empty, which from here on means that the hotkey is to be removed.
  if (spec && !base::trim_white_space(*spec).empty()) {
    ZV_ASSIGN_OR_RETURN(auto valid, validate_settings_hotkey(*spec, "set_extra_hotkey"));
    new_spec = std::move(valid);
  }

  // Held from reading the configuration to storing it, so two changes at once cannot start from
  // the same copy and lose one of them.
  base::MutexLock op(operation_mutex_);
  const ExtraHotkeyConfig current = config();
  if (new_spec && conflicts_with_other_hotkeys(current, action, *new_spec, panel_hotkey_of(links))) {
    return tl::unexpected("HOTKEY_IN_USE:" + *new_spec);
  }
  const auto& configured = current[index_of(action)];
  const bool inactive = is_inactive(action);
  // Nothing to do when the spec is unchanged and registered. An inactive action goes on even with
  // the same spec, so setting it again is another attempt.
  if (new_spec == configured && !inactive) return status_list();

  // An inactive action has no registration to go back to, so its spec is not offered for
  // restoring.
  const std::optional<std::string> old_spec = inactive ? std::nullopt : configured;
  // Registration comes before saving, so a hotkey that the system refuses does not reach the file.
  ZV_TRY(reregister_on_main_thread(app, links, action, new_spec, old_spec));

  ExtraHotkeyConfig next = current;
  next[index_of(action)] = new_spec;
  // Crash-safe: the old file or the new one, never a torn one.
  if (auto saved = replace_file(file_, extra_hotkeys_file_bytes(next)); !saved) {
    // Best effort: the caller learns that the save failed, and a refused registration logs its own WARN.
    (void)reregister_on_main_thread(app, links, action, old_spec, std::nullopt);
    return tl::unexpected("SAVE_FAILED:" + saved.error());
  }
  {
    // The lock ends with this block because status_list takes config_mutex_ again below.
    base::MutexLock g(config_mutex_);
    config_ = next;
  }
  // Also clears the mark of an action whose hotkey was just removed, so the status does not list
  // it as inactive.
  set_inactive(action, false);
  base::log_info("extra hotkey " + std::string(extra_action_name(action)) + " set to " +
                 (new_spec ? *new_spec : std::string("off")));
  return status_list();
}

std::shared_ptr<ExtraHotkeyState> load_extra_hotkeys(const std::filesystem::path& data_dir) {
  auto file = data_dir / kFileName;
  ExtraHotkeyConfig config;
  // A file that is missing or unreadable leaves the configuration at its default.
  if (auto bytes = read_small_file(file)) config = parse_extra_hotkeys(*bytes);
  return std::make_shared<ExtraHotkeyState>(std::move(file), std::move(config));
}

void register_extra_hotkeys(const shell::AppHandle& app, ExtraHotkeyState& extra, const HotkeyLinks& links) {
  ExtraHotkeyState* state = &extra;
  // Taken before the configuration is read, so set_action cannot change it between the snapshot
  // and the registrations.
  base::MutexLock op(state->operation_mutex_);
  const ExtraHotkeyConfig config = state->config();
  const std::string panel = panel_hotkey_of(links);

  base::MutexLock g(state->registrations_mutex_);
  if (links.state) state->backend_ = links.state->hotkey_backend();
  for (auto action : kExtraActions) {
    const auto& spec = config[index_of(action)];
    if (!spec) continue;
    const std::string name(extra_action_name(action));
    // The check uses the configured specs, registered or not. If the file gives both actions the
    // same spec, each conflicts with the other and neither is registered.
    if (conflicts_with_other_hotkeys(config, action, *spec, panel)) {
      base::log_warn("extra hotkey " + name + " = " + *spec + " is the panel hotkey: not registered");
      // The spec stays in the configuration and in the file; only the mark tells that it is not
      // working.
      state->set_inactive(action, true);
      continue;
    }
    auto thread = register_extra_hotkey(app, links, action, *spec);
    if (!thread) {
      base::log_warn("extra hotkey " + name + " = " + *spec + " not registered: " + thread.error());
      state->set_inactive(action, true);
      continue;
    }
    state->registrations_.insert_or_assign(action, std::move(*thread));  // a replaced handle stops
    base::log_info("extra hotkey registered: " + name + " = " + *spec);
  }
}

void run_extra_hotkey_action(const shell::AppHandle& app, Panel& panel, ExtraAction action) {
  base::log_info("extra hotkey: " + std::string(extra_action_name(action)));
  // Without a default case, compiler warnings can point out an action that is added later and not
  // handled here.
  switch (action) {
    case ExtraAction::TogglePause: toggle_pause(app, panel.app_state(), true); return;
    case ExtraAction::OpenFavorites: start_hotkey_flow(app, panel, "favorites", std::nullopt); return;
  }
}

tl::expected<ExtraHotkeyStatus, std::string> set_extra_hotkey(const shell::AppHandle& app,
                                                              const std::shared_ptr<ExtraHotkeyState>& state,
                                                              const HotkeyLinks& links, ExtraAction action,
                                                              std::optional<std::string> hotkey) {
  // A change that comes before start-up has loaded the state is answered with an error.
  if (!state) return tl::unexpected(std::string("HOTKEY_REGISTER_FAILED:extra hotkeys are not loaded"));
  std::optional<std::string_view> spec;
  // The view points into the hotkey parameter, which lives until set_action has returned.
  if (hotkey) spec = *hotkey;
  return state->set_action(app, links, action, spec);
}

}  // namespace zorvane::desktop
