// The updater's places in start-up and in the settings listener.
#include <memory>

#include "core/update/install_record.hpp"
#include "base/log.hpp"
#include "desktop/state/entry_config.hpp"
#include "desktop/update/updater_seams.hpp"
#include "desktop/state/state.hpp"
#include "desktop/update/updater.hpp"

namespace zorvane::desktop {

void add_updater_plugin(shell::Builder&) {}

namespace {

std::optional<update::InstallRecord> install_record_of(const Environment& env) {
  auto file = update::install_record_path(env.raw("XDG_CONFIG_HOME"), env.raw("HOME"));
  if (!file) return std::nullopt;
  auto record = update::read_install_record(*file);
  if (!record) {
    base::log_warn("could not read the install record: " + record.error());
    return std::nullopt;
  }
  return *record;
}

update::InstallKind this_install_kind(const shell::AppHandle& app) {
  auto exe = update::running_executable();
  if (!exe) return update::InstallKind::UnsupportedPlatform;
  std::optional<update::InstallRecord> record;
  if (auto config = app->try_state<EntryConfig>(); config && config->env) {
    record = install_record_of(*config->env);
  } else {
    record = install_record_of(ProcessEnvironment());
  }
  return update::detect_install_kind(*exe, record);
}

}  // namespace

std::shared_ptr<Updater> detect_install_kind(const shell::AppHandle& app) {
  auto running = update::parse_version(app->context().version);
  update::InstallKind kind = update::InstallKind::UnsupportedPlatform;
  if (running) {
    kind = this_install_kind(app);
  } else {
    base::log_warn("the running version " + app->context().version + " is not a semantic version; updates are off");
    running = update::Version{};
  }
  store::Settings settings;
  if (auto state = app->try_state<AppState>(); state && state->core()) settings = state->core()->settings();
  auto updater = std::make_shared<Updater>(updater_config_from_build(*running, kind, settings));
  if (!app->manage(updater)) return nullptr;
  updater->attach(app);
  return updater;
}

void start_updater(const shell::AppHandle& app) {
  if (auto updater = app->try_state<Updater>()) updater->start();
}

void apply_settings_to_updater(const shell::AppHandle& app, const store::Settings& settings) {
  if (auto updater = app->try_state<Updater>()) updater->apply_settings(settings);
}

}  // namespace zorvane::desktop
