// The `paste` command: the guards against stale and overlapping requests, the pre-check of the
// panel on the main thread, the paste job on the blocking pool, its log lines, and exactly one
// answer and one `paste_finished` notice for the onboarding window on every path.
#include <memory>
#include <string>

#include "core/util/log.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/paste_records.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/panel.hpp"
#include "desktop/paste.hpp"
#include "desktop/seams.hpp"
#include "desktop/state.hpp"

// GCC 12 reports asio's coroutine-frame allocator as a mismatched new/delete pair for coroutines
// that take references; the frame is allocated and freed by the same class operators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zorvane::desktop::ipc {
namespace {

using Outcome = tl::expected<PasteResult, PasteFailure>;

constexpr std::string_view kOnboardingLabel = "onboarding";

PasteFailure internal(std::string message) { return PasteFailure{FailInternal{std::move(message)}}; }

// Holds the paste-in-flight flag from a successful test-and-set to the end of the call (also when
// the call's task is dropped).
class PasteFlag {
 public:
  explicit PasteFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  PasteFlag(const PasteFlag&) = delete;
  PasteFlag& operator=(const PasteFlag&) = delete;
  ~PasteFlag() { release(); }
  void release() {
    if (flag_) std::exchange(flag_, nullptr)->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

std::string_view status_word(platform::PasteOutcome::Kind kind) {
  switch (kind) {
    case platform::PasteOutcome::Kind::CopiedOnly: return "CopiedOnly";
    case platform::PasteOutcome::Kind::Failed: return "Failed";
    case platform::PasteOutcome::Kind::Pasted: break;
  }
  return "Ok";
}

PasteStatus status_of(platform::PasteOutcome::Kind kind) {
  switch (kind) {
    case platform::PasteOutcome::Kind::CopiedOnly: return PasteStatus::CopiedOnly;
    case platform::PasteOutcome::Kind::Failed: return PasteStatus::Failed;
    case platform::PasteOutcome::Kind::Pasted: break;
  }
  return PasteStatus::Ok;
}

struct PasteJobResult {
  tl::expected<platform::PasteOutcome, PasteFailure> outcome;
  std::uint64_t latest_epoch = 0;
};

util::Task<Outcome> run_paste(const AsyncCall& call, const std::shared_ptr<AppState>& state, const std::string& id,
                              bool plain, std::optional<std::uint64_t> epoch, std::optional<std::string> text,
                              std::unique_ptr<PasteFlag>& flag) {
  if (!epoch) {
    util::log_warn("paste(" + id + ") rejected: no epoch");
    co_return tl::unexpected(PasteFailure{FailCancelled{}});
  }
  if (state->paste_lock()->exchange(true)) {
    util::log_warn("paste(" + id + ") rejected: another paste is in flight");
    co_return tl::unexpected(PasteFailure{FailBusy{}});
  }
  flag = std::make_unique<PasteFlag>(state->paste_lock());

  // Pre-check: the panel the page saw is still the one showing.
  auto precheck = co_await run_blocking_raw(call, [app = call.app, e = *epoch]() {
    std::weak_ptr<shell::App> weak = app;
    return run_on_main_thread_confirmed(*app, kMainThreadConfirmTimeout, [weak, e]() -> std::optional<PanelForPaste> {
      auto a = weak.lock();
      if (!a) return std::nullopt;
      return read_panel_for_paste(*a, e);
    });
  });
  if (!precheck) co_return tl::unexpected(internal("paste task join error: " + precheck.error()));
  if (!*precheck) co_return tl::unexpected(internal(precheck->error().message()));
  const std::optional<PanelForPaste> panel = **precheck;
  if (!panel) {
    util::log_warn("paste(" + id + ") rejected: stale or hidden panel (frontend epoch " + std::to_string(*epoch) + ")");
    co_return tl::unexpected(PasteFailure{FailCancelled{}});
  }

  // The settings are read on the blocking pool; unreadable settings count as collapsing.
  auto collapse = co_await run_blocking_raw(call, [store = state->core()]() {
    auto settings = store->read_settings();
    return !settings || settings->collapse_after_paste;
  });
  if (!collapse) co_return tl::unexpected(internal("paste task join error: " + collapse.error()));
  const bool stayed_open = panel->pinned || !*collapse;

  PasteRequest request;
  request.item_id = id;
  request.edited_text = std::move(text);
  request.plain = plain;
  request.epoch = panel->epoch;
  request.target = panel->paste_target;
  request.mark_used = !request.edited_text;
  request.reshow = stayed_open;
  request.latest_epoch->store(panel->epoch);
  auto job = co_await run_blocking_raw(call, [app = call.app, request]() {
    auto outcome = perform_paste(app, request);
    return PasteJobResult{std::move(outcome), request.latest_epoch->load()};
  });
  if (!job) co_return tl::unexpected(internal("paste task join error: " + job.error()));

  if (job->outcome) {
    const platform::PasteOutcome& out = *job->outcome;
    util::log_info("paste command completed: status=" + std::string(status_word(out.kind)) +
                   ", stayed_open=" + (stayed_open ? "true" : "false"));
    PasteResult result{status_of(out.kind), std::nullopt, std::nullopt, job->latest_epoch};
    if (out.kind != platform::PasteOutcome::Kind::Pasted && !out.message.empty()) result.message = out.message;
    co_return result;
  }

  util::log_warn("paste(" + id + ") rejected before pasting");
  const PasteFailure& failure = job->outcome.error();
  if (std::holds_alternative<ItemMissing>(failure.v)) {
    // The page's list still shows the item: refresh it from the top of the history.
    auto top = co_await run_blocking_raw(call, [store = state->core()]() -> std::optional<std::string> {
      auto page = store->search(store::SearchQuery{"", std::nullopt, 0, 1});
      if (!page || page->items.empty()) return std::nullopt;
      return page->items.front().id;
    });
    emit_items_changed(call.app, store::ItemsChanged{std::nullopt, std::nullopt, top ? *top : std::nullopt});
  }
  if (auto rejected = rejected_paste_status(failure, panel->epoch)) co_return *rejected;
  co_return tl::unexpected(failure);
}

util::Task<BodyResult> paste(AsyncCall call) {
  auto state = call.state<AppState>();
  const std::string id = call.text(0);
  const bool plain = call.flag(1) || call.opt_text(3).has_value();
  const std::optional<std::uint64_t> epoch = call.opt_count(2);
  std::unique_ptr<PasteFlag> flag;
  const Outcome outcome = co_await run_paste(call, state, id, plain, epoch, call.opt_text(3), flag);
  if (flag) flag->release();
  // Only the onboarding window gets it (nothing happens when it is not open). The detail is the
  // JSON writer's output alone; the page turns the event into its DOM event.
  call.app->emit_to(kOnboardingLabel, "paste_finished", paste_finished_detail(id, epoch, outcome));
  if (outcome) co_return json_value(*outcome);
  co_return tl::unexpected(error_record(outcome.error()));
}

}  // namespace

void install_paste_commands() { register_async_body("paste", paste); }

}  // namespace zorvane::desktop::ipc
