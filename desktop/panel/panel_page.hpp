// Whether the panel's page has its list yet. A web page draws nothing of the history before the
// answer to its first list query, and a panel shown before it maps blank; the first show after
// start waits for that answer (for a bounded time). Managed state; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "base/watch.hpp"

namespace zorvane::desktop {

class PanelPageList {
 public:
  enum class Stage : std::uint8_t { NoPage, Loading, Listed };

  // The panel's window draws a web page that is still loading (at start, once the window exists).
  void expect_page() {
    stage_.update([](Stage& s) {
      if (s == Stage::NoPage) s = Stage::Loading;
    });
  }
  // The page has had the answer to a list query.
  void listed() {
    if (stage_.get() != Stage::Listed) stage_.set(Stage::Listed);
  }
  [[nodiscard]] Stage stage() const { return stage_.get(); }

  // How long a wait for the list lasts at most, and how long the page is then given to draw it
  // (the answer reaches the page, which draws it at its next frames).
  static constexpr std::chrono::milliseconds kListWait{3000};
  static constexpr std::chrono::milliseconds kListDrawn{150};

  // Waits while the page is loading (at most kListWait), then for it to draw the list; whether it
  // waited at all. Never on the main thread, which is what loads the page.
  bool wait_drawn() {
    if (!wait_listed(kListWait)) return false;
    if (stage() == Stage::Listed) std::this_thread::sleep_for(kListDrawn);
    return true;
  }

  // Waits while the page is loading, at most `limit`; whether it waited at all.
  bool wait_listed(std::chrono::milliseconds limit) {
    auto seen = stage_.snapshot();
    if (seen.value != Stage::Loading) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen.value == Stage::Loading) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto next = stage_.wait_changed_for(seen.version, left);
      if (!next) break;
      seen = *next;
    }
    return true;
  }

 private:
  base::Watch<Stage> stage_{Stage::NoPage};
};

}  // namespace zorvane::desktop
