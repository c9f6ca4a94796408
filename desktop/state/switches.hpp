// The two switches the settings keep as marker files in the data directory rather than in the
// history: whether captures of an unknown source are recorded, and whether the automatic clipboard
// writer runs. Setup reads them; the settings commands show and change them.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "base/mutex.hpp"

namespace zorvane::desktop {

// The record-unknown-source switch: a flag mirroring the marker file "record-unknown-source-on"
// of the data directory, set once by setup from the marker. The application's state keeps it.
// Any thread.
class UnknownSourceSwitch {
 public:
  void read(const std::filesystem::path& data);
  [[nodiscard]] bool on() const;
  [[nodiscard]] std::optional<std::filesystem::path> marker() const;
  // Creates or removes the marker, then sets the switch (without a marker, only the switch);
  // whether it changed, or the marker's I/O error text (the switch then stays).
  [[nodiscard]] tl::expected<bool, std::string> set(bool on);

 private:
  mutable base::Mutex mutex_;
  bool on_ GUARDED_BY(mutex_) = false;
  std::optional<std::filesystem::path> marker_ GUARDED_BY(mutex_);
};

// The automatic clipboard switch: true while "auto-clipboard-off" does not exist.
struct AutoClipboardSwitch {
  std::filesystem::path marker;
  std::shared_ptr<std::atomic<bool>> on;
};
[[nodiscard]] AutoClipboardSwitch read_auto_clipboard_off_marker(const std::filesystem::path& data_dir);
// Removes the marker for on, creates it for off (without a marker path, only the value changes);
// whether the switch changed, or the marker's I/O error text (the switch then stays).
[[nodiscard]] tl::expected<bool, std::string> save_auto_clipboard_setting(AutoClipboardSwitch& sw, bool on);

}  // namespace zorvane::desktop
