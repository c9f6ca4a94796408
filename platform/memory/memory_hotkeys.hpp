// Simulated global hotkeys for tests: combinations another program holds, presses delivered on the
// hotkey's own thread, the list of what is registered, and registrations made to fail.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hotkey.hpp"

namespace zorvane::platform {

class MemoryHotkeys final : public HotkeyBackend {
 public:
  MemoryHotkeys();
  ~MemoryHotkeys() override;

  // Another program holds this combination (canonical spec): registering it fails with
  // "RegisterHotKey({spec}) failed (may be occupied by another app): {kOccupiedText}".
  void occupy(std::string canonical_spec);
  void release(std::string_view canonical_spec);
  // The next `count` registrations fail with "RegisterHotKey({spec}) failed (may be occupied by
  // another app): {kFailedText}", whatever they ask for.
  void fail_next_registrations(unsigned count);

  // Runs the callback of the hotkey registered for this canonical spec on that hotkey's thread and
  // waits until it has returned (or until the thread was told to stop from inside the callback).
  // False when no such hotkey is registered.
  bool press(std::string_view canonical_spec);

  // Canonical specs registered now, in order of registration.
  [[nodiscard]] std::vector<std::string> registered() const;
  // How many registrations were attempted in all.
  [[nodiscard]] unsigned registration_attempts() const;

  static constexpr std::string_view kOccupiedText = "Hot key is already registered.";
  static constexpr std::string_view kFailedText = "simulated failure";

  tl::expected<std::unique_ptr<HotkeyGrab>, std::string> grab(std::uint32_t id, HotkeySpec spec) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zorvane::platform
