/*
 * Connects the desktop shell to the cloud sync runtime, and in small part to the LAN state, at
 * start-up, while it runs and at exit. The launch and exit steps are given the SyncRuntime or look
 * it up in the app's managed state, and return early when a part they need is absent. Longer work
 * runs as coroutines on the sync runtime's executor and is not waited for here; at exit a watcher
 * thread gives the engine's stop a bounded wait. Events that cannot be sent to the pages are
 * logged and go no further.
 */
#include "desktop/seams.hpp"

#include <chrono>
#include <future>
#include <stop_token>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/account/flows/pairing.hpp"
#include "core/cloud/credentials.hpp"
#include "core/util/log.hpp"
#include "desktop/account_flows.hpp"
#include "desktop/file_write.hpp"
#include "desktop/onboarding_window.hpp"

#include "desktop/ipc/events.hpp"
#include "desktop/ipc/paste_records.hpp"
#include "desktop/ipc/settings_dto.hpp"

namespace zorvane::desktop {
namespace {

// How long the exit waits for the engine to stop; the run-time is shut down after it anyway.
constexpr auto kEngineCloseWait = std::chrono::seconds(5);

}  // namespace


tl::expected<void, std::string> PeerRuntime::propagate_deletes(const std::string& item_id, bool) {
  auto r = core->remove_item_and_notify(item_id);
  if (!r) return tl::unexpected(r.error().message());
  return {};
}
void PeerRuntime::set_app_handle(const shell::AppHandle&) {}
std::optional<std::int64_t> PeerRuntime::refresh_join_time() { return std::nullopt; }
void PeerRuntime::shutdown() {}

DeleteScopeFlag::DeleteScopeFlag(std::filesystem::path data_dir) : marker_(data_dir / "delete-scope-this-device") {
  std::error_code ec;
  // A missing marker gives false with ec clear, so the warning is kept for a path that could not
  // be examined. In that case the value starts as false too, and deletions are not limited to this
  // device.
  on_.store(std::filesystem::exists(marker_, ec));
  if (ec) util::log_warn("could not check " + marker_.string() + ": " + ec.message());
}

// The lock makes the comparison, the file change and the store one step, so two callers cannot
// leave marker and value apart; this_device() reads the atomic without it. Asking for the value
// already held returns false and touches no file.
tl::expected<bool, std::string> DeleteScopeFlag::set_flag_file(bool on) {
  std::lock_guard g(mutex_);
  if (on_.load() == on) return false;
  if (!marker_.empty()) {
    if (auto r = set_marker_file(marker_, on); !r) return tl::unexpected(r.error());
  }
  // Stored after the marker: the other way round, an I/O error would leave a value that the next
  // load does not find, and a retry would return early as unchanged.
  on_.store(on);
  return true;
}

std::shared_ptr<PeerRuntime> load_peer_data_files(std::shared_ptr<store::Store> core, const CredentialStore&,
                                                 const std::filesystem::path& data_dir) {
  auto runtime = std::make_shared<PeerRuntime>();
  // Replaces the default flag, which has no marker path, so that the choice outlasts the process.
  runtime->delete_scope = std::make_shared<DeleteScopeFlag>(data_dir);
  runtime->core = std::move(core);
  return runtime;
}


std::shared_ptr<SyncRuntime> sync_setup_step(std::shared_ptr<store::Store> core, const CredentialStore& credentials,
                                            const std::filesystem::path& data_dir) {
  return make_sync_runtime(std::move(core), credentials.store, data_dir);
}

// There are three outcomes: true is logged as a restored key, false returns silently, and an error
// is a warning only, so start-up goes on. An error of kind SecretStore is also recorded on the
// runtime as a keychain issue.
void restore_data_key_logged(SyncRuntime& runtime) {
  if (!runtime.account) return;
  auto restored = cloud::restore_data_key(*runtime.core, runtime.account->keychain());
  if (restored) {
    if (*restored) util::log_info("sync: data key restored from keychain");
    return;
  }
  util::log_warn("sync: could not restore data key: " + restored.error().message());
  if (restored.error().kind == AccountError::Kind::SecretStore) set_keychain_issue(runtime, restored.error().message());
}
void stop_engine_on_close_task(const shell::AppHandle& app) {
  auto sync = app->try_state<SyncRuntime>();
  if (!sync || !sync->runtime || !sync->engine) return;
  // The application asks its own threads to stop once its event loop has ended, and joins them
  // before it lets go of its state: this one then has the engine stopped, bounded in time.
  util::CancelToken closed;
  // The promise is shared with the completion handler, which may run after this function has
  // returned. The handler ignores the exception it is given, so a stop that threw also ends the
  // wait below.
  auto stopped = std::make_shared<std::promise<void>>();
  auto finished = stopped->get_future().share();
  // The coroutine gets the application as a weak pointer, so waiting for the close does not by
  // itself keep the application alive.
  boost::asio::co_spawn(sync->runtime->executor(),
                        stop_engine_when_closed(sync, std::weak_ptr<shell::App>(app), closed),
                        [stopped](const std::exception_ptr&) { stopped->set_value(); });
  auto started = app->spawn_thread("zorvane-sync-close", [closed, finished](std::stop_token stop) {
    // Turns the thread's stop request into a cancel of the token, which releases both the wait
    // below and the coroutine. If the stop was requested before this line, the callback runs in
    // its constructor and the wait returns at once.
    std::stop_callback on_stop(stop, [&closed] { closed.cancel(); });
    closed.wait();
    // Since the application joins this thread, the wait here is what holds the exit until the
    // engine is done, for at most kEngineCloseWait.
    if (finished.wait_for(kEngineCloseWait) != std::future_status::ready) {
      util::log_warn("sync: the engine did not stop before exit");
    }
  });
  if (!started) {
    util::log_warn("sync: cannot watch for the exit: " + started.error());
    closed.cancel();  // the task ends at once without the application's end to wait for
  }
}

// A pairing id travels from a pairing run's listener to the core's notify_text, from there to the
// listener added here, and through the channel to the forwarding task on the runtime's executor.
void subscribe_core_events(SyncRuntime& runtime, const shell::AppHandle& app) {
  if (!runtime.runtime || !runtime.account) return;
  auto notices = std::make_shared<PairingNotices>(runtime.runtime->executor());
  // The channel closes with its sending side: once the listener is removed and its last call done.
  struct Sender {
    explicit Sender(std::shared_ptr<PairingNotices> c) : channel(std::move(c)) {}
    std::shared_ptr<PairingNotices> channel;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { channel->close(); }
  };
  auto sender = std::make_shared<Sender>(notices);
  const auto id = runtime.account->add_listener(
      [sender](const std::string& pairing_id) { (void)sender->channel->send(pairing_id); });
  // Leaves the listener's closure as the owner of the sender; a reference kept elsewhere would
  // hold the channel open after the listener is removed.
  sender.reset();
  {
    std::lock_guard lock(runtime.subscription_mutex);
    runtime.core_subscription = id;
  }
  // The account pairing runs tell their own listener list: pass each id on to the core's, so one
  // subscription (removed at exit) carries every notice.
  if (runtime.pairings) {
    // Weak, so that a listener held by the pairings does not keep the core alive; a notice that
    // comes after the core is gone is dropped.
    std::weak_ptr<cloud::Core> weak_core = runtime.account;
    (void)runtime.pairings->listeners().add([weak_core](const std::string& pairing_id) {
      if (auto core = weak_core.lock()) core->notify_text(pairing_id);
    });
  }
  std::weak_ptr<SyncRuntime> weak_rt;
  // Only a plain reference came in, so the owning pointer is looked up in the managed state. It is
  // taken only if it is this same runtime; otherwise weak_rt stays empty.
  if (auto shared = app->try_state<SyncRuntime>(); shared.get() == &runtime) weak_rt = shared;
  boost::asio::co_spawn(runtime.runtime->executor(),
                        forward_pairing_events_task(std::weak_ptr<shell::App>(app), weak_rt, notices),
                        boost::asio::detached);
}
void start_sync_at_launch(const std::shared_ptr<SyncRuntime>& runtime, const shell::AppHandle& app) {
  if (!runtime->runtime || !runtime->engine) return;
  // Managed before the tasks are spawned, so the listing is already in place when they first run.
  app->manage(make_device_listing(runtime));
  boost::asio::co_spawn(runtime->runtime->executor(), start_sync_at_launch_task(runtime, app), boost::asio::detached);
  boost::asio::co_spawn(runtime->runtime->executor(),
                        forward_engine_status_task(runtime, std::weak_ptr<shell::App>(app)), boost::asio::detached);
}
void start_peer_at_launch(const std::shared_ptr<PeerRuntime>&) {}


// The payload joins the given settings with the desktop switches, which are read from the app at
// the time of sending.
void emit_settings_changed(const shell::AppHandle& app, const store::Settings& settings) {
  if (auto r = ipc::emit_event(*app, "settings_changed", ipc::build_ui_settings(settings, ipc::desktop_switches(*app))); !r) {
    util::log_warn("failed to send settings_changed: " + r.error());
  }
}
void emit_items_changed(const shell::AppHandle& app, const store::ItemsChanged& change) {
  if (auto r = ipc::emit_event(*app, "items_changed", ipc::ItemsChangedPayload{change.top_id, change.inserted_id, change.touched_id}); !r) {
    util::log_warn("failed to send items_changed: " + r.error());
  }
}

tl::expected<bool, std::string> open_onboarding_if_needed(const shell::AppHandle& app) {
  return open_onboarding_window(app, OnboardingOpen::IfNeeded);
}

// Without a managed SyncRuntime there is nothing to cancel. Otherwise the pointer from try_state
// keeps the runtime alive while the hook runs.
void cancel_all_pairings(const shell::AppHandle& app) {
  if (auto sync = app->try_state<SyncRuntime>()) sync_exit_hook(*sync);
}
void await_engine_slot(const shell::AppHandle& app) {
  if (auto sync = app->try_state<SyncRuntime>()) wait_for_engine_slot(*sync);
}

}  // namespace zorvane::desktop
