/*
 * Finds, downloads and holds an update until the quit path takes it, and reports each step to the
 * windows, the tray and the user. The shared state is guarded by mutex_; a check notes the
 * generation, works without the mutex, and commits its result only if the generation is still the
 * same. A change of channel or a stop of the periodic thread bumps the generation, which abandons
 * the running check. Status changes pass through an outbox emptied by one task at a time, so they
 * are emitted in the order they were published. attach has to come before start, which does
 * nothing without an application.
 */
#include "desktop/update/updater.hpp"

#include <future>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/update/fetch.hpp"
#include "core/update/minisign.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "desktop/bridge/events.hpp"
#include "desktop/bridge/command_runtime.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/state/state.hpp"
#include "desktop/tray/tray.hpp"
#include "desktop/update_options.hpp"
#include "base/mutex.hpp"
#include "base/overloaded.hpp"

namespace zorvane::desktop {
namespace {

namespace asio = boost::asio;

// The answer to a manual check once the latch is set. The latch lives in memory, hence the advice
// to restart.
constexpr std::string_view kLatchText = "Update signature verification failed. Restart Zorvane before trying again.";

// Whatever is not Beta becomes Stable, so an unexpected value ends on the more careful channel;
// to_store mirrors this.
update::UpdateChannel to_update(store::UpdateChannel c) {
  return c == store::UpdateChannel::Beta ? update::UpdateChannel::Beta : update::UpdateChannel::Stable;
}
store::UpdateChannel to_store(update::UpdateChannel c) {
  return c == update::UpdateChannel::Beta ? store::UpdateChannel::Beta : store::UpdateChannel::Stable;
}

// Installed is no reason for refusing updates, and the constructor does not ask for it. It shares
// the fallback so that the function returns a value for each kind. There is no default case, which
// lets a compiler warn when a kind is added.
ipc::InstallKind reason_of(update::InstallKind kind) {
  switch (kind) {
    case update::InstallKind::DevelopmentBuild: return ipc::InstallKind::DevelopmentBuild;
    case update::InstallKind::PortableCopy: return ipc::InstallKind::PortableWindows;
    case update::InstallKind::MoveToApplications: return ipc::InstallKind::MoveToApplications;
    case update::InstallKind::UnsupportedPlatform:
    case update::InstallKind::Installed: break;
  }
  return ipc::InstallKind::UnsupportedPlatform;
}

// Replaces each "{}" with the next argument, from left to right: "updated from {} to {}" with
// 1.3.0 and 1.4.0 gives "updated from 1.3.0 to 1.4.0". Placeholders beyond the arguments stay as
// they are and surplus arguments are ignored. Inserted text is not scanned again, so braces in a
// version do no harm.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      // Steps over the closing brace as well; the loop itself moves past the opening one.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

// Joins what the build fixes (address, key, trust anchor, installer name) with the user's two
// settings. The timeouts, the periods and the clock keep the defaults of UpdaterConfig; an empty
// clock is filled in by the constructor.
UpdaterConfig updater_config_from_build(const update::Version& running, update::InstallKind kind,
                                        const store::Settings& settings) {
  UpdaterConfig c;
  c.running = running;
  c.kind = kind;
  c.installer = std::string(update::kInstallerName);
  c.base = std::string(kUpdateBase);
  c.public_key = std::string(kUpdatePublicKey);
  c.trust_anchor_pem = std::string(kUpdateTrustAnchor);
  c.configured_channel = settings.update_channel;
  c.auto_check = settings.auto_check_updates;
  return c;
}

// A bad key or a failed HTTPS set-up does not stop construction. The text is kept, and each later
// check that needs the missing part fails with it.
Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
  if (!config_.now_ms) config_.now_ms = [] { return base::now_ms(); };
  auto_check_ = config_.auto_check;
  configured_ = config_.configured_channel;
  if (auto key = update::parse_public_key(config_.public_key)) {
    key_ = *key;
  } else {
    key_error_ = std::string(update::update_error_message(key.error()));
  }
  // Only an installed copy goes online, since run_check returns early for the other kinds; they
  // need no HTTPS set-up.
  if (config_.kind == update::InstallKind::Installed) {
    if (auto tls = update::build_update_tls_config(config_.trust_anchor_pem)) {
      tls_.emplace(std::move(*tls));
    } else {
      tls_error_ = "could not set up HTTPS for updates: " + tls.error();
    }
  }
  // No lock is needed, as no other thread can know the object yet. The configured channel has to
  // be set before this, because the effective channel is worked out from it.
  const UpdateStatus::Common c = common_locked();
  status_ = config_.kind == update::InstallKind::Installed ? UpdateStatus::idle(c)
                                                           : UpdateStatus::unsupported(reason_of(config_.kind), c);
}

Updater::~Updater() = default;

std::optional<std::string> Updater::ready_version() const {
  base::MutexLock g(mutex_);
  if (!ready_) return std::nullopt;
  return ready_->release.version_text;
}

// The application, run-time, state and tray are held weakly, so the updater keeps none of them
// alive. Each use has to lock its pointer and cope with null.
void Updater::attach(const shell::AppHandle& app, const UpdaterLinks& links) {
  base::MutexLock g(mutex_);
  app_ = app;
  rt_ = links.runtime;
  state_ = links.state;
  tray_ = links.tray;
}

// The caller holds mutex_. A status is queued as a copy, and a task is posted only if none is
// draining; a running one finds the new entry, since it looks at the outbox again before it ends.
// Without a run-time nothing is queued.
void Updater::publish_locked() {
  auto rt = rt_.lock();
  if (!rt) return;
  outbox_.push_back(status_);
  if (draining_) return;
  // The task holds the updater weakly, so a queued one does not prolong its life.
  draining_ = rt->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
  if (!draining_) outbox_.clear();  // shut down: nobody is left to tell
}

// Takes one status at a time under the mutex and emits it outside, so that a slow or re-entrant
// receiver cannot block the updater or deadlock with it.
void Updater::drain() {
  for (;;) {
    UpdateStatus status;
    std::shared_ptr<shell::App> app;
    {
      base::MutexLock g(mutex_);
      // Finding the outbox empty and clearing the flag happen under one lock. If they were apart,
      // a status published in between would see the flag still set, post no task and stay unsent.
      if (outbox_.empty()) {
        draining_ = false;
        return;
      }
      status = std::move(outbox_.front());
      outbox_.pop_front();
      app = app_.lock();
    }
    // Goes on without an application, so that the outbox is emptied and the flag is cleared in the
    // end.
    if (!app) continue;
    if (auto r = ipc::emit_event(*app, "update_status_changed", status); !r) {
      base::log_warn("could not emit updater status: " + r.error());
    }
  }
}

UpdateStatus Updater::status() const {
  base::MutexLock g(mutex_);
  return status_;
}

// Without a configured channel the choice is left to update::effective_channel, which also gets
// the running version. Needs mutex_, as the setting can change while the program runs.
update::UpdateChannel Updater::effective_channel_locked() const {
  std::optional<update::UpdateChannel> configured;
  if (configured_) configured = to_update(*configured_);
  return update::effective_channel(config_.running, configured);
}

// The fields shared by each status, read at the moment of the call. Change the channel or the time
// of the last check first and build the status afterwards, or it carries the old values.
UpdateStatus::Common Updater::common_locked() const {
  return UpdateStatus::Common{to_store(effective_channel_locked()), config_.running.text(), last_checked_at_};
}

// Call with mutex_ held, as it reads pointers the mutex guards. A missing application or state
// counts as not closing, so an updater that was never attached can still check.
bool Updater::shell_closing() const {
  auto app = app_.lock();
  if (!app) return false;
  auto state = state_.lock();
  return state && state->closing.load();
}

// Copies the pointers under the mutex and posts after releasing it. It takes the mutex itself, so
// call it without holding it.
void Updater::refresh_tray() const {
  std::shared_ptr<shell::App> app;
  std::shared_ptr<TrayState> tray;
  {
    base::MutexLock g(mutex_);
    app = app_.lock();
    tray = tray_.lock();
  }
  if (app) post_tray_menu_refresh(app, tray);
}

// Takes both texts because the language is looked up when the notice is shown, not when the update
// was found. Like refresh_tray it must be called without mutex_.
void Updater::notify(const std::string& english, const std::string& chinese) const {
  std::shared_ptr<shell::App> app;
  std::shared_ptr<AppState> state;
  {
    base::MutexLock g(mutex_);
    app = app_.lock();
    state = state_.lock();
  }
  if (app) show_notification(app, app_is_english(state.get()) ? english : chinese);
}

// Does not take mutex_, so it can be called with or without it: a channel change holds the mutex
// here, the stop callback does not. The change also wakes the check that waits on the generation.
void Updater::bump() {
  generation_.update([](std::uint64_t& v) { ++v; });
}

// Repeats the signature check on the bytes held in memory, which may have waited there for a long
// time. The flag in the failure separates a bad signature from other errors; a key that could not
// be parsed is not a signature failure.
tl::expected<void, update::CheckFailure> Updater::verify_again(const ReadyUpdate& update) const {
  if (!key_) return tl::unexpected(update::CheckFailure{key_error_, false});
  const auto& r = update.release;
  if (auto ok = update::verify_release_bytes(*key_, r.signature, update.bytes, r.version_text); !ok) {
    return tl::unexpected(update::CheckFailure{std::string(update::update_error_message(ok.error())),
                                               update::is_signature_failure(ok.error())});
  }
  return {};
}

base::Task<tl::expected<UpdateStatus, std::string>> Updater::check_and_download(bool manual) {
  return run_check(shared_from_this(), manual);
}

// Takes the shared pointer by value, so the coroutine's frame keeps the updater alive across the
// wait even if its other owners let go.
base::Task<tl::expected<UpdateStatus, std::string>> Updater::run_check(std::shared_ptr<Updater> self, bool manual) {
  using Result = tl::expected<UpdateStatus, std::string>;
  using update::CheckFailure;
  Updater& u = *self;
  if (u.config_.kind != update::InstallKind::Installed) co_return Result(u.status());

  std::uint64_t noted = 0;
  std::uint64_t seen = 0;
  update::UpdateChannel channel = update::UpdateChannel::Stable;
  {
    base::MutexLock g(u.mutex_);
    if (u.shell_closing()) co_return Result(u.status_);
    // After a signature failure nothing is fetched any more. A manual request is told why, while
    // an automatic one quietly gets the current status.
    if (u.latch_) {
      if (manual) co_return Result(tl::unexpected(std::string(kLatchText)));
      co_return Result(u.status_);
    }
    // One check at a time. A manual request that meets a running check joins it: it raises the
    // flag so that a failure will be shown, and returns with the current status without waiting.
    if (u.status_.state == ipc::UpdateState::Checking || u.status_.state == ipc::UpdateState::Downloading) {
      if (manual) u.manual_ = true;
      co_return Result(u.status_);
    }
    u.manual_ = manual;
    u.status_ = UpdateStatus::checking(u.common_locked());
    u.publish_locked();
    // Value and version come from one snapshot under the mutex. A bump that arrives before the
    // wait below has begun still differs from the version seen and is not missed.
    const auto snap = u.generation_.snapshot();
    noted = snap.value;
    seen = snap.version;
    channel = u.effective_channel_locked();
  }

  // Between the check and the download, under the mutex: cancelled, the release already held, or
  // "downloading" from now on.
  update::BeforeDownload before_download = [&u, noted](const update::Release& release)
      -> tl::expected<bool, std::string> {
    {
      base::MutexLock g(u.mutex_);
      // The generation may have moved while the release was being looked up; this check stops a
      // download for a channel the user has left.
      if (u.generation_.get() != noted || u.shell_closing()) {
        return tl::unexpected(std::string("Update check was cancelled"));
      }
      // Version and signature must both match. The same version published with another signature
      // is a different file and is downloaded anew. Returning true skips the download.
      if (u.ready_ && u.ready_->release.version_text == release.version_text &&
          u.ready_->release.signature == release.signature) {
        return true;
      }
      // The older update is dropped before the new one has arrived, so a download that fails
      // leaves nothing to install.
      u.ready_.reset();
      // The question whether there is an update is answered here, so the time is taken now and not
      // after the download.
      u.last_checked_at_ = u.config_.now_ms();
      u.status_ = UpdateStatus::downloading(release.version_text, release.notes, u.common_locked());
      u.publish_locked();
    }
    // Outside the lock, because refresh_tray takes the mutex; the dropped update's menu entry has
    // to go.
    u.refresh_tray();
    return false;
  };

  tl::expected<update::CheckOutcome, CheckFailure> outcome = tl::unexpected(CheckFailure{});
  if (!u.key_) {
    outcome = tl::unexpected(CheckFailure{u.key_error_, false});
  } else if (!u.tls_) {
    outcome = tl::unexpected(CheckFailure{u.tls_error_, false});
  } else {
    update::CheckConfig config;
    config.base = u.config_.base;
    config.installer = u.config_.installer;
    config.key = *u.key_;
    config.running = u.config_.running;
    config.channel = channel;
    // Points into the updater, which the shared pointer of this coroutine keeps in place for the
    // whole download.
    config.tls = &*u.tls_;
    config.check_timeout = u.config_.check_timeout;
    config.download_timeout = u.config_.download_timeout;
    using namespace asio::experimental::awaitable_operators;
    auto download = update::download_update(config, before_download);
    auto changed = base::wait_changed(u.generation_, seen);
    // Whichever ends first cancels the other: a finished download ends the wait, and a bump ends
    // the download. Index 1 is the wait.
    auto raced = co_await (std::move(download) || std::move(changed));
    if (raced.index() == 1) co_return Result(u.status());  // abandoned by a bump
    outcome = std::move(std::get<0>(raced));
  }

  bool notify_due = false;
  std::string ready_text;
  std::optional<std::string> kept;
  UpdateStatus copy;
  {
    base::MutexLock g(u.mutex_);
    // A bump can still come between the end of the download and this lock. Then the result belongs
    // to an older generation and is dropped.
    if (u.generation_.get() != noted || u.shell_closing()) co_return Result(u.status_);
    // In the downloading state the time was already set when the download began. Otherwise the
    // check ended without one, by failing, finding nothing newer or finding the release already
    // held, and the time is set here.
    if (u.status_.state != ipc::UpdateState::Downloading) u.last_checked_at_ = u.config_.now_ms();
    // Gives idle if no update is held any more, since take_ready may have emptied the slot while
    // the check ran.
    auto ready_status = [&u](std::optional<std::string> message) REQUIRES(u.mutex_) {
      if (!u.ready_) return UpdateStatus::idle(u.common_locked());
      return UpdateStatus::ready(u.ready_->release.version_text, u.ready_->release.notes, std::move(message),
                                 u.common_locked());
    };
    if (!outcome) {
      const CheckFailure& f = outcome.error();
      if (f.signature) u.latch_ = true;
      base::log_warn("update check failed: " + f.text);
      // Reads the shared flag and not the parameter, so a manual request that joined an automatic
      // check gets its failure shown too. A purely automatic failure goes to the log alone.
      if (u.manual_) kept = f.text;
      // A failed check does not cost the user an update that is already held; it stays ready, with
      // the failure as its message if someone asked.
      if (u.ready_) {
        u.status_ = ready_status(kept);
      } else if (kept) {
        u.status_ = UpdateStatus::error(*kept, u.common_locked());
      } else {
        u.status_ = UpdateStatus::idle(u.common_locked());
      }
    } else if (std::holds_alternative<update::NoNewerRelease>(*outcome)) {
      u.ready_.reset();
      u.status_ = UpdateStatus::idle(u.common_locked());
    } else if (std::holds_alternative<update::ReleaseAlreadyHeld>(*outcome)) {
      u.status_ = ready_status(std::nullopt);
    } else {
      auto& fresh = base::remaining_alternative<update::NewDownload, update::NoNewerRelease, update::ReleaseAlreadyHeld>(*outcome);
      ready_text = fresh.release.version_text;
      // The insertion succeeds once for each version, so a version downloaded again, say after
      // switching channels and back, brings no second notice.
      notify_due = u.notified_.insert(ready_text).second;
      ReadyUpdate held;
      held.release = std::move(fresh.release);
      held.bytes = std::move(fresh.bytes);
      u.ready_ = std::move(held);
      u.status_ = ready_status(std::nullopt);
    }
    u.publish_locked();
    copy = u.status_;
  }
  // The tray and the notice come after the lock is released, as both functions take mutex_
  // themselves.
  u.refresh_tray();
  if (notify_due) {
    u.notify(fill("Version {} is ready to install when you quit or restart.", {ready_text}),
             fill("已下载 {}，退出或重启时安装。", {ready_text}));
  }
  // Here the parameter counts: only a caller that asked manually gets the error as its result. One
  // that joined has long returned and learns of it from the published status.
  if (manual && kept) co_return Result(tl::unexpected(std::move(*kept)));
  co_return Result(std::move(copy));
}

// Returns false when the application or the run-time is gone, and then done is not called. A
// caller that waits for done has to look at the result first.
bool Updater::spawn_check(std::function<void()> done) {
  std::shared_ptr<shell::App> app;
  std::shared_ptr<ipc::CommandRuntime> rt;
  {
    base::MutexLock g(mutex_);
    app = app_.lock();
    if (app) rt = rt_.lock();
  }
  base::Runtime* runtime = rt ? rt->runtime() : nullptr;
  if (!runtime) return false;
  // `done` runs when the check ends, or is dropped unrun with the task at shut-down.
  auto finished = [done = std::move(done)](std::exception_ptr, const tl::expected<UpdateStatus, std::string>&) {
    if (done) done();
  };
  // On a strand of its own (base::spawn makes it): the download and the wait for a channel change
  // race, and the one that ends first cancels the other, which must not run on another thread
  // meanwhile.
  base::spawn(runtime->executor(), run_check(shared_from_this(), false), std::move(finished));
  return true;
}

void Updater::apply_settings(const store::Settings& settings) {
  {
    base::MutexLock g(mutex_);
    // Takes effect at the next tick of the periodic loop. The rest of the function runs only when
    // the channel changes.
    auto_check_ = settings.auto_check_updates;
    if (settings.update_channel == configured_) return;
    configured_ = settings.update_channel;
    // Done under the mutex, so a running check cannot commit a result of the old channel after the
    // state below has been reset.
    bump();
    ready_.reset();
    if (config_.kind == update::InstallKind::Installed) {
      // The new channel has not been asked yet, so the old time of the last check would mislead.
      last_checked_at_.reset();
      status_ = UpdateStatus::idle(common_locked());
    } else {
      // Copies that cannot update keep their state and reason; only the channel they display
      // changes.
      status_.channel = to_store(effective_channel_locked());
    }
    publish_locked();
  }
  refresh_tray();
  // Checks at once, even with automatic checks turned off, since the user has just chosen the
  // channel.
  if (!spawn_check()) base::log_warn("update check failed: the commands' run-time is not running");
}

void Updater::record_running_version() {
  std::shared_ptr<shell::App> app;
  std::shared_ptr<AppState> state;
  {
    base::MutexLock g(mutex_);
    app = app_.lock();
    if (app) state = state_.lock();
  }
  if (!state || !state->core()) return;
  const std::string running = config_.running.text();
  // Stores the running version and hands back the one before it in a single call, so each start
  // compares with the previous start.
  auto earlier = state->core()->swap_last_run_version(running);
  if (!earlier) {
    base::log_warn("could not record running version: " + earlier.error().message());
    return;
  }
  // Nothing was recorded before, so this is a first run and not an update.
  if (!*earlier) return;
  const std::string before((*earlier)->begin(), (*earlier)->end());
  auto parsed = update::parse_version(before);
  // Silent unless the version went up: 1.3.0 followed by 1.4.0 gives the notice, while the same
  // version, an older one or unreadable text does not.
  if (!parsed || update::compare(config_.running, *parsed) != std::strong_ordering::greater) return;
  base::log_info(fill("updated from {} to {}", {before, running}));
  notify(fill("Updated from {} to {}.", {before, running}), fill("已从 {} 更新到 {}。", {before, running}));
}

void Updater::start() {
  std::shared_ptr<shell::App> app;
  {
    base::MutexLock g(mutex_);
    app = app_.lock();
  }
  // A development build does not even record its version. The other kinds do, but only an
  // installed copy goes on to the periodic checks.
  if (!app || config_.kind == update::InstallKind::DevelopmentBuild) return;
  // Logged at start-up so that a bad key shows in the log before the first check is due.
  if (config_.kind == update::InstallKind::Installed && !key_) base::log_warn("update check failed: " + key_error_);
  // Taken before the thread exists, so the time it needs to start and to record the version does
  // not delay the first check.
  const auto started = app->clock().now();
  auto spawned = app->spawn_thread("zorvane-update-check", [self = shared_from_this(), started](std::stop_token stop) {
    self->record_running_version();
    if (self->config_.kind == update::InstallKind::Installed) self->periodic_loop(std::move(stop), started);
  });
  if (!spawned) base::log_warn("could not start the update checks: " + spawned.error());
}

void Updater::periodic_loop(std::stop_token stop, shell::WaitClock::time_point started) {
  std::shared_ptr<shell::WaitClock> clock;
  {
    base::MutexLock g(mutex_);
    if (auto app = app_.lock()) clock = app->shared_clock();
  }
  if (!clock) return;
  // A mutex of its own for the stop flag, so waiting for the next tick does not hold up the
  // updater's state. These three are declared before the stop callback that refers to them and are
  // therefore destroyed after it.
  base::Mutex m;
  std::condition_variable cv;
  bool stopping = false;
  // A stop abandons the running check too, so that the thread ends at once.
  std::stop_callback on_stop(stop, [&] {
    {
      base::MutexLock g(m);
      // Set under the lock that the loop holds while it tests the flag. Otherwise the wake-up
      // could fall between the test and the wait and be lost.
      stopping = true;
    }
    cv.notify_all();
    bump();
  });
  using shell::WaitClock;
  // Saturating addition keeps a very long delay from overflowing into the past, which would make
  // the check due at once.
  auto next = WaitClock::saturating_add(started, config_.first_check);
  for (;;) {
    {
      base::MutexLock l(m);
      while (!stopping && clock->now() < next) clock->wait_until(l, cv, next);
      if (stopping) return;
    }
    bool run = false;
    {
      base::MutexLock g(mutex_);
      // Read anew at each tick, so the setting works without restarting the thread. With checks
      // turned off the loop keeps its rhythm and skips the work.
      run = auto_check_;
    }
    if (run) {
      auto ended = std::make_shared<std::promise<void>>();
      auto finished = ended->get_future();
      if (spawn_check([ended] { ended->set_value(); })) {
        finished.wait();  // set when the check ends; broken when its task is dropped at shut-down
      }
    }
    // Ticks missed while a check ran (or the machine slept) are skipped, never made up.
    const auto now = clock->now();
    // Ticks stay on the grid of the first one. With a period of 6, a tick at 10 and a check that
    // ends at 25, the next time moves through 16 and 22 to 28.
    next = WaitClock::saturating_add(next, config_.check_period);
    // The second condition ends the loop once the time has saturated; from there a further
    // addition would not advance it.
    while (next < now && next != WaitClock::time_point::max()) {
      next = WaitClock::saturating_add(next, config_.check_period);
    }
  }
}

// ---- the quit path ----

std::optional<ReadyUpdate> Updater::Locked::take_ready() {
  // Moves the update out, so the caller owns it and a second call gets nothing. The status is left
  // as it was.
  u_.mutex_.assert_held();  // through `lock_`
  return std::exchange(u_.ready_, std::nullopt);
}

// Judges by the channel in force now, which may differ from the one the update was downloaded for.
bool Updater::Locked::installable(const ReadyUpdate& update) const {
  u_.mutex_.assert_held();  // through `lock_`
  return update::release_accepted(u_.config_.running, update.release.version, u_.effective_channel_locked());
}

void Updater::Locked::bump_generation() { u_.bump(); }

void Updater::Locked::install_failed(const std::string& text, bool signature_failure) {
  u_.mutex_.assert_held();  // through `lock_`
  // Blocks further checks in this process, just as a signature failure during a check does.
  if (signature_failure) u_.latch_ = true;
  u_.status_ = UpdateStatus::error(text, u_.common_locked());
  u_.publish_locked();
}

void Updater::Locked::hold(ReadyUpdate update) {
  u_.mutex_.assert_held();  // through `lock_`
  // Replaces whatever was held, without touching the status or the tray; a caller that wants the
  // menu to show it posts a refresh.
  u_.ready_ = std::move(update);
}

}  // namespace zorvane::desktop
