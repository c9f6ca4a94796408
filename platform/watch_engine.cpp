#include "platform/watch_engine.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.hpp"
#include "base/hash.hpp"
#include "platform/platform_log.hpp"
#include "platform/readers.hpp"
#include "platform/unicode.hpp"

namespace zorvane::platform {
namespace {

constexpr std::uint64_t kSettleMs = 100;      // after the latest notice of a burst
constexpr std::uint64_t kMaxSettleMs = 450;   // after the first notice, at the latest
constexpr std::array<std::uint64_t, 5> kRetryDelaysMs = {50, 100, 200, 350, 600};
constexpr std::chrono::milliseconds kRecentTextWindow{500};
constexpr int kDueChangesPerCall = 4;

void append_part(base::Sha256& hash, const std::optional<std::string_view>& part) {
  if (!part) {
    hash.update(std::array<std::uint8_t, 1>{0});
    return;
  }
  std::array<std::uint8_t, 9> head{1};
  const std::uint64_t len = part->size();
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  hash.update(head);
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(part->data()), part->size()));
}

}  // namespace

WatchFormats WatchFormats::register_all(Clipboard& clipboard) {
  WatchFormats f;
  f.exclude_from_monitor =
      register_clipboard_format(clipboard, "ExcludeClipboardContentFromMonitorProcessing");
  f.can_include = register_clipboard_format(clipboard, "CanIncludeInClipboardHistory");
  f.can_upload = register_clipboard_format(clipboard, "CanUploadToCloudClipboard");
  f.viewer_ignore = register_clipboard_format(clipboard, "Clipboard Viewer Ignore");
  f.internal = register_clipboard_format(clipboard, "Zorvane.Internal");
  f.remote_owner = register_clipboard_format(clipboard, "dyn.com.rustdesk.owner");
  f.png = register_clipboard_format(clipboard, "PNG");
  f.rtf = register_clipboard_format(clipboard, "Rich Text Format");
  f.html = register_clipboard_format(clipboard, "HTML Format");
  f.drop_effect = register_clipboard_format(clipboard, "Preferred DropEffect");
  return f;
}

std::array<std::uint8_t, 32> text_capture_digest(std::string_view text,
                                                 const std::optional<std::string>& html,
                                                 const std::optional<Bytes>& rtf) {
  base::Sha256 hash;
  append_part(hash, text);
  append_part(hash, html ? std::optional<std::string_view>(*html) : std::nullopt);
  append_part(hash, rtf ? std::optional<std::string_view>(std::string_view(
                              reinterpret_cast<const char*>(rtf->data()), rtf->size()))
                        : std::nullopt);
  return hash.finish();
}

WatchEngine::WatchEngine(Clipboard& clipboard, WatchClock& clock,
                         std::shared_ptr<SharedCaptureFilter> filter, CaptureCallback callback,
                         AppNameLookup app_name)
    : clipboard_(clipboard),
      clock_(clock),
      filter_(std::move(filter)),
      callback_(std::move(callback)),
      app_name_(std::move(app_name)),
      formats_(WatchFormats::register_all(clipboard)),
      start_(clock.monotonic()),
      last_seq_(clipboard.sequence_number()) {}

std::uint64_t WatchEngine::now_ms() const {
  const auto elapsed = clock_.monotonic() - start_;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool WatchEngine::available(FormatId format) { return format_available(clipboard_, format); }

bool WatchEngine::marked_private() {
  return available(formats_.internal) || available(formats_.remote_owner);
}

void WatchEngine::on_clipboard_message(bool flush) {
  note_clipboard_change(clipboard_.sequence_number());
  if (flush && pending_ != Pending::Idle) {
    pending_ = Pending::Retry;
    retry_due_ms_ = now_ms();
  }
  capture_clipboard();
}

void WatchEngine::note_clipboard_change(std::uint32_t seq) {
  if (seq == last_seq_ || (pending_ != Pending::Idle && seq == pending_seq_)) return;
  // The owner's application, titled by the window the user works in when that is the owner's
  // own; else the window the user works in (an owner whose process is gone, as a forking xclip
  // leaves it).
  WindowProcess owner;
  if (const WindowId window = clipboard_.owner_window(); window != 0) owner = clipboard_.window_process(window);
  const WindowId front = clipboard_.foreground_window();
  const WindowProcess active = front != 0 ? clipboard_.window_process(front) : WindowProcess{};
  // What this program writes itself (a paste, the auto clipboard) carries its marker; a copy the
  // user makes in its windows does not, and is named after the program.
  const bool own = owner.process_id != 0 && owner.process_id == clipboard_.own_process_id() &&
                   available(formats_.internal);
  std::optional<CaptureSource> source = capture_source_of_owner(clipboard_, owner, active, own);
  // Content of this program's own write is never taken for the same source as the next owner's,
  // although neither may name an application: merged, the next copy would inherit our write's
  // silence and be lost.
  const bool silent = filter_->paused() || marked_private();
  std::optional<CaptureSkip> reason;
  if (available(formats_.exclude_from_monitor)) {
    reason = CaptureSkip::ExcludeFromMonitor;
  } else if (available(formats_.viewer_ignore)) {
    reason = CaptureSkip::ViewerIgnore;
  }
  const bool can_include = available(formats_.can_include);
  merge_pending_change(seq, std::move(source), own, reason, silent, can_include);
}

void WatchEngine::merge_pending_change(std::uint32_t seq, std::optional<CaptureSource> source, bool own,
                                       std::optional<CaptureSkip> reason, bool silent,
                                       bool can_include) {
  const std::uint64_t now = now_ms();
  std::optional<std::string> app;
  std::optional<std::string> title;
  if (source) {
    app = std::move(source->app);
    title = std::move(source->title);
  }
  // The title is the latest notice's, of the content that will be read.
  source_title_ = std::move(title);
  if (pending_ == Pending::Idle || app != source_app_ || own != own_) {
    const bool superseded = pending_ != Pending::Idle;
    const bool superseded_silent = silent_;
    const std::optional<CaptureSkip> superseded_reason = reason_;
    if (superseded) last_seq_ = pending_seq_;
    pending_ = Pending::Pending;
    source_app_ = std::move(app);
    own_ = own;
    first_seen_ms_ = last_seen_ms_ = now;
    reason_ = reason;
    retry_count_ = 0;
    pending_seq_ = seq;
    silent_ = silent;
    can_include_seen_ = can_include;
    if (superseded && !superseded_silent) {
      log_capture_skipped(capture_word(superseded_reason.value_or(CaptureSkip::Superseded)));
    }
    return;
  }
  if (retry_count_ > 0) first_seen_ms_ = now;
  last_seen_ms_ = now;
  pending_seq_ = seq;
  silent_ = silent_ || silent;
  if (!reason_) reason_ = reason;
  can_include_seen_ = can_include_seen_ || can_include;
  retry_count_ = 0;
  pending_ = Pending::Pending;
}

std::optional<std::uint64_t> WatchEngine::due_ms() const {
  switch (pending_) {
    case Pending::Pending: return std::min(last_seen_ms_ + kSettleMs, first_seen_ms_ + kMaxSettleMs);
    case Pending::Retry: return retry_due_ms_;
    case Pending::Idle: break;
  }
  return std::nullopt;
}

void WatchEngine::finish() {
  pending_ = Pending::Idle;
  last_seq_ = pending_seq_;
  source_app_.reset();
  source_title_.reset();
}

void WatchEngine::skip(CaptureSkip word) {
  log_capture_skipped(capture_word(word));
  finish();
}

void WatchEngine::fail(CaptureFailure word) {
  if (pending_ == Pending::Idle) return;
  if (retry_count_ < kRetryDelaysMs.size()) {
    retry_due_ms_ = now_ms() + kRetryDelaysMs[retry_count_];
    ++retry_count_;
    pending_ = Pending::Retry;
    return;
  }
  finish();
  log_capture_skipped(capture_word(word));
}

void WatchEngine::arm_timer() {
  const auto due = due_ms();
  if (!due) {
    timer_due_.reset();
    return;
  }
  const std::uint64_t now = now_ms();
  const std::uint64_t delay =
      *due > now ? std::min<std::uint64_t>(*due - now, std::numeric_limits<std::uint32_t>::max())
                 : 1;
  timer_due_ = now + delay;
}

void WatchEngine::capture_clipboard() {
  for (int round = 0; round < kDueChangesPerCall; ++round) {
    const auto due = due_ms();
    if (!due || *due > now_ms()) break;
    if (silent_) {
      finish();
      continue;
    }
    if (reason_) {
      skip(*reason_);
      continue;
    }
    if (const std::uint32_t seq = clipboard_.sequence_number(); seq != pending_seq_) {
      note_clipboard_change(seq);
      break;
    }
    if (filter_->paused() || marked_private()) {
      finish();
      continue;
    }
    if (!clipboard_.open()) {
      fail(CaptureFailure::ClipboardBusy);
      break;
    }
    CaptureFailure failure{};
    const Attempt attempt = attempt_capture(failure);
    if (attempt == Attempt::Renoted) break;
    if (attempt == Attempt::Failed) {
      fail(failure);
      break;
    }
  }
  arm_timer();
}

std::optional<CaptureSkip> WatchEngine::history_exclusion() {
  // History state: unknown, absent, or the value of the DWORD.
  enum class History : std::uint8_t { Unknown, Absent, Value };
  History state = History::Unknown;
  std::uint32_t value = 0;
  if (formats_.can_include != 0) {
    if (!clipboard_.format_available(formats_.can_include)) {
      state = History::Absent;
    } else if (const auto dword = read_clipboard_dword(clipboard_, formats_.can_include)) {
      state = History::Value;
      value = *dword;
    }
  }
  const bool allowed = state == History::Absent || (state == History::Value && value == 1);
  const bool exclude = available(formats_.exclude_from_monitor);
  if (state == History::Absent && can_include_seen_) {
    return exclude ? CaptureSkip::ExcludeFromMonitor : CaptureSkip::HistoryDenied;
  }
  if (exclude) return CaptureSkip::ExcludeFromMonitor;
  if (!allowed) return CaptureSkip::HistoryDenied;
  if (available(formats_.viewer_ignore)) return CaptureSkip::ViewerIgnore;
  return std::nullopt;
}

WatchEngine::Attempt WatchEngine::attempt_capture(CaptureFailure& failure) {
  // Every exit closes the clipboard before anything is logged or handed over.
  struct Closer {
    Clipboard& clipboard;
    bool open = true;
    void close() {
      if (open) clipboard.close();
      open = false;
    }
    ~Closer() { close(); }
  } closer{clipboard_};
  const auto skip_after_close = [&](CaptureSkip word) {
    closer.close();
    skip(word);
    return Attempt::Finished;
  };
  const auto finish_after_close = [&] {
    closer.close();
    finish();
    return Attempt::Finished;
  };
  const auto fail_with = [&](CaptureFailure word) {
    closer.close();
    failure = word;
    return Attempt::Failed;
  };
  // A read that failed because its owner broke the transfer off is not tried again: the content is
  // skipped, so that only whole transfers are ever recorded.
  const auto read_failed = [&](CaptureFailure word) {
    if (clipboard_.incomplete_transfer()) return skip_after_close(CaptureSkip::TransferIncomplete);
    return fail_with(word);
  };

  if (const std::uint32_t seq = clipboard_.sequence_number(); seq != pending_seq_) {
    closer.close();
    note_clipboard_change(seq);
    return Attempt::Renoted;
  }
  if (marked_private()) return finish_after_close();
  // Only tried: the clipboard is never held open while waiting for a settings writer.
  const auto snapshot = filter_->try_snapshot();
  if (!snapshot) return fail_with(CaptureFailure::SettingsBusy);
  if (snapshot->paused) return finish_after_close();
  if (const auto word = capture_skip_reason(*snapshot, CaptureKind::Text, source_app_)) {
    return skip_after_close(*word);
  }
  if (const auto word = history_exclusion()) return skip_after_close(*word);

  ClipboardCapture capture;
  capture.captured_at = clock_.wall_ms();

  const bool files = available(kFormatHdrop);
  std::optional<std::pair<FormatId, ClipboardImageKind>> image;
  for (const auto& [format, kind] : {std::pair{formats_.png, ClipboardImageKind::Png},
                                     std::pair{kFormatDibV5, ClipboardImageKind::DibV5},
                                     std::pair{kFormatDib, ClipboardImageKind::Dib}}) {
    if (available(format)) {
      image = {format, kind};
      break;
    }
  }
  const bool rich_available = available(formats_.rtf) || available(formats_.html);

  CaptureKind kind = CaptureKind::Text;
  std::optional<std::string> text;
  if (!files && (!image || rich_available) && available(kFormatUnicodeText)) {
    text = read_clipboard_text(clipboard_);
    if (!text) return read_failed(CaptureFailure::TextUnavailable);
    const bool blank = base::trim_white_space(*text).empty();
    if (!image && blank) return finish_after_close();
    kind = blank ? CaptureKind::Image : CaptureKind::Text;
  } else {
    if (!files && !image) {
      // Nothing usable, unless what the content offers could not even be learnt in whole.
      if (clipboard_.incomplete_transfer()) return skip_after_close(CaptureSkip::TransferIncomplete);
      return finish_after_close();
    }
    kind = files ? CaptureKind::Files : CaptureKind::Image;
  }
  if (const auto word = capture_skip_reason(*snapshot, kind, source_app_)) {
    return skip_after_close(*word);
  }

  switch (kind) {
    case CaptureKind::Text:
      capture.payload.value = CapturePayload::Text{std::move(*text)};
      break;
    case CaptureKind::Image: {
      auto bytes = read_clipboard_image(clipboard_, image->first, image->second);
      if (!bytes) return read_failed(CaptureFailure::DataUnavailable);
      capture.payload.value = CapturePayload::Image{std::move(*bytes), image->second};
      break;
    }
    case CaptureKind::Files: {
      if (const auto effect = read_clipboard_dword(clipboard_, formats_.drop_effect);
          effect && (*effect & 2) != 0) {
        write_stderr_line("captured cut files as copy references");
      }
      auto paths = read_clipboard_files(clipboard_);
      if (!paths) return read_failed(CaptureFailure::DataUnavailable);
      capture.payload.value = CapturePayload::Files{std::move(*paths)};
      break;
    }
  }
  if (kind == CaptureKind::Text && rich_available) {
    capture.rich = read_clipboard_rich(clipboard_, formats_.rtf, formats_.html);
  }
  capture.can_upload = cloud_upload_allowed(clipboard_, formats_.can_upload);
  closer.close();
  // A clipboard that cannot be locked (an X11 selection) may change between the reads of one
  // attempt, so what was read can mix two copies: the newer change takes the pending one's place.
  if (const std::uint32_t seq = clipboard_.sequence_number(); seq != pending_seq_) {
    note_clipboard_change(seq);
    return Attempt::Renoted;
  }

  if (kind == CaptureKind::Text && is_recent_text(capture)) {
    finish();
    return Attempt::Finished;
  }
  capture.source_app = source_app_;
  capture.source_title = source_title_;
  if (source_app_ && app_name_) capture.source_app_name = app_name_(*source_app_);
  finish();
  // The callback may flush or stop the watcher; the change is dealt with before it runs.
  callback_(std::move(capture));
  return Attempt::Finished;
}

bool WatchEngine::is_recent_text(const ClipboardCapture& capture) {
  const auto& text = std::get<CapturePayload::Text>(capture.payload.value).text;
  const auto digest = capture.rich ? text_capture_digest(text, capture.rich->html, capture.rich->rtf)
                                   : text_capture_digest(text, std::nullopt, std::nullopt);
  base::Sha256 hash;
  hash.update(digest);
  hash.update(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(capture.can_upload ? 1 : 0)});
  const auto key = hash.finish();
  const auto now = clock_.monotonic();
  if (recent_key_ == key && now - recent_at_ < kRecentTextWindow) return true;
  recent_key_ = key;
  recent_at_ = now;
  return false;
}

}  // namespace zorvane::platform
