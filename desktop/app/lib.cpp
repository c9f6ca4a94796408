#include "desktop/app/lib.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>


#include "base/expected_macros.hpp"
#include "core/store/classify.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/history/capture.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "desktop/paste/auto_clipboard.hpp"
#include "desktop/hotkeys/extra_hotkeys.hpp"
#include "desktop/common/file_write.hpp"
#include "desktop/panel/hotkey_flow.hpp"
#include "desktop/hotkeys/hotkeys.hpp"
#include "desktop/hotkeys/summon_hotkey.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/store_notices.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "desktop/lifecycle/launch.hpp"
#include "desktop/common/locale.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/common/private_files.hpp"
#include "desktop/capture/clip_capture.hpp"
#include "desktop/panel/panel.hpp"
#include "desktop/panel/panel_page.hpp"
#include "desktop/panel/panel_state.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/lifecycle/quit.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/app/startup_failure.hpp"
#include "desktop/windows/onboarding_window.hpp"
#include "desktop/windows/settings_window.hpp"
#include "desktop/windows/window_requests.hpp"
#include "desktop/shell/autostart.hpp"
#include "desktop/shell/paths.hpp"
#include "desktop/export/export_state.hpp"
#include "desktop/state/state.hpp"
#include "desktop/paste/wake_channel.hpp"
#include "platform/apps.hpp"
#include "platform/linux/secret_credential_store.hpp"
#include "platform/platform_log.hpp"

namespace zorvane::desktop {
namespace {

constexpr std::chrono::seconds kDebugShowDelay{2};
constexpr std::size_t kContextStackBytes = 8'388'608;

// The full path of the open log file, for the fatal start-up dialog.
base::Mutex g_log_path_mutex;
std::optional<std::filesystem::path> g_log_path GUARDED_BY(g_log_path_mutex);

// The platform layer's log sink, set once per process (setup and the settings listener repeat it
// harmlessly).
void platform_setup_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::install_platform_log_hook([](std::string_view line) { base::log_info(line); });
  });
}

// The shell's generated context, built on a thread with an 8 MiB stack so that its construction
// (which will carry the embedded pages) never runs on the main thread's stack. Stops the process
// when the thread cannot be made.
shell::AppContext build_context_on_large_stack() {
  struct Job {
    shell::AppContext context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->context.identifier = std::string(kAppIdentifier);
        j->context.product_name = std::string(kProductName);
        j->context.version = std::string(kAppVersion);
        j->context.windows.push_back(shell::WindowConfig{"panel", "panel.html", "Zorvane", 440, 560, 360, 360});
        j->context.windows.push_back(shell::WindowConfig{"settings", "settings.html", settings_window_title(), 820, 760, 480, 480, true});
        j->context.windows.push_back(onboarding_window_config());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

// Copies the pause switches of the store's cached settings (read from the database when the store
// started) into the pause state. Kept on its own thread, as the program's other builds run it, so
// the thread list reads the same everywhere.
void spawn_settings_load(const shell::AppHandle& app, std::shared_ptr<PauseState> pause,
                         std::shared_ptr<store::Store> core) {
  spawn_or_warn(*app, "zorvane-settings-load", [pause = std::move(pause), core = std::move(core)](std::stop_token) {
    const store::Settings settings = core->settings();
    base::MutexLock g(pause->mutex);
    pause->collapse_on_blur = settings.collapse_on_blur;
    pause->paused = settings.paused;
  });
}

// What the settings and onboarding windows use, read from the services when a window opens (none
// once the application has let them go).
std::function<WindowLinks()> window_links_when_opened(const std::weak_ptr<ipc::Services>& services) {
  return [services] {
    auto held = services.lock();
    return held ? ipc::window_links(*held) : WindowLinks{};
  };
}

void handle_store_event(const std::weak_ptr<shell::App>& weak_app, const std::weak_ptr<ipc::Services>& weak_services,
                        const std::weak_ptr<Panel>& weak_panel, const WakeChannel::Sender& wake,
                        platform::SharedCaptureFilter& filter, std::atomic<bool>& damage_told,
                        const store::StoreEvent& event) {
  auto app = weak_app.lock();
  std::visit(base::Overloaded{
                 [&](const store::SettingsChanged& changed) {
                   if (!app) return;
                   const auto& s = changed.settings;
                   platform_setup_once();
                   filter.replace(capture_filter_from_settings(s));
                   // The services are the application's: they exist while it does.
                   auto services = weak_services.lock();
                   if (auto state = services ? services->state.get() : nullptr) {
                     base::MutexLock g(state->pause_state()->mutex);
                     state->pause_state()->collapse_on_blur = s.collapse_on_blur;
                     state->pause_state()->paused = s.paused;
                   }
                   if (services) apply_settings_to_updater(services->updater.get(), s);
                   apply_paused_to_tray(app, services ? services->tray.get() : nullptr, s.paused);
                   // collapse on blur decides whether outside clicks are watched
                   if (auto panel = weak_panel.lock()) post_hook_resync(app, *panel);
                   if (services) emit_settings_changed(app, *services, s);
                 },
                 [&](const store::ItemsChanged& items) {
                   if (!app) return;
                   if (!items.inserted_id && !items.touched_id) {
                     (void)wake.send();  // remote items: the automatic clipboard writer may have work (none once it has ended)
                   } else if (items.inserted_id) {
                     // A pulse the worker refuses is simply not shown.
                     auto services = weak_services.lock();
                     (void)post_tray_motion(services ? services->tray.get().get() : nullptr, LocalInsert{});
                   }
                   post_to_main_thread(*app, [weak_app, items] {
                     if (auto a = weak_app.lock()) emit_items_changed(a, items);
                   });
                 },
                 // The store has logged it and goes on with what it can read and write.
                 [&](const store::DatabaseDamaged& damage) {
                   if (!app) return;
                   auto services = weak_services.lock();
                   tell_database_damaged(app, services ? services->state.get().get() : nullptr, damage_told, damage.file);
                 },
                 // The tray's pulse needs no window; a pulse the worker refuses is simply not shown.
                 [&](const store::RemoteItemsChanged&) {
                   auto services = weak_services.lock();
                   (void)post_tray_motion(services ? services->tray.get().get() : nullptr, RemoteChange{});
                 },
             },
             event);
}

// A program started at log-in has no terminal: the error is also shown in a dialog (when there is
// a display), in the UI language, which the user dismisses before the process ends. The log keeps
// what the dialog said.
tl::expected<void, SetupFailure> report_setup_failure(const shell::AppHandle& app, const Environment& env,
                                                      tl::expected<void, SetupFailure> r) {
  if (!r) {
    const std::string line = setup_failure_line(r.error());
    base::log_error("start-up failed: " + line);
    std::fprintf(stderr, "zorvane: start-up failed: %s\n", line.c_str());
    std::fflush(stderr);
    std::optional<std::filesystem::path> log_path;
    {
      base::MutexLock g(g_log_path_mutex);
      log_path = g_log_path;
    }
    const StartupErrorDialog dialog = startup_error_dialog(ui_locale_is_english(env), r.error(), log_path);
    base::log_info("showing the start-up error: " + dialog.headline + "\n" + dialog.text);
    app->show_fatal_error(dialog.headline, dialog.text);
  }
  return r;
}

}  // namespace

platform::CaptureFilter capture_filter_from_settings(const store::Settings& settings) {
  platform::CaptureFilter f;
  for (const auto& entry : settings.blacklist) {
    auto name = store::normalize_app_name(entry);
    if (!name.empty()) f.blacklist.push_back(std::move(name));
  }
  f.builtin_excluded = store::default_blacklist_strings(store::build_platform_index());
  f.paused = settings.paused;
  f.record_images = settings.record_images;
  f.record_files = settings.record_files;
  return f;
}

namespace {

// A folder of the pages' storage, made private to the user; empty when it cannot be made.
std::filesystem::path private_folder(const std::filesystem::path& path) {
  auto made = store::create_dir_checked(path);
  if (!made) {
    base::log_warn("could not prepare " + path.string() + ": " + made.error().message());
    return {};
  }
  std::error_code ec;
  std::filesystem::permissions(*made, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) base::log_warn("could not make " + made->string() + " private: " + ec.message());
  return *made;
}

shell::PageStorage page_storage(const Environment& env, std::string_view identifier, const std::filesystem::path& data) {
  // The installation's own folders (the identifier of a data-directory override is its own too),
  // so that two installations never share what their pages keep.
  auto cache = shell::app_cache_dir(env, identifier);
  if (!cache) base::log_warn("no cache folder for the pages (" + cache.error() + "); they cache in the data folder");
  return shell::PageStorage{private_folder(data / "web"),
                            private_folder(cache ? *cache / "web" : data / "web-cache")};
}

}  // namespace

int run(EntryOptions options) {
  // 1. Files private to the user; the store's platform and the platform layer's log sink.
  make_created_files_private();
  platform_setup_once();
  if (!options.env) options.env = std::make_shared<ProcessEnvironment>();
  const Environment& env = *options.env;

  // 2. The shell's context.
  shell::AppContext context = build_context_on_large_stack();

  // 3. A data-directory override is a separate installation with its own identifier. Failures are
  // silent here (the log is not open yet); setup meets the same directory and reports them.
  if (auto dir = data_dir_override(env)) {
    if (auto abs = make_absolute(*dir)) {
      if (auto created = store::create_dir_checked(*abs)) context.identifier = overridden_app_identifier(*created);
    }
  }

  // 4. The shell builder with its plug-ins and the entry's objects.
  shell::Builder builder(options.make_backend ? options.make_backend() : nullptr, options.clock);
  builder.args(options.args);
  // The panel's objects, made before the application and handed to the steps that use them.
  auto panel = std::make_shared<Panel>(std::make_shared<PanelState>(), std::make_shared<PanelStatus>(),
                                       std::make_shared<PanelPageList>());
  // The pages' commands reach what they use through these handles, filled here and by setup.
  auto services = std::make_shared<ipc::Services>();
  builder.single_instance([panel, weak = std::weak_ptr<ipc::Services>(services)](
                              const shell::AppHandle& app, const std::vector<std::string>& args,
                              const std::string& cwd) { on_second_instance(app, *panel, weak, args, cwd); });
  // The pages' images come from the history once setup has made it.
  register_media_scheme(builder, [weak = std::weak_ptr<ipc::Services>(services)]() -> std::shared_ptr<store::Store> {
    auto s = weak.lock();
    auto state = s ? s->state.get() : nullptr;
    return state ? state->core() : nullptr;
  });
  ipc::provide(builder, services->autostart,
               std::make_shared<shell::Autostart>(env, context.identifier, context.product_name,
                                                  std::vector<std::string>{std::string(kAutostartArg)}));
  add_notification_plugin(builder);
  add_updater_plugin(builder);
  // The commands reach the panel through it, as does the quit path.
  ipc::provide(builder, services->panel, panel);
  ipc::provide(builder, services->export_state, std::make_shared<ExportState>());
  ipc::provide(builder, services->app_catalog,
               options.app_catalog ? options.app_catalog
                                   : std::make_shared<platform::AppCatalog>(platform::AppSources::from_environment()));
  auto opened_store = std::make_shared<StoreClosing>();
  ipc::provide(builder, services->entry_config,
               std::make_shared<EntryConfig>(EntryConfig{options.env, options.open_clipboard, options.open_hotkeys,
                                                         options.open_windows, options.watcher_options,
                                                         options.open_paste, options.open_credentials, opened_store}));

  // 5. Every page learns the UI language before its own scripts run.
  builder.append_init_script(locale_init_script(ui_locale_is_english(env)));
  // The panel's window fades itself (show_panel_window, begin_panel_fade): its page draws no fade
  // of the whole panel, which repainted every pixel of it at every step.
  builder.append_init_script("\n;window.__ZORVANE_WINDOW_FADES__=true;\n");

  // 6. The setup step and the pages' command handler.
  builder.setup([weak = std::weak_ptr<ipc::Services>(services), panel,
                 env = options.env](const shell::AppHandle& app) -> tl::expected<void, std::string> {
    // The application holds the services from its build on.
    auto held = weak.lock();
    auto r = held ? setup_app(app, held, *panel)
                  : tl::expected<void, SetupFailure>(tl::unexpect, std::string("the commands' handles are missing"));
    ZV_TRY(report_setup_failure(app, *env, std::move(r)), error.text);
    return {};
  });
  // The run events read the services the application holds (none once it has let them go).
  std::weak_ptr<const ipc::Services> run_services = services;
  install_command_handler(builder, std::move(services));

  // 7. Build.
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fputs("error while building Zorvane desktop application\n", stderr);
    return 1;
  }
  if (options.on_built) options.on_built(*app, run_services.lock());

  // 8. Run; every run event goes to on_run_event.
  shell::AppHandle running = std::move(*app);
  const int code =
      running->run([panel, run_services](const shell::AppHandle& a, shell::RunEvent& event) {
        on_run_event(a, run_services.lock(), *panel, event);
      });
  running.reset();
  // The panel holds the application's state, and with it the history, which must close now.
  panel.reset();
  // A background step of the history (its clean-up or integrity check) may hold it a little
  // longer; it closes, checkpointing its log, once that step ends. Wait for it, within bounds, so
  // that it is closed before the process ends (or the program is started again in this process).
  {
    base::MutexLock lock(opened_store->mutex);
    opened_store->cv.wait_for(lock, std::chrono::seconds(2), [&]() REQUIRES(opened_store->mutex) { return !opened_store->open; });
  }
  return code;
}

namespace {

// The log file under the log folder; the folder is returned for the private-file pass.
tl::expected<std::filesystem::path, std::string> open_log(const Environment& env, const std::string& identifier) {
  ZV_ASSIGN_OR_RETURN(auto logs, log_dir(env, identifier));
  if (auto log_path = base::open_log_file(logs)) {
    // The full path, also when ZORVANE_LOG_DIR is relative.
    std::error_code ec;
    auto full = std::filesystem::absolute(*log_path, ec);
    if (ec) full = *log_path;
    {
      base::MutexLock g(g_log_path_mutex);
      g_log_path = full;
    }
    base::log_info("Zorvane starting (pid=" + std::to_string(::getpid()) + ", log=" + full.string() + ")");
  }
  return logs;
}

// The data directory, created and resolved; "the data directory" is this path from here on.
tl::expected<std::filesystem::path, std::string> open_data_dir(const shell::AppHandle& app, const Environment& env,
                                                               const std::string& identifier,
                                                               const std::filesystem::path& logs) {
  ZV_ASSIGN_OR_RETURN(auto wanted, data_dir(env, identifier));
  ZV_ASSIGN_OR_RETURN(auto created, store::create_dir_checked(wanted),
      "could not prepare data directory " + wanted.string() + ": " + error.message());
  const std::filesystem::path data = created;
  tighten_private_files(data, logs);
  app->set_page_storage(page_storage(env, identifier, data));
  return data;
}

// The history, marked open in the entry's configuration until it has closed. A failure names the
// file, which the user may have to move aside; a newer program's history is not unusable, only
// too new, and keeps the plain form.
tl::expected<std::shared_ptr<store::Store>, SetupFailure> open_history(EntryConfig& config,
                                                                      const std::filesystem::path& data,
                                                                      const LocalDeviceRecord& device) {
  auto core = store::start_store(data, store::LocalDevice{device.id, device.name, device.platform},
                                 [](const std::filesystem::path& p) { return store::dir_probe(p); });
  // "Core" is the history's name in the texts of every build of the program, kept for its logs.
  if (!core) {
    std::string text = "Core::open failed: " + core.error().message();
    if (core.error().kind == store::StoreErrorKind::UnsupportedSchema) return tl::unexpected(SetupFailure(std::move(text)));
    const std::filesystem::path file = data / std::string(store::kDatabaseFileName);
    return tl::unexpected(SetupFailure(std::move(text), file, history_cause_of(file)));
  }
  std::shared_ptr<store::Store> store = *core;
  store->set_platform(store::build_platform_index());
  {
    base::MutexLock g(config.opened_store->mutex);
    config.opened_store->open = true;
  }
  store->set_on_closed([closing = config.opened_store] {
    {
      base::MutexLock g(closing->mutex);
      closing->open = false;
    }
    closing->cv.notify_all();
  });
  base::log_info("Core opened at " + store->data_dir());
  return store;
}

// The credential store under its service name, kept in the application's parts, where the quit
// path finds it to abandon the calls still waiting on the keyring.
CredentialStore open_credential_store(AppParts& parts, const EntryConfig& config, const std::filesystem::path& data,
                                      bool data_dir_overridden) {
  const std::string service =
      keychain_service_name(data_dir_overridden ? std::optional<std::filesystem::path>(data) : std::nullopt);
  if (service != kKeychainService) base::log_info("keychain service " + service + " (data directory override)");
  const CredentialStore credentials{service, config.open_credentials
                                                 ? config.open_credentials(service)
                                                 : std::make_shared<platform::SecretCredentialStore>(service)};
  parts.keyring.set(std::make_shared<CredentialStore>(credentials));
  return credentials;
}

// LAN sync, its events forwarded to the application.
std::shared_ptr<PeerRuntime> load_lan_sync(const shell::AppHandle& app, const std::shared_ptr<ipc::Services>& services,
                                          const std::shared_ptr<store::Store>& store,
                                          const CredentialStore& credentials, const std::filesystem::path& data,
                                          std::shared_ptr<AutoDownloadMarker> marker,
                                          const std::shared_ptr<TrayState>& tray) {
  auto peer = load_peer_data_files(store, credentials, data, std::move(marker), tray);
  peer->set_app_handle(app, services->device_names.get(), window_links_when_opened(services), tray);
  ipc::provide(*app, services->peer, peer);
  return peer;
}

// The window, hotkey and paste services the entry opens, for the shell's state to be born with
// (each may be missing: the program runs without it).
AppServices open_app_services(const EntryConfig& config) {
  AppServices services;
  services.env = config.env;
  if (config.open_windows) {
    auto opened = config.open_windows();
    if (opened) {
      services.windows = std::move(*opened);
    } else {
      base::log_warn("paste targets unavailable: " + opened.error().message());
    }
  }
  services.hotkeys = config.open_hotkeys ? config.open_hotkeys() : nullptr;
  if (config.open_paste) {
    if (auto paste = config.open_paste()) {
      services.paste = std::move(*paste);
    } else {
      base::log_warn("paste unavailable: " + paste.error().message());
    }
  }
  return services;
}

// The shell's state, whose pending deletes go through the LAN runtime, with the services the
// entry opens; beside it the summon hotkey at `spec` (not registered yet) on their hotkey
// service, the settings page requests and the onboarding phase.
tl::expected<std::shared_ptr<AppState>, std::string> create_app_state(const shell::AppHandle& app,
                                                                     ipc::Services& services, Panel& panel,
                                                                     const EntryConfig& config,
                                                                     const std::shared_ptr<store::Store>& store,
                                                                     const std::string& spec,
                                                                     const std::shared_ptr<PeerRuntime>& peer) {
  AppServices opened = open_app_services(config);
  auto summon = std::make_shared<SummonHotkey>(opened.hotkeys, spec);
  ZV_ASSIGN_OR_RETURN(auto state, AppState::create(
      store,
      [peer](const std::string& item_id) { return peer->propagate_deletes(item_id, peer->delete_scope_this_device()); },
      app->shared_clock(), std::move(opened)));
  // Before the state: a command that finds the state finds these.
  ipc::provide(*app, services.summon_hotkey, std::move(summon));
  ipc::provide(*app, services.settings_pages, std::make_shared<SettingsPageRequests>());
  ipc::provide(*app, services.onboarding_phase, std::make_shared<OnboardingPhase>());
  ipc::provide(*app, services.state, state);
  panel.set_app_state(state);
  return state;
}

// Cloud sync; the data key is restored by the launch task (start_sync_at_launch), off the main thread.
std::shared_ptr<SyncRuntime> load_cloud_sync(const shell::AppHandle& app, ipc::Services& services,
                                            const std::shared_ptr<store::Store>& store,
                                            const CredentialStore& credentials, const std::filesystem::path& data,
                                            std::shared_ptr<AutoDownloadMarker> marker) {
  auto sync = sync_setup_step(store, credentials, data, std::move(marker));
  ipc::provide(*app, services.sync, sync);
  stop_engine_on_close_task(sync, app);
  subscribe_core_events(sync, app);
  return sync;
}

// The automatic clipboard worker on the thread "zorvane-auto-clipboard", woken through `wake`.
tl::expected<void, std::string> start_auto_clipboard(const shell::AppHandle& app,
                                                     const std::shared_ptr<store::Store>& store,
                                                     const std::shared_ptr<PeerRuntime>& peer,
                                                     const std::shared_ptr<AppState>& app_state,
                                                     const AutoClipboardSwitch& auto_clipboard,
                                                     const std::shared_ptr<LastCapture>& last_capture,
                                                     const std::shared_ptr<WakeChannel>& wake) {
  auto worker = std::make_shared<AutoClipboardWorker>();
  worker->store = auto_clipboard_store(store);
  worker->lan_join_time = [peer] { return peer->refresh_join_time(); };
  worker->write_gate = app_state->paste_lock();
  worker->enabled = auto_clipboard.on;
  worker->last_local = last_capture;
  worker->flush = [weak = std::weak_ptr<AppState>(app_state)] {
    if (auto s = weak.lock()) s->sync_clipboard_watcher();
  };
  worker->now_ms = [] { return base::now_ms(); };
  worker->clipboard = app_state->paste_services().clipboard;
  mark_present_items_handled(*worker);
  auto started = app->spawn_thread(
      "zorvane-auto-clipboard", [clock = app->shared_clock(), wake, worker](std::stop_token stop) {
        std::stop_callback on_stop(stop, [&wake] { wake->close(); });
        run_auto_clipboard_thread(*worker, *wake, *clock);
      });
  if (!started) return tl::unexpected(started.error());
  return {};
}

// The store's listener (the only holder of the wake sender of the automatic clipboard).
void add_store_listeners(const shell::AppHandle& app, const std::shared_ptr<ipc::Services>& services, Panel& panel,
                         store::Store& store, AppState& app_state, std::shared_ptr<WakeChannel::Sender> wake_sender,
                         const std::shared_ptr<platform::SharedCaptureFilter>& filter) {
  auto damage_told = std::make_shared<std::atomic<bool>>(false);
  app_state.push_store_listener(store.add_settings_listener(
      // The panel held weakly: the store keeps its listeners, and the panel the application's state.
      [weak = std::weak_ptr<shell::App>(app), weak_services = std::weak_ptr<ipc::Services>(services),
       weak_panel = std::weak_ptr<Panel>(panel.shared_from_this()), wake_sender, filter,
       damage_told](store::StoreEvent event) {
        handle_store_event(weak, weak_services, weak_panel, *wake_sender, *filter, *damage_told, event);
      }));
  wake_sender.reset();
  // The store's check starts with the store and may have found damage before this listener was added.
  if (auto damage = store.database_damage()) tell_database_damaged(app, &app_state, *damage_told, damage->file);
}

// The capture road: the media worker, then the clipboard watcher that feeds it.
tl::expected<void, std::string> start_capture(const shell::AppHandle& app, const EntryConfig& config,
                                              const std::shared_ptr<AppState>& app_state,
                                              const std::shared_ptr<store::Store>& store,
                                              const std::shared_ptr<platform::SharedCaptureFilter>& filter,
                                              const std::shared_ptr<LastCapture>& last_capture,
                                              const std::shared_ptr<platform::AppCatalog>& apps) {
  // A copy the damaged history cannot take is told once; every later one fails the same way. A
  // full disk is told once each time it fills: a copy saved again clears it. The application and
  // its state are held weakly: the capture threads may outlive them.
  auto copies_told = std::make_shared<std::atomic<bool>>(false);
  auto full_told = std::make_shared<std::atomic<bool>>(false);
  const std::filesystem::path db_path = store->db_path();
  auto on_ingested = [weak_app = std::weak_ptr<shell::App>(app), weak_state = std::weak_ptr<AppState>(app_state),
                      copies_told, full_told, file = base::utf8_lossy(db_path.string()),
                      folder = base::utf8_lossy(db_path.parent_path().string())](
                         const store::StoreResult<store::IngestOutcome>& outcome) {
    if (outcome) {
      if (outcome->status != store::IngestStatus::Ignored) full_told->store(false);
      return;
    }
    const bool damaged = store::is_damage_error(outcome.error());
    if (!damaged && !store::is_disk_full_error(outcome.error())) return;
    auto held = weak_app.lock();
    if (!held) return;
    auto state = weak_state.lock();
    if (damaged) {
      tell_copies_not_saved(held, state.get(), *copies_told, file);
    } else {
      tell_disk_full(held, state.get(), *full_told, folder);
    }
  };
  ZV_ASSIGN_OR_RETURN(auto media, spawn_media_capture_worker(store, filter, last_capture, std::move(on_ingested)));
  auto& [capture_handle, worker] = media;
  if (!config.open_clipboard) return tl::unexpected(std::string("ClipboardWatcher::start failed: no clipboard"));
  ZV_ASSIGN_OR_RETURN(auto clipboard, config.open_clipboard(), "ClipboardWatcher::start failed: " + error.message());
  // A watcher that loses the clipboard has stopped capturing for good; until the tray can say so,
  // the log does.
  platform::WatcherOptions watcher_options = config.watcher_options;
  if (!watcher_options.app_name) {
    watcher_options.app_name = [apps](std::string_view source_app) { return apps->app_display_name(source_app); };
  }
  watcher_options.on_lost = [then = std::move(watcher_options.on_lost)](const platform::PlatformError& e) {
    base::log_error("clipboard watcher stopped: " + e.message());
    if (then) then(e);
  };
  ZV_ASSIGN_OR_RETURN(auto watcher, platform::ClipboardWatcher::start(
      clipboard, filter,
      [handle = capture_handle](platform::ClipboardCapture capture) { handle_clip_capture(handle, std::move(capture)); },
      std::move(watcher_options)), "ClipboardWatcher::start failed: " + error.message());
  app_state->set_clipboard_watcher(std::move(watcher));
  app_state->set_media_capture_worker(std::move(worker));
  base::log_info("ClipboardWatcher started");
  return {};
}

// What the tray reaches above itself: the application's state and the panel, the updater's ready
// version, the settings window, the quit path and LAN sync's health. The updater and the LAN
// runtime are held weakly: the application owns them beside the tray's state.
TrayLinks tray_links(const std::shared_ptr<ipc::Services>& services, Panel& panel,
                     const std::shared_ptr<AppState>& state, const std::shared_ptr<Updater>& updater,
                     const std::shared_ptr<PeerRuntime>& peer) {
  TrayLinks links;
  links.state = state;
  links.panel = panel.shared_from_this();
  links.ready_version = [weak = std::weak_ptr<Updater>(updater)]() -> std::optional<std::string> {
    auto u = weak.lock();
    return u ? u->ready_version() : std::nullopt;
  };
  links.open_settings = [links_of = window_links_when_opened(services)](const shell::AppHandle& app) {
    open_settings_window(app, links_of(), std::nullopt);
  };
  // The parts held weakly: the tray's state, which keeps these links, is one of them.
  links.restart_to_update = [weak = std::weak_ptr<const AppParts>(services)](const shell::AppHandle& app) {
    if (auto parts = weak.lock()) restart_to_update_from_tray(app, std::move(parts));
  };
  links.quit = [weak = std::weak_ptr<const AppParts>(services)](const shell::AppHandle& app) {
    if (auto parts = weak.lock()) start_quit_task(app, std::move(parts), true);
  };
  links.peer_health = [weak = std::weak_ptr<PeerRuntime>(peer)] {
    auto p = weak.lock();
    return peer_health_at_start(p.get());
  };
  return links;
}

// What the launch shows: nothing for a quiet launch (the tray only), else the panel or onboarding.
void show_launch(const shell::AppHandle& app, const std::shared_ptr<ipc::Services>& services, Panel& panel,
                 const Environment& env) {
  if (launch_mode_from_args(app->args()) == LaunchMode::Quiet) {
    base::log_info("quiet launch; staying in the tray");
  } else {
    request_launch_show(app, panel, window_links_when_opened(services), "launch", true);
  }
  schedule_debug_show(app, panel, env);
}

}  // namespace

// The steps run in this order: each may use what the ones before it opened, and an error stops
// the start-up with the steps before it done.
tl::expected<void, SetupFailure> setup_app(const shell::AppHandle& app, const std::shared_ptr<ipc::Services>& services,
                                           Panel& panel) {
  auto config = services->entry_config.get();
  if (!config || !config->env) return tl::unexpected(SetupFailure("the entry's configuration is missing"));
  const Environment& env = *config->env;
  const std::string& identifier = app->context().identifier;

  // Before any window can call one.
  ipc::install_command_runtime(app, *services);

  ZV_ASSIGN_OR_RETURN(auto logs, open_log(env, identifier));
  ZV_ASSIGN_OR_RETURN(auto opened_dir, open_data_dir(app, env, identifier, logs));
  const std::filesystem::path data = opened_dir;

  services->device_names.set(init_device_names(data));
  if (auto exports = services->export_state.get()) exports->stage_cleanup = start_stage_cleanup(exports->stages, data);
  const auto device = ensure_device_id(data);

  ZV_ASSIGN_OR_RETURN(auto history, open_history(*config, data, device));
  std::shared_ptr<store::Store> store = history;

  // start_store has just read the settings from the database into its cache (failing the start
  // when they cannot be read), so the cache is the one source from here on.
  const store::Settings settings = store->settings();
  const std::string spec = normalize_hotkey(settings.hotkey);

  const auto override_dir = data_dir_override(env);
  const CredentialStore credentials = open_credential_store(*services, *config, data, override_dir.has_value());
  // The LAN default and the settings hook write the one marker of the data directory.
  const auto auto_download = std::make_shared<AutoDownloadMarker>(data);
  // The tray's state, before LAN sync and the updater: LAN sync posts to its motion worker, the
  // updater refreshes its menu.
  auto tray = std::make_shared<TrayState>();
  auto peer = load_lan_sync(app, services, store, credentials, data, auto_download, tray);
  ZV_ASSIGN_OR_RETURN(auto state, create_app_state(app, *services, panel, *config, store, spec, peer));
  std::shared_ptr<AppState> app_state = state;

  ipc::provide(*app, services->tray, tray);
  // The settings as the history has them now (the updater follows their channel).
  auto updater =
      detect_install_kind(app, env, store->settings(), UpdaterLinks{services->runtime.get(), app_state, tray});
  services->updater.set(updater);
  spawn_settings_load(app, app_state->pause_state(), store);
  start_geometry_store_worker(app, panel);
  auto sync = load_cloud_sync(app, *services, store, credentials, data, auto_download);

  auto auto_clipboard = std::make_shared<AutoClipboardSwitch>(read_auto_clipboard_off_marker(data));
  app_state->unknown_source()->read(data);
  auto last_capture = std::make_shared<LastCapture>();
  {
    base::MutexLock g(last_capture->mutex);
    last_capture->at_ms = base::now_ms();
  }
  auto wake = std::make_shared<WakeChannel>();
  auto wake_sender = std::make_shared<WakeChannel::Sender>(wake);
  ZV_TRY(start_auto_clipboard(app, store, peer, app_state, *auto_clipboard, last_capture, wake));
  ipc::provide(*app, services->auto_clipboard, auto_clipboard);
  auto extra_hotkeys = load_extra_hotkeys(data);
  ipc::provide(*app, services->extra_hotkeys, extra_hotkeys);
  platform_setup_once();

  auto filter = std::make_shared<platform::SharedCaptureFilter>(capture_filter_from_settings(settings));
  add_store_listeners(app, services, panel, *store, *app_state, std::move(wake_sender), filter);

  install_panel_window_handler(app, panel);
  ZV_TRY(init_panel(app, panel));
  ZV_TRY(start_capture(app, *config, app_state, store, filter, last_capture, ipc::app_catalog(*services)));

  // The pages that read the hotkey's state before its registration (the onboarding's setup step,
  // the settings' banner) read it again on `settings_changed`.
  const auto summon = services->summon_hotkey.get();
  register_initial_summon_hotkey(app, panel, summon, spec, override_dir.has_value(),
                                 [weak_app = std::weak_ptr<shell::App>(app), weak_services = std::weak_ptr<ipc::Services>(services),
                                  weak_store = std::weak_ptr<store::Store>(store)] {
                                   auto a = weak_app.lock();
                                   auto s = weak_services.lock();
                                   auto st = weak_store.lock();
                                   if (a && s && st) emit_settings_changed(a, *s, st->settings());
                                 });
  register_extra_hotkeys(app, *extra_hotkeys, HotkeyLinks{app_state, panel.shared_from_this(), summon});
  ZV_TRY(build_tray(app, tray, settings.paused, tray_links(services, panel, app_state, updater, peer)));

  start_sync_at_launch(sync, app, *services);
  start_peer_at_launch(peer);
  start_updater(updater);
  refresh_autostart(*services, settings.launch_at_login);

  show_launch(app, services, panel, env);
  return {};
}

void on_run_event(const shell::AppHandle& app, const std::shared_ptr<const ipc::Services>& services, Panel& panel,
                  shell::RunEvent& event) {
  auto state = services ? services->state.get() : nullptr;
  switch (event.kind()) {
    case shell::RunEventKind::ExitRequested:
      if (state && !state->exit_allowed.load()) {
        event.prevent_exit();
        start_quit_task(app, services, false);
      }
      return;
    case shell::RunEventKind::Exit:
      // Nothing of the exit waits on the keyring: its calls still waiting end now.
      if (services) abandon_keyring_calls(*services);
      // Commands still waiting answer nothing; a blocking job already running is waited for.
      if (auto rt = services ? services->runtime.get() : nullptr) rt->shutdown();
      if (state) {
        state->closing.store(true);
        state->shut_down_workers();
      }
      panel_teardown(app, panel);
      return;
  }
}

void on_second_instance(const shell::AppHandle& app, Panel& panel, const std::weak_ptr<ipc::Services>& services,
                        const std::vector<std::string>& args, const std::string&) {
  switch (launch_mode_from_args(args)) {
    case LaunchMode::Quiet: base::log_info("second instance detected (autostart); staying quiet"); return;
    case LaunchMode::Toggle: start_hotkey_flow(app, panel, "hotkey", std::nullopt); return;
    case LaunchMode::Show:
      request_launch_show(app, panel, window_links_when_opened(services), "single_instance", false);
      return;
  }
}

void schedule_debug_show(const shell::AppHandle& app, Panel& panel, const Environment& env) {
  if (!debug_show_requested(env)) return;
  base::log_info("ZORVANE_DEBUG_SHOW=1 detected; scheduling debug hotkey flow in 2s");
  spawn_or_warn(*app, "zorvane-debug-show", [app, panel = panel.shared_from_this()](std::stop_token stop) {
    if (!sleep_unless_stopped(app->clock(), stop, kDebugShowDelay)) return;
    base::log_info("ZORVANE_DEBUG_SHOW firing hotkey flow now");
    start_hotkey_flow(app, *panel, "debug_env", std::nullopt);
  });
}

void refresh_autostart(const ipc::Services& services, bool launch_at_login) {
  if (!launch_at_login) return;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    base::log_warn("could not read the program's path for the login item: " + ec.message());
    return;
  }
  auto autostart = services.autostart.get();
  if (!autostart) return;
  if (auto r = autostart->enable(exe)) {
    base::log_info("autostart path refreshed: " + exe.string());
  } else {
    base::log_warn("registering the login item failed: " + r.error());
  }
}

}  // namespace zorvane::desktop
