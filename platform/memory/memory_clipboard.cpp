/*
 * Simulates a system clipboard in memory, with setters that let a test script its contents,
 * windows and failures. New contents, from set_contents or try_write, raise the sequence number
 * and then notify the listener; a reader opens, reads entries by format and closes. mutex_ guards
 * the contents and the scripted state, while listener_mutex_ guards the callbacks and listening
 * errors. The two are not held together here, so callbacks and hooks may call the reading methods.
 */
#include "platform/memory/memory_clipboard.hpp"

#include <algorithm>
#include <utility>

#include "platform/readers.hpp"
#include "base/mutex.hpp"

namespace zorvane::platform {

void MemoryClipboard::set_contents(std::vector<Entry> entries, WindowId owner) {
  {
    base::MutexLock lock(mutex_);
    entries_ = std::move(entries);
    owner_ = owner;
    incomplete_ = false;
    ++sequence_;
  }
  changed();
}

// Reports a change with the same entries and owner: the sequence number moves and the incomplete
// mark is cleared, but the data stays.
void MemoryClipboard::touch() {
  {
    base::MutexLock lock(mutex_);
    ++sequence_;
    incomplete_ = false;
  }
  changed();
}

// Call without mutex_ held, since the listener may read the clipboard. It runs under
// listener_mutex_, so once stop_listening returns no call to it is still running; for the same
// reason it must not start or stop listening, or change the contents, itself.
void MemoryClipboard::changed() {
  base::MutexLock lock(listener_mutex_);
  if (listener_) listener_();
}

void MemoryClipboard::set_foreground(WindowId window) {
  base::MutexLock lock(mutex_);
  foreground_ = window;
}

void MemoryClipboard::add_window(WindowId window, WindowProcess process) {
  base::MutexLock lock(mutex_);
  windows_[window] = std::move(process);
}

void MemoryClipboard::fail_registration(std::string name) {
  base::MutexLock lock(mutex_);
  failing_registrations_.push_back(std::move(name));
}

void MemoryClipboard::fail_listening(PlatformError error) {
  base::MutexLock lock(listener_mutex_);
  listen_error_ = std::move(error);
}

// The count is shared by open() and try_write(): with 2, an open() and a try_write() can each use
// up one, and the next attempt goes through.
void MemoryClipboard::fail_next_opens(unsigned count) {
  base::MutexLock lock(mutex_);
  failing_opens_ = count;
}

void MemoryClipboard::on_open(std::function<void()> hook) {
  base::MutexLock lock(mutex_);
  on_open_ = std::move(hook);
}

void MemoryClipboard::on_close(std::function<void()> hook) {
  base::MutexLock lock(mutex_);
  on_close_ = std::move(hook);
}

unsigned MemoryClipboard::open_calls() const {
  base::MutexLock lock(mutex_);
  return open_calls_;
}

bool MemoryClipboard::is_open() const {
  base::MutexLock lock(mutex_);
  return open_;
}

Bytes MemoryClipboard::unicode_text_block(std::string_view utf8) {
  return encode_clipboard_text(utf8);
}

Bytes MemoryClipboard::dword_block(std::uint32_t value) {
  // Lowest byte first: 0x01020304 becomes 04 03 02 01.
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

FormatId MemoryClipboard::register_format(std::string_view name) {
  base::MutexLock lock(mutex_);
  // Looked up before the known names, so a name that already has an id can fail too. Each entry
  // fails one call, with the id 0.
  const auto failing = std::find(failing_registrations_.begin(), failing_registrations_.end(), name);
  if (failing != failing_registrations_.end()) {
    failing_registrations_.erase(failing);
    return 0;
  }
  if (const auto it = registered_.find(name); it != registered_.end()) return it->second;
  const FormatId id = next_format_++;
  registered_.emplace(std::string(name), id);
  return id;
}

std::uint32_t MemoryClipboard::sequence_number() {
  base::MutexLock lock(mutex_);
  return sequence_;
}

tl::expected<void, PlatformError> MemoryClipboard::start_listening(
    std::function<void()> on_change, LostCallback on_lost) {
  base::MutexLock lock(listener_mutex_);
  // Stays set, so every later start fails as well, and it takes precedence over an earlier loss.
  if (listen_error_) return tl::unexpected(*listen_error_);
  if (lost_) return tl::unexpected(*lost_);
  listener_ = std::move(on_change);
  lost_listener_ = std::move(on_lost);
  return {};
}

void MemoryClipboard::stop_listening() {
  base::MutexLock lock(listener_mutex_);
  listener_ = nullptr;
  lost_listener_ = nullptr;
}

void MemoryClipboard::lose(PlatformError error) {
  base::MutexLock lock(listener_mutex_);
  // The first loss counts. Its error is kept for later start_listening calls, and a second loss is
  // ignored.
  if (lost_) return;
  lost_ = error;
  listener_ = nullptr;
  // The callback is taken out before it is called, so it runs at most once per registration. It
  // runs under listener_mutex_.
  if (lost_listener_) std::exchange(lost_listener_, nullptr)(std::move(error));
}

// Call with mutex_ held and use the pointer before releasing it, as new contents invalidate it.
// The first of several entries with the same format wins.
const MemoryClipboard::Entry* MemoryClipboard::find(FormatId format) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.format == format; });
  return it == entries_.end() ? nullptr : &*it;
}

bool MemoryClipboard::format_available(FormatId format) {
  base::MutexLock lock(mutex_);
  return format != 0 && find(format) != nullptr;
}

bool MemoryClipboard::open() {
  std::function<void()> hook;
  {
    base::MutexLock lock(mutex_);
    ++open_calls_;
    if (failing_opens_ > 0) {
      --failing_opens_;
      return false;
    }
    open_ = true;
    // Copied here and called after the unlock, so the hook can use the clipboard, for example to
    // change its contents while it is open. A failed open runs no hook.
    hook = on_open_;
  }
  if (hook) hook();
  return true;
}

void MemoryClipboard::close() {
  std::function<void()> hook;
  {
    base::MutexLock lock(mutex_);
    open_ = false;
    hook = on_close_;
  }
  if (hook) hook();
}

std::optional<Bytes> MemoryClipboard::read_data(FormatId format, std::size_t max_bytes) {
  base::MutexLock lock(mutex_);
  const Entry* e = open_ ? find(format) : nullptr;
  if (e != nullptr && e->breaks) incomplete_ = true;
  // Data over the limit is refused whole, not cut: with max_bytes 4, 4 bytes are returned and 5
  // give none. An entry without data also gives none, though format_available reports it.
  if (e == nullptr || e->breaks || !e->data || e->data->size() > max_bytes) return std::nullopt;
  return *e->data;
}

std::optional<Bytes> MemoryClipboard::read_prefix(FormatId format, std::size_t count) {
  base::MutexLock lock(mutex_);
  const Entry* e = open_ ? find(format) : nullptr;
  if (e != nullptr && e->breaks) incomplete_ = true;
  if (e == nullptr || e->breaks || !e->data) return std::nullopt;
  // Short data is returned as it is: for 10 bytes, a count of 4 gives 4 and a count of 20 gives
  // 10.
  const std::size_t n = std::min(count, e->data->size());
  return Bytes(e->data->begin(), e->data->begin() + static_cast<std::ptrdiff_t>(n));
}

WindowId MemoryClipboard::owner_window() {
  base::MutexLock lock(mutex_);
  return owner_;
}

WindowId MemoryClipboard::foreground_window() {
  base::MutexLock lock(mutex_);
  return foreground_;
}

WindowProcess MemoryClipboard::window_process(WindowId window) {
  base::MutexLock lock(mutex_);
  const auto it = windows_.find(window);
  return it == windows_.end() ? WindowProcess{} : it->second;
}

bool MemoryClipboard::incomplete_transfer() {
  base::MutexLock lock(mutex_);
  return incomplete_;
}

std::vector<MemoryClipboard::Write> MemoryClipboard::writes() const {
  base::MutexLock lock(mutex_);
  return writes_;
}

void MemoryClipboard::fail_next_write(PlatformError error) {
  base::MutexLock lock(mutex_);
  write_error_ = std::move(error);
}

tl::expected<bool, PlatformError> MemoryClipboard::try_write(std::span<const ClipboardEntry> entries,
                                                             WriteSelections selections) {
  {
    base::MutexLock lock(mutex_);
    ++open_calls_;
    // Fails one write, and comes before the failing opens, so their count is left for the next
    // attempt.
    if (write_error_) return tl::unexpected(*std::exchange(write_error_, std::nullopt));
    if (failing_opens_ > 0) {
      --failing_opens_;
      return false;
    }
    // Only writes that go through are recorded. The open state is not consulted, and the open and
    // close hooks do not run.
    writes_.push_back({{entries.begin(), entries.end()}, selections});
    entries_.clear();
    for (const auto& e : entries) entries_.push_back({e.format, e.data});
    owner_ = 0;
    incomplete_ = false;
    ++sequence_;
  }
  changed();
  return true;
}

}  // namespace zorvane::platform
