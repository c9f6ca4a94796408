#include "desktop/app/seams.hpp"

#include <chrono>
#include <future>
#include <stop_token>

#include <boost/asio/detached.hpp>

#include "base/async.hpp"
#include "base/mutex.hpp"
#include "core/account/flows/pairing.hpp"
#include "core/cloud/credentials.hpp"
#include "base/log.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/devices/device_names.hpp"

namespace zorvane::desktop {
namespace {

// How long the exit waits for the engine to stop; the run-time is shut down after it anyway.
constexpr auto kEngineCloseWait = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<SyncRuntime> sync_setup_step(std::shared_ptr<store::Store> core, const CredentialStore& credentials,
                                            const std::filesystem::path& data_dir,
                                            std::shared_ptr<AutoDownloadMarker> marker) {
  return make_sync_runtime(std::move(core), credentials.store, data_dir, std::move(marker));
}

void stop_engine_on_close_task(const std::shared_ptr<SyncRuntime>& sync, const shell::AppHandle& app) {
  if (!sync || !sync->runtime || !sync->engine) return;
  // The application asks its own threads to stop once its event loop has ended, and joins them
  // before it lets go of its state: this one then has the engine stopped, bounded in time.
  base::CancelToken closed;
  auto stopped = std::make_shared<std::promise<void>>();
  auto finished = stopped->get_future().share();
  base::spawn(sync->runtime->executor(),
              stop_engine_when_closed(sync, std::weak_ptr<shell::App>(app), closed),
              [stopped](const std::exception_ptr&) { stopped->set_value(); });
  auto started = app->spawn_thread("zorvane-sync-close", [closed, finished](std::stop_token stop) {
    std::stop_callback on_stop(stop, [&closed] { closed.cancel(); });
    closed.wait();
    if (finished.wait_for(kEngineCloseWait) != std::future_status::ready) {
      base::log_warn("sync: the engine did not stop before exit");
    }
  });
  if (!started) {
    base::log_warn("sync: cannot watch for the exit: " + started.error());
    closed.cancel();  // the task ends at once without the application's end to wait for
  }
}

void subscribe_core_events(const std::shared_ptr<SyncRuntime>& shared, const shell::AppHandle& app) {
  SyncRuntime& runtime = *shared;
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
  sender.reset();
  {
    base::MutexLock lock(runtime.subscription_mutex);
    runtime.core_subscription = id;
  }
  // The account pairing runs tell their own listener list: pass each id on to the core's, so one
  // subscription (removed at exit) carries every notice.
  if (runtime.pairings) {
    std::weak_ptr<cloud::Core> weak_core = runtime.account;
    (void)runtime.pairings->listeners().add([weak_core](const std::string& pairing_id) {
      if (auto core = weak_core.lock()) core->notify_text(pairing_id);
    });
  }
  // Held weakly: the task runs on the runtime's own executor.
  base::spawn(runtime.runtime->executor(),
              forward_pairing_events_task(std::weak_ptr<shell::App>(app), std::weak_ptr<SyncRuntime>(shared),
                                          notices),
              boost::asio::detached);
}
void start_sync_at_launch(const std::shared_ptr<SyncRuntime>& runtime, const shell::AppHandle& app,
                          ipc::Services& services) {
  if (!runtime->runtime || !runtime->engine) return;
  ipc::provide(*app, services.device_listing, make_device_listing(runtime));
  base::spawn(runtime->runtime->executor(), start_sync_at_launch_task(runtime, app), boost::asio::detached);
  base::spawn(runtime->runtime->executor(),
              forward_engine_status_task(runtime, std::weak_ptr<shell::App>(app)), boost::asio::detached);
}

}  // namespace zorvane::desktop
