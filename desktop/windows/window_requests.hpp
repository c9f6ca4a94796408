// What the settings and onboarding windows ask of the pages between them: the settings page a
// caller wants the settings window to show, and the onboarding phase the panel page follows. One
// of each per application, made by the start-up before the first window and reached through the
// windows' links.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

// A request for the settings window to show one of its pages; a newer request replaces an older
// one, and only an acknowledgement of the same seq clears it.
struct SettingsPageRequest {
  std::uint64_t seq = 0;
  std::string page;
  friend bool operator==(const SettingsPageRequest&, const SettingsPageRequest&) = default;
};

template <json::SelfOf<SettingsPageRequest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("seq", v.seq), json::field("page", v.page));
}

// The pending settings page request. Any thread.
class SettingsPageRequests {
 public:
  // The pending request, left pending.
  [[nodiscard]] std::optional<SettingsPageRequest> pending() const;
  // Replaces any pending request with `page` under the next sequence number and returns it.
  SettingsPageRequest request(std::string page);
  // Clears the pending request when its seq is `seq`; a request with another seq stays.
  void ack(std::uint64_t seq);

 private:
  mutable base::Mutex mutex_;
  std::optional<SettingsPageRequest> pending_ GUARDED_BY(mutex_);
  std::uint64_t seq_ GUARDED_BY(mutex_) = 0;
};

// The onboarding phase ("summon", "paste") the onboarding window last set, if any. Any thread.
class OnboardingPhase {
 public:
  [[nodiscard]] std::optional<std::string> get() const;
  // Stores `phase` when it differs from the current one and then calls `changed` with it, still
  // under the lock, so that two changes close together are announced in the order they were
  // stored. `changed` may post to the main thread but must never wait for it, nor for anything
  // that takes this lock. True when the phase changed.
  bool set(std::optional<std::string> phase, const std::function<void(const std::optional<std::string>&)>& changed = {});

 private:
  mutable base::Mutex mutex_;
  std::optional<std::string> phase_ GUARDED_BY(mutex_);
};

}  // namespace zorvane::desktop
