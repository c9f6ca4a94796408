// A simulated clipboard for deterministic tests: content is set as a list of formats with their
// blocks, every change moves the sequence number on and notifies the listener at once (on the
// caller's thread), and opens can be made to fail. As a `ClipboardSink` it records every write's
// exact entry list, and its writes become the content (busy while opens are made to fail).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/clipboard_write.hpp"
#include "base/mutex.hpp"

namespace zorvane::platform {

class MemoryClipboard final : public Clipboard, public ClipboardSink {
 public:
  // The process id `window_process` gives this program's own windows.
  static constexpr std::uint32_t kOwnProcessId = 4242;

  // One offered format; a format without data is available but cannot be read. With `breaks`, its
  // owner breaks every transfer of it off: a read yields none and marks the content's transfer
  // incomplete.
  struct Entry {
    FormatId format = 0;
    std::optional<Bytes> data;
    bool breaks = false;
  };

  MemoryClipboard() = default;

  // Replaces the content as a program would that empties the clipboard and then sets these
  // formats. The owner is the window that wrote them (0 for none).
  void set_contents(std::vector<Entry> entries, WindowId owner = 0);
  // Changes the sequence number and notifies without touching the content (a program that
  // rewrites the same data).
  void touch();
  void set_foreground(WindowId window);
  void add_window(WindowId window, WindowProcess process);
  // The next registration of this name fails (identifier 0).
  void fail_registration(std::string name);
  // start_listening() fails with this error.
  void fail_listening(PlatformError error);
  // The clipboard is lost with this error, as a backend whose connection broke: the listener is
  // told (on the caller's thread), and later changes and start_listening() calls report nothing
  // but the loss.
  void lose(PlatformError error);
  // The next `count` calls of open() or write attempts fail (the clipboard is busy).
  void fail_next_opens(unsigned count);
  // Runs inside every successful open(), before it returns (e.g. to change the clipboard or to
  // lock the capture filter at that moment).
  void on_open(std::function<void()> hook);
  // Runs inside every close().
  void on_close(std::function<void()> hook);

  // Calls of open() and write attempts.
  [[nodiscard]] unsigned open_calls() const;
  struct Write {
    std::vector<ClipboardEntry> entries;
    WriteSelections selections = WriteSelections::Clipboard;
    friend bool operator==(const Write&, const Write&) = default;
  };
  // Every successful write, oldest first.
  [[nodiscard]] std::vector<Write> writes() const;
  // The next write attempt fails with this error.
  void fail_next_write(PlatformError error);
  [[nodiscard]] bool is_open() const;

  // The UTF-16LE, NUL-terminated block of a text (CF_UNICODETEXT).
  [[nodiscard]] static Bytes unicode_text_block(std::string_view utf8);
  // A 4-byte little-endian DWORD block.
  [[nodiscard]] static Bytes dword_block(std::uint32_t value);

  // Clipboard
  FormatId register_format(std::string_view name) override;
  std::uint32_t sequence_number() override;
  tl::expected<void, PlatformError> start_listening(std::function<void()> on_change,
                                                    LostCallback on_lost) override;
  void stop_listening() override;
  bool format_available(FormatId format) override;
  bool open() override;
  void close() override;
  std::optional<Bytes> read_data(FormatId format, std::size_t max_bytes) override;
  std::optional<Bytes> read_prefix(FormatId format, std::size_t count) override;
  WindowId owner_window() override;
  WindowId foreground_window() override;
  WindowProcess window_process(WindowId window) override;
  std::uint32_t own_process_id() override { return kOwnProcessId; }
  bool incomplete_transfer() override;

  // ClipboardSink
  tl::expected<bool, PlatformError> try_write(std::span<const ClipboardEntry> entries,
                                              WriteSelections selections) override;

 private:
  void changed();
  [[nodiscard]] const Entry* find(FormatId format) const REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
  WindowId owner_ GUARDED_BY(mutex_) = 0;
  bool incomplete_ = false;  // a read of the current content broke off
  WindowId foreground_ = 0;
  std::map<WindowId, WindowProcess> windows_;
  std::map<std::string, FormatId, std::less<>> registered_;
  std::vector<std::string> failing_registrations_;
  FormatId next_format_ = 0xC000;
  std::uint32_t sequence_ GUARDED_BY(mutex_) = 1;
  unsigned failing_opens_ = 0;
  unsigned open_calls_ = 0;
  bool open_ = false;
  std::vector<Write> writes_ GUARDED_BY(mutex_);
  std::optional<PlatformError> write_error_;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  // Serialises listener calls with stop_listening.
  base::Mutex listener_mutex_;
  std::function<void()> listener_ GUARDED_BY(listener_mutex_);
  LostCallback lost_listener_ GUARDED_BY(listener_mutex_);
  std::optional<PlatformError> listen_error_ GUARDED_BY(listener_mutex_);
  std::optional<PlatformError> lost_ GUARDED_BY(listener_mutex_);
};

}  // namespace zorvane::platform
