/*
 * Decides whether the newest item from another device goes onto the local clipboard, and writes
 * it. A wake-up makes the thread run a step, which reads that item, compares it with last_done,
 * applies the rules and, if they say write, takes the write gate. The content is then loaded and
 * the rules run again on a fresh context just before the write. Skips, successes and failures move
 * last_done forward, while waiting for media or for the gate leaves it alone. last_done has no
 * lock, so mark_present_items_handled belongs before the thread starts.
 */
#include "desktop/paste/auto_clipboard.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include "base/expected_macros.hpp"
#include "base/ids.hpp"
#include "base/mutex.hpp"
#include "desktop/paste/paste.hpp"

namespace zorvane::desktop {
namespace {

constexpr std::chrono::milliseconds kBusyRetry{300};

// Forwards each read to the store and shares its ownership, so the store lives at least as long as
// this adapter.
class StoreReads final : public AutoClipboardStore {
 public:
  explicit StoreReads(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  store::StoreResult<std::optional<store::HistoryItem>> latest_remote_item() override {
    return store_->latest_remote_item();
  }
  store::StoreResult<std::optional<store::SyncState>> get_sync_state() override { return store_->get_sync_state(); }
  store::StoreResult<store::ItemContent> item_content(std::string_view id) override { return store_->item_content(id); }
  store::StoreResult<std::optional<store::CapturedRich>> item_rich(std::string_view id) override {
    return store_->item_rich(id);
  }
  store::StoreResult<std::optional<std::vector<std::uint8_t>>> read_item_blob(std::string_view id) override {
    return store_->read_item_blob(id);
  }

 private:
  std::shared_ptr<store::Store> store_;
};

void log_to(const std::function<void(base::LogLevel, std::string_view)>& log, base::LogLevel level,
            std::string_view message) {
  if (log) {
    log(level, message);
  } else {
    base::log_line(level, message);
  }
}

// a - b, held at the limits of int64 instead of overflowing.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // The sign of b tells the direction: a - b can pass the maximum only when b is negative. So
    // the maximum minus -1 stays at the maximum, and the minimum minus 1 stays at the minimum.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// |a - b| > limit, without overflow.
bool farther_than(std::int64_t a, std::int64_t b, std::int64_t limit) {
  const std::int64_t d = saturating_sub(a, b);
  // The limit itself is still near: with 120'000, a distance of 120'000 in either direction gives
  // false and 120'001 gives true.
  return d > limit || d < -limit;
}

// The decision keeps only a view of the reason, so pass a literal or text that outlives the
// decision.
AutoClipboardDecision skip(std::string_view reason) { return {AutoClipboardAction::Skip, reason}; }
constexpr AutoClipboardDecision kWrite{AutoClipboardAction::Write, {}};

std::string skipped(std::string_view reason) { return "skipped (" + std::string(reason) + ")"; }

// The decision repeated just before writing: a skip ends the path with its message.
std::optional<std::string> recheck(AutoClipboardWorker& worker, const store::HistoryItem& item, AutoClipboardCheck check) {
  // Flushing comes first so that a local copy still pending can reach last_local before the
  // context is read; otherwise the write could replace a newer local copy.
  if (worker.flush) worker.flush();
  const auto d = decide_auto_clipboard(item, read_auto_clipboard_context(worker), check);
  if (d.action == AutoClipboardAction::Skip) return skipped(d.reason);
  return std::nullopt;
}

tl::expected<std::string, std::string> write_payload(AutoClipboardWorker& worker,
                                                     const platform::ClipboardPayload& payload) {
  if (!worker.clipboard) return tl::unexpected(std::string("clipboard unavailable"));
  ZV_TRY(platform::write_clipboard_payload(*worker.clipboard, payload, worker.write_options), error.message());
  return std::string("written");
}

tl::expected<std::string, std::string> write_text_item(AutoClipboardWorker& worker, const store::HistoryItem& item) {
  auto content = worker.store->item_content(item.id);
  if (!content || !content->text) return tl::unexpected(std::string("text unavailable"));
  std::optional<store::CapturedRich> rich;
  // Rich content is optional: if it is absent or its read fails, the plain text is still written.
  if (auto r = worker.store->item_rich(item.id); r && *r) rich = std::move(**r);
  // A skip is returned as a value, not an error, so the step logs it as skipped and not as a
  // failed write.
  if (auto skip_message = recheck(worker, item, AutoClipboardCheck::BeforeTextWrite)) return *skip_message;
  ZV_ASSIGN_OR_RETURN(auto payload,
      clipboard_payload_for(PasteText{std::move(*content->text), std::move(rich)}, false));
  return write_payload(worker, payload);
}

tl::expected<std::string, std::string> write_image_item(AutoClipboardWorker& worker, const store::HistoryItem& item) {
  auto bytes = worker.store->read_item_blob(item.id);
  if (!bytes || !*bytes) return tl::unexpected(std::string("original unavailable"));
  // The decision can test the size only when the item records one, so the loaded bytes are
  // measured too. Exactly the maximum is accepted.
  if ((*bytes)->size() > kAutoClipboardMaxImageBytes) return tl::unexpected(std::string("image too large"));
  return write_auto_clipboard(worker, **bytes, item);
}

}  // namespace

std::shared_ptr<AutoClipboardStore> auto_clipboard_store(std::shared_ptr<store::Store> store) {
  return std::make_shared<StoreReads>(std::move(store));
}

// The first rule that fails gives the reason, so the order decides what is logged. The context is
// passed in, which keeps the rules free of clocks and store reads.
AutoClipboardDecision decide_auto_clipboard(const store::HistoryItem& item, const AutoClipboardContext& c,
                                            AutoClipboardCheck check) {
  using store::ItemKindCode;
  if (!c.enabled) return skip("off");
  if (!c.syncing) return skip("not syncing");
  // An item created exactly at since_ms passes; only older ones count as history.
  if (item.created_at < c.since_ms) return skip("history");
  if (farther_than(c.now_ms, item.created_at, kAutoClipboardFreshMs)) return skip("stale");
  // On equal times the local copy wins. With no local capture the time stays 0, so an item with a
  // positive creation time passes.
  if (c.last_local_ms >= item.created_at) return skip("local copy is newer");
  if (check == AutoClipboardCheck::BeforeTextWrite) return kWrite;
  const bool image = item.kind == ItemKindCode::Image;
  // The rule above leaves only items newer than the local copy, so the difference is positive. For
  // a local image at 10'000, a remote image at 11'000 is skipped and one at 11'001 goes on.
  if (image && c.last_local_was_image && saturating_sub(item.created_at, c.last_local_ms) <= kAutoClipboardImageEchoMs) {
    return skip("recent local image");
  }
  if (item.kind == ItemKindCode::Text) return kWrite;
  if (image && item.byte_size && *item.byte_size > kAutoClipboardMaxImageBytes) return skip("image too large");
  // Only the full check can wait; the check before an image write runs with the bytes already
  // loaded.
  if (image && !item.has_local_media && check == AutoClipboardCheck::Full) return {AutoClipboardAction::Wait, {}};
  if (image) return kWrite;
  return skip("file");
}

std::optional<store::HistoryItem> read_auto_clipboard_state(AutoClipboardStore& store,
                                                            const std::function<void(base::LogLevel, std::string_view)>& log) {
  auto latest = store.latest_remote_item();
  if (!latest) {
    log_to(log, base::LogLevel::Warn, "auto clipboard: read failed: " + latest.error().message());
    return std::nullopt;
  }
  return std::move(*latest);
}

AutoClipboardContext read_auto_clipboard_context(AutoClipboardWorker& worker) {
  AutoClipboardContext c;
  c.enabled = worker.enabled && worker.enabled->load();
  c.now_ms = worker.now_ms ? worker.now_ms() : base::now_ms();
  // A LAN join time takes precedence, and the stored sync state is read only without one. If
  // neither is available, or that read fails, syncing stays false and the item is skipped.
  if (auto joined = worker.lan_join_time ? worker.lan_join_time() : std::nullopt) {
    c.syncing = true;
    c.since_ms = *joined;
  } else if (auto state = worker.store->get_sync_state(); state && *state) {
    c.syncing = true;
    c.since_ms = (*state)->logged_in_at;
  }
  if (worker.last_local) {
    // Both fields are copied under one lock so that the time and the image flag belong to the same
    // capture.
    base::MutexLock g(worker.last_local->mutex);
    c.last_local_ms = worker.last_local->at_ms;
    c.last_local_was_image = worker.last_local->was_image;
  }
  return c;
}

tl::expected<std::string, std::string> write_auto_clipboard(AutoClipboardWorker& worker,
                                                            const std::vector<std::uint8_t>& png,
                                                            const store::HistoryItem& item) {
  // Decoded and converted before the last look at the clipboard, so the write follows it closely.
  ZV_ASSIGN_OR_RETURN(auto payload, clipboard_payload_for(PasteImage{png}, false));
  if (auto skip_message = recheck(worker, item, AutoClipboardCheck::BeforeImageWrite)) return *skip_message;
  return write_payload(worker, payload);
}

void mark_present_items_handled(AutoClipboardWorker& worker) {
  // With no remote item, or after a failed read, last_done stays as it was.
  if (auto newest = read_auto_clipboard_state(*worker.store, worker.log)) {
    worker.last_done = AutoClipboardMark{newest->created_at, std::move(newest->id)};
  }
}

void finish_auto_clipboard_item(AutoClipboardWorker& worker, AutoClipboardMark mark, std::string_view message) {
  // The id is logged before the mark is moved into last_done.
  log_to(worker.log, base::LogLevel::Info, "auto clipboard: " + mark.second + " " + std::string(message));
  worker.last_done = std::move(mark);
}

bool auto_clipboard_step(AutoClipboardWorker& worker) {
  auto item = read_auto_clipboard_state(*worker.store, worker.log);
  if (!item) return false;
  AutoClipboardMark mark{item->created_at, item->id};
  // Pairs compare by time, then id: after (100, "b"), the item (100, "a") is ignored and (100,
  // "c") is handled. An older item that becomes the newest after a deletion is ignored too.
  if (worker.last_done && !(*worker.last_done < mark)) return false;

  const auto decision = decide_auto_clipboard(*item, read_auto_clipboard_context(worker));
  if (decision.action == AutoClipboardAction::Skip) {
    finish_auto_clipboard_item(worker, std::move(mark), skipped(decision.reason));
    return false;
  }
  if (decision.action == AutoClipboardAction::Wait) return false;  // looked at again once its media is here

  // exchange returns the previous value: true means another holder has the gate, which stays set,
  // and the unmarked item is tried again. False means this step now owns the gate and must clear
  // it below.
  if (worker.write_gate && worker.write_gate->exchange(true)) return true;  // a paste holds the clipboard
  auto outcome = item->kind == store::ItemKindCode::Text ? write_text_item(worker, *item) : write_image_item(worker, *item);
  // A failed write also marks the item handled, so it is not repeated on the next wake-up.
  finish_auto_clipboard_item(worker, std::move(mark), outcome ? *outcome : "write failed: " + outcome.error());
  if (worker.write_gate) worker.write_gate->store(false);
  return false;
}

void run_auto_clipboard_thread(AutoClipboardWorker& worker, WakeChannel& wake, shell::WaitClock& clock) {
  for (;;) {
    if (wake.receive(clock, std::nullopt) == WakeChannel::Received::Closed) return;
    for (;;) {
      // Draining before the step folds a burst of wake-ups into one, while a wake-up sent during
      // the step stays queued for another pass.
      wake.drain();
      if (!auto_clipboard_step(worker)) break;
      // A new wake-up or the end of the delay both lead to another step, which reads the newest
      // item afresh, so a later arrival replaces the one that was held up.
      if (wake.receive(clock, kBusyRetry) == WakeChannel::Received::Closed) return;
    }
  }
}

}  // namespace zorvane::desktop
