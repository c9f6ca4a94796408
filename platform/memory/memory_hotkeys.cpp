/*
 * Hands presses from a test's thread to the thread that runs a hotkey's grab, and waits for the
 * callback to finish. grab() puts a registration in the shared list and returns an object whose
 * run() loops on it; press() raises `queued`, and run() calls the callback and raises `done`. One
 * mutex guards this state and one condition variable wakes both sides. wake_for_stop() ends the
 * loop, and the registration leaves the list as run() returns.
 */
#include "platform/memory/memory_hotkeys.hpp"
#include "base/mutex.hpp"

#include <algorithm>

namespace zorvane::platform {

// Owned jointly by MemoryHotkeys and its grabs, so a grab that is still running keeps the state
// alive after the MemoryHotkeys object is gone.
struct MemoryHotkeys::Shared {
  struct Registration {
    std::uint32_t id = 0;
    std::string spec;
    // Presses waiting for the hotkey thread; each finished press counts up `done`.
    std::uint64_t queued = 0;
    std::uint64_t done = 0;
    // Once set it stays set. press() and registered() then pass the registration over, while
    // grab() still treats its spec as taken until run() has removed it.
    bool stopping = false;
  };

  mutable base::Mutex mu;
  std::condition_variable cv;
  std::set<std::string, std::less<>> occupied GUARDED_BY(mu);
  unsigned failing GUARDED_BY(mu) = 0;
  unsigned attempts GUARDED_BY(mu) = 0;
  std::vector<std::shared_ptr<Registration>> registrations GUARDED_BY(mu);
};

namespace {

class MemoryGrab final : public HotkeyGrab {
 public:
  MemoryGrab(std::shared_ptr<MemoryHotkeys::Shared> shared,
             std::shared_ptr<MemoryHotkeys::Shared::Registration> reg)
      : shared_(std::move(shared)), reg_(std::move(reg)) {}

  // Each pass runs one callback. If two threads press at once, they get tickets 1 and 2 and
  // `queued` is 2; the first pass sets `done` to 1 and frees the first caller, the second sets it
  // to 2 and frees the other.
  tl::expected<void, std::string> run(const std::function<void()>& on_press) override {
    base::MutexLock lock(shared_->mu);
    for (;;) {
      shared_->cv.wait(lock, [&]() REQUIRES(shared_->mu) { return reg_->stopping || reg_->done < reg_->queued; });
      if (reg_->stopping) break;
      // The callback runs without the mutex, so it can call methods that lock it, such as
      // registered() or wake_for_stop(), without deadlock.
      lock.unlock();
      on_press();
      lock.lock();
      ++reg_->done;
      shared_->cv.notify_all();
    }
    // A press still queued will never run.
    reg_->done = reg_->queued;
    auto& regs = shared_->registrations;
    regs.erase(std::remove(regs.begin(), regs.end(), reg_), regs.end());
    shared_->cv.notify_all();
    return {};
  }

  // Only sets the flag: a callback already in progress finishes before run() sees it.
  void wake_for_stop() noexcept override {
    base::MutexLock lock(shared_->mu);
    reg_->stopping = true;
    shared_->cv.notify_all();
  }

 private:
  std::shared_ptr<MemoryHotkeys::Shared> shared_;
  std::shared_ptr<MemoryHotkeys::Shared::Registration> reg_;
};

}  // namespace

MemoryHotkeys::MemoryHotkeys() : shared_(std::make_shared<Shared>()) {}
MemoryHotkeys::~MemoryHotkeys() = default;

void MemoryHotkeys::occupy(std::string canonical_spec) {
  base::MutexLock lock(shared_->mu);
  shared_->occupied.insert(std::move(canonical_spec));
}

void MemoryHotkeys::release(std::string_view canonical_spec) {
  base::MutexLock lock(shared_->mu);
  if (auto it = shared_->occupied.find(canonical_spec); it != shared_->occupied.end()) shared_->occupied.erase(it);
}

void MemoryHotkeys::fail_next_registrations(unsigned count) {
  base::MutexLock lock(shared_->mu);
  shared_->failing = count;
}

bool MemoryHotkeys::press(std::string_view canonical_spec) {
  base::MutexLock lock(shared_->mu);
  auto& regs = shared_->registrations;
  const auto it = std::find_if(regs.begin(), regs.end(), [&](const auto& r) { return r->spec == canonical_spec && !r->stopping; });
  if (it == regs.end()) return false;
  // A copy of the pointer, not a reference into the list, because run() may erase the list's
  // element during the wait below.
  const std::shared_ptr<Shared::Registration> reg = *it;
  const std::uint64_t ticket = ++reg->queued;
  shared_->cv.notify_all();
  shared_->cv.wait(lock, [&]() REQUIRES(shared_->mu) { return reg->done >= ticket || reg->stopping; });
  return true;
}

std::vector<std::string> MemoryHotkeys::registered() const {
  base::MutexLock lock(shared_->mu);
  std::vector<std::string> out;
  for (const auto& r : shared_->registrations) {
    if (!r->stopping) out.push_back(r->spec);
  }
  return out;
}

unsigned MemoryHotkeys::registration_attempts() const {
  base::MutexLock lock(shared_->mu);
  return shared_->attempts;
}

tl::expected<std::unique_ptr<HotkeyGrab>, std::string> MemoryHotkeys::grab(std::uint32_t id, HotkeySpec spec) {
  // Specs are compared as the text fmt() gives, so occupy(), release() and press() need that same
  // form to match.
  const std::string canonical = spec.fmt();
  const auto refused = [&](std::string_view why) {
    return tl::unexpected(hotkey_refused_text(canonical, why));
  };
  base::MutexLock lock(shared_->mu);
  // Counted before the checks, so refused attempts are included. An injected failure comes next
  // and uses up one of its count even when the spec is occupied as well.
  ++shared_->attempts;
  if (shared_->failing > 0) {
    --shared_->failing;
    return refused(kFailedText);
  }
  // A combination held by another program, or by another registration of this one, is refused the
  // same way.
  const bool held = shared_->occupied.contains(canonical) ||
                    std::any_of(shared_->registrations.begin(), shared_->registrations.end(),
                                [&](const auto& r) { return r->spec == canonical; });
  if (held) return refused(kOccupiedText);
  auto reg = std::make_shared<Shared::Registration>();
  reg->id = id;
  reg->spec = canonical;
  shared_->registrations.push_back(reg);
  return std::make_unique<MemoryGrab>(shared_, std::move(reg));
}

}  // namespace zorvane::platform
