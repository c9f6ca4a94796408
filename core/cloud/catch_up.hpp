#pragma once
// The catch-up task of an engine run: pulls the operations other devices posted, page by page from
// the stored last_seq, and applies each page in one store transaction; runs the full history pass
// when one is due (after an expired cursor); resumes a paused device when the server answers
// normally. Between passes it waits for the stream's wake-up or the idle interval.
//
// The task keeps only its failure count; every pass reads its starting point from the store (the
// stored last_seq and the kv keys "sync_catching_up" and "sync_history").

#include <cstdint>
#include <memory>
#include <optional>

#include "core/cloud/apply_page.hpp"
#include "core/cloud/engine.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::cloud {

inline constexpr std::uint32_t kPullPageLimit = 500;

// What a pass reads before it asks the server.
struct CatchUpStart {
  std::uint64_t after = 0;
  bool catching_up = false;
  store::SyncHistory history;
};

// The page's apply mode and target for a history state: the history pass ends at its stored
// bound, else at the page's head.
struct PagePlan {
  CatchUpMode mode = CatchUpMode::Normal;
  std::int64_t target = 0;
};
[[nodiscard]] PagePlan plan_page(const store::SyncHistory& history, bool has_more, std::uint64_t head_seq);

// After an applied page: go straight on with the next pass (none), or end the pass.
[[nodiscard]] std::optional<StepOutcome> after_applied_page(CatchUpMode mode, bool has_more, std::uint64_t after,
                                                            std::int64_t new_last_seq);

// One pass; none means: start the next pass at once.
Task<OrCancelled<std::optional<StepOutcome>>> catch_up_pass(EngineRun& run);

// The task body (spawned fourth of a run's seven tasks). Ends when a pass ends Stop or the run's
// stop token fires during a wait.
Task<TaskEnd> catch_up_task(std::shared_ptr<EngineRun> run);

}  // namespace zorvane::cloud
