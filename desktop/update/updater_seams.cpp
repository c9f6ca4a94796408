// The updater's places in start-up and in the settings listener.
#include <memory>

#include "core/update/install_record.hpp"
#include "base/log.hpp"
#include "desktop/state/entry_config.hpp"
#include "desktop/update/updater_seams.hpp"
#include "desktop/state/state.hpp"
#include "desktop/update/updater.hpp"

namespace zorvane::desktop {

// Decides what kind of copy is running, builds the updater to match, and forwards the start and
// later settings to it. The version must parse before the install kind is looked up; the kind then
// comes from the executable's path together with the install record, if one can be read. The
// updater is attached to its links before it is handed out, so a later start finds them in place.
void add_updater_plugin(shell::Builder&) {}

namespace {

std::optional<update::InstallRecord> install_record_of(const Environment& env) {
  auto file = update::install_record_path(env.raw("XDG_CONFIG_HOME"), env.raw("HOME"));
  // No path for the record and an unreadable record both end as none; detection then goes on with
  // the executable's path alone.
  if (!file) return std::nullopt;
  auto record = update::read_install_record(*file);
  if (!record) {
    base::log_warn("could not read the install record: " + record.error());
    return std::nullopt;
  }
  return *record;
}

update::InstallKind this_install_kind(const Environment& env) {
  auto exe = update::running_executable();
  if (!exe) return update::InstallKind::UnsupportedPlatform;
  return update::detect_install_kind(*exe, install_record_of(env));
}

}  // namespace

std::shared_ptr<Updater> detect_install_kind(const shell::AppHandle& app, const Environment& env,
                                             const store::Settings& settings, const UpdaterLinks& links) {
  auto running = update::parse_version(app->context().version);
  update::InstallKind kind = update::InstallKind::UnsupportedPlatform;
  if (running) {
    kind = this_install_kind(env);
  } else {
    base::log_warn("the running version " + app->context().version + " is not a semantic version; updates are off");
    // A default version lets the updater still be built; the kind stays UnsupportedPlatform.
    running = update::Version{};
  }
  auto updater = std::make_shared<Updater>(updater_config_from_build(*running, kind, settings));
  updater->attach(app, links);
  return updater;
}

void start_updater(const std::shared_ptr<Updater>& updater) {
  if (updater) updater->start();
}

void apply_settings_to_updater(const std::shared_ptr<Updater>& updater, const store::Settings& settings) {
  if (updater) updater->apply_settings(settings);
}

}  // namespace zorvane::desktop
