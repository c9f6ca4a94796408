#pragma once
// The steps of the engine's main loop (engine_main_loop in engine.hpp), for tests and benchmarks.

#include <vector>

#include <tl/expected.hpp>

#include "core/cloud/engine.hpp"
#include "core/sync/ops_records.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::cloud {

// The ops sent, given back unchanged, with the server's answer or the request's error.
struct PushAnswer {
  std::vector<store::OpWire> ops;
  tl::expected<sync::PostOpsResponse, ApiError> answer = tl::unexpected(ApiError{});
};
// POST /v0/ops with the run's current token. A request in flight is not interrupted by a stop.
Task<PushAnswer> push_outbox_batch(std::vector<store::OpWire> ops, EngineRun& run);
// Settles an accepted answer; Done to go on with the next batch.
Task<OrCancelled<StepOutcome>> push_round(const std::vector<store::OpWire>& ops, const sync::PostOpsResponse& answer,
                             EngineRun& run);
// Pushes batches until the outbox is empty (Done) or a step ends otherwise.
Task<OrCancelled<StepOutcome>> drain_outbox(EngineRun& run);

}  // namespace zorvane::cloud
