// The tray icon's picture. One worker thread, "tray-motion", owns the choice: other parts post
// events to it, it keeps a small state machine, picks the `TrayFrame` to show and asks the main
// thread to change the icon only when the choice changes. Between events it sleeps until the
// next moment the picture must change, and without any timer while nothing moves.
//
// Nothing else sets the tray icon, except the pause path when the worker refuses an event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/mutex.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/wait_clock.hpp"

namespace zorvane::desktop {

enum class TrayFrame : std::uint8_t { Rest, Paused, Offline, Attention, ReceiveCalm, SendCalm, SyncCalm };
inline constexpr std::size_t kTrayFrameCount = 7;

// The frame's name as logs show it ("Rest", "Paused", ...).
[[nodiscard]] std::string_view tray_frame_name(TrayFrame frame) noexcept;

// LAN sync's health for the picture.
inline constexpr std::uint8_t kPeerHealthUnknown = 0;  // no peer state available
inline constexpr std::uint8_t kPeerHealthOk = 1;
inline constexpr std::uint8_t kPeerHealthNoPeers = 2;
inline constexpr std::uint8_t kPeerHealthProblem = 3;

struct SetPaused {
  bool paused = false;
};
struct PeerHealth {
  std::uint8_t health = kPeerHealthUnknown;
};
// Items from another device were applied.
struct RemoteChange {};
// A new item was stored here.
struct LocalInsert {};
// A LAN media download started (active) or ended; the key names the download.
struct Transfer {
  std::string key;
  bool active = false;
};
using TrayMotionEvent = std::variant<SetPaused, PeerHealth, RemoteChange, LocalInsert, Transfer>;

// The worker's state machine over a monotonic clock. Not thread-safe: it belongs to the worker.
class TrayMotionState {
 public:
  using time_point = shell::WaitClock::time_point;
  using duration = shell::WaitClock::duration;

  TrayMotionState(bool paused, std::uint8_t peer_health) : paused_(paused), peer_health_(peer_health) {}

  void apply(const TrayMotionEvent& event, time_point now);
  // The frame to show now; may end a pulse or a transfer and start a deferred remote pulse.
  [[nodiscard]] TrayFrame choose(time_point now);
  // How long until the picture may change by itself; none when nothing moves.
  [[nodiscard]] std::optional<duration> next_wake(time_point now) const;

 private:
  [[nodiscard]] bool recent(time_point now) const;
  void start_pulse(time_point now, bool local);

  bool paused_;
  std::uint8_t peer_health_;
  std::optional<time_point> pulse_start_;
  bool pulse_local_ = false;
  std::optional<time_point> last_pulse_at_;
  bool remote_pulse_deferred_ = false;
  std::set<std::string> transfers_;
  std::optional<time_point> transfer_since_;
  std::optional<time_point> transfer_until_;
};

// The worker's unbounded multi-producer queue. `close` ends the worker; later sends are refused.
class TrayMotionQueue {
 public:
  [[nodiscard]] bool send(TrayMotionEvent event);
  void close();
  [[nodiscard]] bool closed();

  // The worker's loop: shows the starting frame's changes through `show`, applies events and
  // sleeps on `clock` until the next change or event. Returns when the queue is closed.
  void run(shell::WaitClock& clock, TrayMotionState state, TrayFrame shown,
           const std::function<void(TrayFrame)>& show);

  // Times the worker woke up (an event or a timed change), for tests and benchmarks.
  [[nodiscard]] std::uint64_t wakeups();

 private:
  base::Mutex mutex_;
  std::condition_variable cv_;
  std::deque<TrayMotionEvent> events_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  std::uint64_t wakeups_ GUARDED_BY(mutex_) = 0;
};

struct PeerState;
struct TrayState;

// LAN sync's health the worker starts with: unknown without the LAN runtime; with it, by the
// group state's problem alone, so that a group not open yet (or never, while the keyring does not
// answer) counts as healthy and a local copy pulses. Later group changes post their own health.
// The LAN runtime's overload is LAN sync's: desktop/lan/lan_sync.hpp.
[[nodiscard]] std::uint8_t peer_health_at_start(const PeerState& state) noexcept;

// Starts the worker of `tray` (the application's tray state, which keeps its queue) with the
// picture `build_tray` set (Paused when `paused`, else Rest) and the health `peer_health` reads on
// the worker (unknown without it). A call while that tray's worker runs does nothing.
void start_tray_motion(const shell::AppHandle& app, TrayState& tray, bool paused,
                       std::function<std::uint8_t()> peer_health);

// Sends the event to the worker running for `tray`; false (the event dropped) when none runs or
// there is no tray state.
[[nodiscard]] bool post_tray_motion(TrayState* tray, TrayMotionEvent event);

// Decodes the frame and posts the icon change to the main thread without waiting.
void show_tray_frame(const shell::AppHandle& app, TrayFrame frame);

}  // namespace zorvane::desktop
