// The updater's start-up steps (desktop/update/updater_seams.cpp): the install kind of this copy,
// the `Updater` with its first status, handed to the start-up, and its emitter started, the
// periodic check, and the settings it follows.
#pragma once

#include <memory>

#include "core/store/store.hpp"
#include "desktop/common/env.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/update/updater.hpp"

namespace zorvane::desktop {

// The updater needs nothing of the shell's builder: it is set up by detect_install_kind.
void add_updater_plugin(shell::Builder& builder);
// Reads the install kind of this copy (its install record under `env`'s folders) and makes the
// updater for it, following `settings` and attached to `links`.
[[nodiscard]] std::shared_ptr<Updater> detect_install_kind(const shell::AppHandle& app, const Environment& env,
                                                           const store::Settings& settings,
                                                           const UpdaterLinks& links);
// Records the running version and starts the periodic update check; nothing without an updater.
void start_updater(const std::shared_ptr<Updater>& updater);
// Nothing without an updater.
void apply_settings_to_updater(const std::shared_ptr<Updater>& updater, const store::Settings& settings);

}  // namespace zorvane::desktop
