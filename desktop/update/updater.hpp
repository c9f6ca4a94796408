// The updater's state: whether this copy may update itself, the status the pages see, the checks
// (on a schedule and on request) and the verified package it holds until the quit path installs
// it. One `Updater` per process, made by `detect_install_kind` and handed out by the start-up.
//
// Threads: every member is callable from any thread. The mutex guards the status, the held update,
// the notified versions, the settings it follows, the manual flag and the signature latch; it is
// held only for short steps, never across a network request or a wait. Every status change is
// published under it (to the emitter task, which sends `update_status_changed` in order); the tray
// is asked to refresh its update item only after it is released.
//
// Cancellation: the generation counter. A check notes its value when it begins, races its network
// work against any change of it, and drops its result when it has changed; a bump (a channel
// change, the quit path) therefore abandons a running check at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/store/settings.hpp"
#include "core/update/check.hpp"
#include "core/update/install_record.hpp"
#include "core/update/version.hpp"
#include "base/async.hpp"
#include "base/mutex.hpp"
#include "base/watch.hpp"
#include "desktop/bridge/command_runtime.hpp"
#include "desktop/bridge/settings_records.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

class AppState;
struct TrayState;

using UpdateStatus = ipc::UpdateStatusDto;

// A downloaded package whose signature verified, held in memory only (at most 256 MiB).
struct ReadyUpdate {
  update::Release release;          // version, announced text, notes, download URL, signature
  std::vector<std::uint8_t> bytes;  // the package (.tar.gz) exactly as it verified
  bool relaunch = false;            // set by the quit path just before it installs
};

// What an updater is built from. The defaults are this build's compiled-in options
// (`updater_config_from_build`); tests give their own base, key, anchor and timings.
struct UpdaterConfig {
  update::Version running;
  update::InstallKind kind = update::InstallKind::DevelopmentBuild;
  std::string installer = "tar";  // the target key's last word, for an installed copy
  std::string base;               // https, no trailing "/"
  std::string public_key;         // the minisign public key text (base64, 152 characters)
  std::string trust_anchor_pem;   // one more authority for the update server ("" for none)
  std::optional<store::UpdateChannel> configured_channel;
  bool auto_check = true;
  std::chrono::seconds first_check{60};
  std::chrono::seconds check_period{21600};
  std::chrono::seconds check_timeout{30};
  std::chrono::seconds download_timeout{600};
  // Milliseconds since the Unix epoch, for "lastCheckedAt".
  std::function<std::int64_t()> now_ms;
};

// The compiled-in base, key and anchor with the running version `running`, `kind`, and the
// settings read at setup.
[[nodiscard]] UpdaterConfig updater_config_from_build(const update::Version& running, update::InstallKind kind,
                                                      const store::Settings& settings);

// What an updater reaches besides its application, handed over by start-up: the commands'
// run-time, where the emitter and the checks run, the application's state (its closing flag,
// and the history, where the running version is recorded) and the tray's state (whose menu
// shows the ready version). Any may be none; the updater then does without it.
struct UpdaterLinks {
  std::shared_ptr<ipc::CommandRuntime> runtime;
  std::shared_ptr<AppState> state;
  std::shared_ptr<TrayState> tray;
};

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  // The default is an updater of a development build: "unsupported", it never checks.
  explicit Updater(UpdaterConfig config = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // ---- the seams ----
  // The version text of the update held ready to install; none without one.
  [[nodiscard]] std::optional<std::string> ready_version() const;

  // Ties the updater to its application, the commands' run-time (where the emitter runs), the
  // application's state and the tray's state, all held weakly. Called once, by `detect_install_kind`
  // as it makes the updater.
  void attach(const shell::AppHandle& app, const UpdaterLinks& links);
  // Records the running version (unless a development build) and starts the periodic check on
  // the application's clock, on the owned thread "zorvane-update-check".
  void start();

  // A copy of the status, under the mutex (the body of `update_status`).
  [[nodiscard]] UpdateStatus status() const;
  // One check, or the status at once when one is running (the manual flag is then set). Fails
  // with a text only when `manual` is true. Awaited on any executor.
  [[nodiscard]] base::Task<tl::expected<UpdateStatus, std::string>> check_and_download(bool manual);
  // Each new settings record: `autoCheckUpdates` and `updateChannel` take effect at once; a new
  // channel drops the held update, abandons a running check and starts a new one.
  void apply_settings(const store::Settings& settings);

  [[nodiscard]] const update::Version& running_version() const noexcept { return config_.running; }
  [[nodiscard]] update::InstallKind install_kind() const noexcept { return config_.kind; }

  // Checks a held package's signature again with the compiled-in key (before it is installed).
  [[nodiscard]] tl::expected<void, update::CheckFailure> verify_again(const ReadyUpdate& update) const;

  // ---- the quit path: one step under the mutex ----
  class Locked {
   public:
    // The held update, taken out of the updater; none when nothing is held.
    [[nodiscard]] std::optional<ReadyUpdate> take_ready();
    // Whether a held update may still be installed: its version is greater than the running one
    // and, on "stable", not a pre-release.
    [[nodiscard]] bool installable(const ReadyUpdate& update) const;
    // Abandons any running check.
    void bump_generation();
    // The install attempt failed and the program runs on: the state becomes "error" with `text`;
    // a signature failure also sets the signature latch. Published at once; the caller refreshes
    // the tray after unlocking.
    void install_failed(const std::string& text, bool signature_failure);
    // Holds `update` again without a status change: the quit path gives back one it took when it
    // does not install after all; tests hold one without a download.
    void hold(ReadyUpdate update);

   private:
    friend class Updater;
    Locked(Updater& u) : u_(u), lock_(u.mutex_) {}
    Updater& u_;
    base::MutexLock lock_;
  };
  [[nodiscard]] Locked lock() { return Locked(*this); }

 private:
  [[nodiscard]] static base::Task<tl::expected<UpdateStatus, std::string>> run_check(std::shared_ptr<Updater> self,
                                                                                    bool manual);
  // The emitter: sends the published statuses in order, on the commands' run-time.
  void drain();
  // Runs a check with manual false on the commands' run-time, not waited for; false when it cannot.
  bool spawn_check(std::function<void()> done = {});
  void publish_locked() REQUIRES(mutex_);
  void refresh_tray() const;
  void notify(const std::string& english, const std::string& chinese) const;
  [[nodiscard]] update::UpdateChannel effective_channel_locked() const REQUIRES(mutex_);
  [[nodiscard]] bool shell_closing() const REQUIRES(mutex_);
  [[nodiscard]] UpdateStatus::Common common_locked() const REQUIRES(mutex_);
  void record_running_version();
  void periodic_loop(std::stop_token stop, shell::WaitClock::time_point started);
  void bump();

  UpdaterConfig config_;
  std::optional<update::PublicKey> key_;  // none when the compiled-in text is not a key
  std::string key_error_;
  std::optional<base::TlsClientConfig> tls_;
  std::string tls_error_;
  base::Watch<std::uint64_t> generation_{0};

  mutable base::Mutex mutex_;
  std::weak_ptr<shell::App> app_ GUARDED_BY(mutex_);
  std::weak_ptr<ipc::CommandRuntime> rt_ GUARDED_BY(mutex_);
  std::weak_ptr<AppState> state_ GUARDED_BY(mutex_);
  std::weak_ptr<TrayState> tray_ GUARDED_BY(mutex_);
  std::deque<UpdateStatus> outbox_ GUARDED_BY(mutex_);  // published, not yet emitted
  bool draining_ GUARDED_BY(mutex_) = false;            // an emitter task is queued or running
  UpdateStatus status_ GUARDED_BY(mutex_);
  std::optional<std::int64_t> last_checked_at_ GUARDED_BY(mutex_);
  std::set<std::string> notified_ GUARDED_BY(mutex_);
  std::optional<ReadyUpdate> ready_ GUARDED_BY(mutex_);
  bool auto_check_ GUARDED_BY(mutex_) = true;
  bool manual_ GUARDED_BY(mutex_) = false;
  bool latch_ GUARDED_BY(mutex_) = false;
  std::optional<store::UpdateChannel> configured_ GUARDED_BY(mutex_);
};

}  // namespace zorvane::desktop
