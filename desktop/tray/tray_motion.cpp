/*
 * Decides which tray picture to show and carries it to the icon. Events go through
 * post_tray_motion into a queue; the worker's loop takes them one at a time, applies them to a
 * state machine that it alone touches, asks it for the frame and for the time until the next
 * change, and sleeps until then. A changed frame is decoded on the worker and set on the main
 * thread. The queue's closed flag ties the parts together: it ends the loop, makes senders fail
 * and lets a later start replace the worker.
 */
#include "desktop/tray/tray_motion.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "base/log.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/lan_runtime/peer_runtime.hpp"
#include "desktop/tray/tray.hpp"
#include "desktop/tray/tray_frames.hpp"

namespace zorvane::desktop {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kPulse{1500};
// Measured from start to start. As it is longer than kPulse, a deferred pulse begins only after
// the one before it has ended, with 1.5 s of another picture between them.
constexpr milliseconds kPulseSpacing{3000};
constexpr milliseconds kTransferCycle{1200};

// Joins one lambda per event type into a single visitor. An event type added to the variant
// without a lambda here fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A moment already past gives zero, so the worker wakes at once instead of getting a negative
// wait.
TrayMotionState::duration left_until(TrayMotionState::time_point at, TrayMotionState::time_point now) {
  return at > now ? at - now : TrayMotionState::duration::zero();
}

}  // namespace

std::string_view tray_frame_name(TrayFrame frame) noexcept {
  switch (frame) {
    case TrayFrame::Rest: return "Rest";
    case TrayFrame::Paused: return "Paused";
    case TrayFrame::Offline: return "Offline";
    case TrayFrame::Attention: return "Attention";
    case TrayFrame::ReceiveCalm: return "ReceiveCalm";
    case TrayFrame::SendCalm: return "SendCalm";
    case TrayFrame::SyncCalm: return "SyncCalm";
  }
  return "Rest";
}

// At exactly 3000 ms this is false, which matches the test in choose that starts a deferred pulse
// at that same moment.
bool TrayMotionState::recent(time_point now) const { return last_pulse_at_ && now - *last_pulse_at_ < kPulseSpacing; }

// last_pulse_at_ outlives pulse_start_: choose clears the latter when the pulse ends, while the
// former keeps the spacing.
void TrayMotionState::start_pulse(time_point now, bool local) {
  pulse_start_ = now;
  pulse_local_ = local;
  last_pulse_at_ = now;
}

// Changes the state only; the picture follows from the next choose, which the worker's loop calls
// after each event.
void TrayMotionState::apply(const TrayMotionEvent& event, time_point now) {
  std::visit(Overloaded{
                 [&](const SetPaused& e) {
                   paused_ = e.paused;
                   // Pausing forgets all motion. Clearing last_pulse_at_ too lets the first change
                   // after resuming pulse at once, and nothing deferred before the pause shows up
                   // later.
                   if (e.paused) {
                     pulse_start_.reset();
                     transfer_since_.reset();
                     transfers_.clear();
                     remote_pulse_deferred_ = false;
                     last_pulse_at_.reset();
                   }
                 },
                 [&](const PeerHealth& e) {
                   peer_health_ = e.health;
                   // Unknown health counts here as well. A remote pulse, running or deferred, goes
                   // on, because it does not depend on the health.
                   if (e.health != kPeerHealthOk) {
                     transfer_since_.reset();
                     transfers_.clear();
                     if (pulse_local_) pulse_start_.reset();
                   }
                 },
                 [&](const RemoteChange&) {
                   if (paused_) return;
                   // One flag holds the wish, so several changes inside the spacing give a single
                   // later pulse.
                   if (recent(now)) {
                     remote_pulse_deferred_ = true;
                   } else {
                     remote_pulse_deferred_ = false;
                     start_pulse(now, false);
                   }
                 },
                 [&](const LocalInsert&) {
                   // A local pulse is dropped, not deferred, whenever something else has the
                   // picture or is waiting for it.
                   if (paused_ || peer_health_ != kPeerHealthOk || recent(now) || transfer_since_ ||
                       remote_pulse_deferred_) {
                     return;
                   }
                   start_pulse(now, true);
                 },
                 [&](const Transfer& e) {
                   // Keys form a set, so a repeated start counts once. A start that arrives while
                   // paused or unhealthy removes its key instead of adding it.
                   if (e.active && !paused_ && peer_health_ == kPeerHealthOk) {
                     transfers_.insert(e.key);
                   } else {
                     transfers_.erase(e.key);
                   }
                   const bool any = !transfers_.empty();
                   if (transfer_since_) {
                     // A download that starts before the last cycle ran out cancels the end and
                     // keeps the old start, so the cycles stay aligned to it.
                     if (any) {
                       transfer_until_.reset();
                     } else if (!transfer_until_) {
                       // The end is rounded up to a whole cycle: after 1300 ms, 1300 / 1200 + 1 =
                       // 2 cycles, so the picture stays until 2400 ms. A second end event leaves
                       // the moment already set.
                       const auto elapsed = std::chrono::duration_cast<milliseconds>(now - *transfer_since_);
                       const auto cycles = elapsed.count() / kTransferCycle.count() + 1;
                       transfer_until_ = *transfer_since_ + cycles * kTransferCycle;
                     }
                   } else if (any) {
                     transfer_since_ = now;
                     transfer_until_.reset();
                   }
                 },
             },
             event);
}

// Priority runs from pause through pulse and transfer to the health's picture. It also retires
// what has expired, so it must run before next_wake for the same moment.
TrayFrame TrayMotionState::choose(time_point now) {
  if (paused_) return TrayFrame::Paused;
  if (remote_pulse_deferred_ && last_pulse_at_ && *last_pulse_at_ + kPulseSpacing <= now) {
    remote_pulse_deferred_ = false;
    start_pulse(now, false);
  }
  // Checked before the pulse, so a transfer that ran out behind a pulse does not reappear when the
  // pulse ends.
  if (transfer_since_ && transfer_until_ && now >= *transfer_until_) transfer_since_.reset();
  if (pulse_start_) {
    if (now - *pulse_start_ < kPulse) return pulse_local_ ? TrayFrame::SendCalm : TrayFrame::ReceiveCalm;
    pulse_start_.reset();
  }
  if (!transfer_since_) {
    if (peer_health_ == kPeerHealthNoPeers) return TrayFrame::Offline;
    if (peer_health_ == kPeerHealthProblem) return TrayFrame::Attention;
    return TrayFrame::Rest;
  }
  return TrayFrame::SyncCalm;
}

std::optional<TrayMotionState::duration> TrayMotionState::next_wake(time_point now) const {
  if (paused_) return std::nullopt;
  std::optional<duration> wait;
  // While a pulse covers a transfer only the pulse's end matters; the wake at that moment lets
  // choose look at the transfer again. A transfer without an end sets no timer, since its picture
  // stands still.
  if (pulse_start_) {
    wait = left_until(*pulse_start_ + kPulse, now);
  } else if (transfer_since_ && transfer_until_) {
    wait = left_until(*transfer_until_, now);
  }
  if (remote_pulse_deferred_ && last_pulse_at_) {
    const auto deferred = left_until(*last_pulse_at_ + kPulseSpacing, now);
    wait = wait ? std::min(*wait, deferred) : deferred;
  }
  return wait;
}

bool TrayMotionQueue::send(TrayMotionEvent event) {
  {
    base::MutexLock g(mutex_);
    if (closed_) return false;
    // Events keep their order of arrival, and those sent before the worker first sleeps wait here
    // for it.
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
  return true;
}

void TrayMotionQueue::close() {
  {
    base::MutexLock g(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool TrayMotionQueue::closed() {
  base::MutexLock g(mutex_);
  return closed_;
}

std::uint64_t TrayMotionQueue::wakeups() {
  base::MutexLock g(mutex_);
  return wakeups_;
}

// The state is taken by value, so it needs no lock; mutex_ guards only the queue. show is called
// without the lock and may take its time without blocking senders.
void TrayMotionQueue::run(shell::WaitClock& clock, TrayMotionState state, TrayFrame shown,
                          const std::function<void(TrayFrame)>& show) {
  for (;;) {
    // One reading serves both choose and next_wake; with two, a moment falling between them could
    // be missed or waited for wrongly.
    const auto now = clock.now();
    const TrayFrame frame = state.choose(now);
    if (frame != shown) {
      show(frame);
      shown = frame;
    }
    const auto wait = state.next_wake(now);
    const auto deadline = wait ? shell::WaitClock::saturating_add(now, *wait) : shell::WaitClock::time_point::max();
    std::optional<TrayMotionEvent> event;
    {
      base::MutexLock lock(mutex_);
      while (!closed_ && events_.empty() && clock.now() < deadline) clock.wait_until(lock, cv_, deadline);
      // Closing wins over events still queued: they are dropped.
      if (closed_) return;
      ++wakeups_;
      // One event per round, so the frame is chosen anew between two events.
      if (!events_.empty()) {
        event.emplace(std::move(events_.front()));
        events_.pop_front();
      }
    }
    // The time is read again because the wait may have been long; a pulse must count from its
    // event.
    if (event) state.apply(*event, clock.now());
  }
}

std::uint8_t peer_health_at_start(const PeerState& state) noexcept {
  if (!state.problem) return kPeerHealthOk;
  return *state.problem == "no_peers" ? kPeerHealthNoPeers : kPeerHealthProblem;
}

void start_tray_motion(const shell::AppHandle& app, TrayState& tray, bool paused,
                       std::function<std::uint8_t()> peer_health) {
  auto queue = std::make_shared<TrayMotionQueue>();
  {
    // Check and replacement share one lock, so two calls at once cannot both start a worker.
    base::MutexLock g(tray.mutex);
    if (tray.motion && !tray.motion->closed()) return;
    // Published before the thread exists, so events posted during the start are queued, not lost.
    tray.motion = queue;
  }
  auto started = app->spawn_thread(
      "tray-motion", [weak = std::weak_ptr<shell::App>(app), queue, paused,
                      peer_health = std::move(peer_health)](std::stop_token stop) {
        // The loop waits on the queue and does not watch the stop token; closing the queue is what
        // wakes it.
        std::stop_callback on_stop(stop, [&queue] { queue->close(); });
        auto app = weak.lock();
        if (!app) return;
        auto clock = app->shared_clock();
        // Read here, off the main thread: the group state counts the data folder's bytes.
        const std::uint8_t health = peer_health ? peer_health() : kPeerHealthUnknown;
        app.reset();  // the worker must not keep the application alive
        // The shown frame matches what the tray already has, so the first round changes the icon
        // only if the health asks for another picture, such as Offline.
        queue->run(*clock, TrayMotionState(paused, health), paused ? TrayFrame::Paused : TrayFrame::Rest,
                   [&weak](TrayFrame frame) {
                     if (auto a = weak.lock()) show_tray_frame(a, frame);
                   });
        queue->close();
      });
  if (!started) {
    // A closed queue makes send return false, so callers learn that no worker runs, and a later
    // start may replace it.
    queue->close();
    base::log_warn("tray motion worker failed to start: " + started.error());
  }
}

bool post_tray_motion(TrayState* tray, TrayMotionEvent event) {
  if (tray == nullptr) return false;
  std::shared_ptr<TrayMotionQueue> queue;
  {
    base::MutexLock g(tray->mutex);
    // The pointer is copied out so that sending happens without the tray's lock; the copy keeps
    // the queue alive meanwhile.
    queue = tray->motion;
  }
  return queue && queue->send(std::move(event));
}

void show_tray_frame(const shell::AppHandle& app, TrayFrame frame) {
  auto image = decode_tray_frame(frame);
  if (!image) {
    base::log_warn("decode tray frame " + std::string(tray_frame_name(frame)) + " failed: " + image.error());
    return;
  }
  // The task holds the application weakly and looks the tray up when it runs, because either may
  // be gone by then.
  post_to_main_thread(*app, [weak = std::weak_ptr<shell::App>(app), image = std::move(*image)] {
    auto a = weak.lock();
    if (!a) return;
    auto* tray = a->tray();
    if (tray == nullptr || !tray->has(kTrayId)) return;
    if (auto r = tray->set_icon(kTrayId, image); !r) base::log_warn("failed to update tray icon: " + r.error());
  });
}

}  // namespace zorvane::desktop
