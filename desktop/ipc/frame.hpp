// The frame of the asynchronous commands: each call runs as one coroutine on the commands'
// run-time, hands blocking work to its blocking pool and answers exactly once.
//
// Usage, from an area's own source file:
//
//   namespace {
//   base::Task<BodyResult> set_pinned(AsyncCall call) {
//     auto store = call.inject.state->core();
//     auto job = [store, id = call.text(0), on = call.flag(1)]() -> tl::expected<int, Failure> {
//       if (auto w = store->pin_item_and_notify(id, on); !w) return tl::unexpected(store_text(w.error()));
//       return 0;
//     };
//     auto r = co_await run_blocking(call, std::move(job));
//     if (!r) co_return tl::unexpected(std::move(r.error()));
//     co_return null_value();
//   }
//   }  // namespace
//   void install_item_commands() { register_async_body("set_pinned", set_pinned); }
//
// and one line in desktop/ipc/bodies.cpp that calls install_item_commands(). The body receives
// the call after the dispatcher has checked every injected state and read every named argument in
// declaration order (args[i] is the i-th named argument; the injected values are in `inject`);
// none of the body runs when one of them failed. Bodies are plain functions (never
// capturing coroutine lambdas: the captures would not live in the coroutine frame) that take the
// call by value. Give run_blocking a named closure, never a temporary written inside the co_await:
// GCC 12 copies such a temporary's bytes without running its move constructor (a string it holds
// then points into the body's frame).
//
// A closure given to run_blocking owns what it uses (copies of the arguments, shared handles). Its
// command waits for it once it has started, whatever ends the command first (a cancel, the end of
// the commands' run-time): the command answers only after the closure has ended, and a closure
// not yet started when the command ends never runs. A store error inside it is turned into its
// text there (store_text). A closure that throws, or that
// the run-time drops at shut-down, becomes the command's join failure (join_failure): the
// description "task {n} panicked with message \"{text}\"", "task {n} panicked" or
// "task {n} was cancelled" inside the command's own text.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/expected_macros.hpp"
#include "core/store/store_error.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"
#include "desktop/bridge/command_runtime.hpp"
#include "desktop/ipc/args.hpp"
#include "desktop/ipc/commands.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/shell_commands.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/windows/settings_window.hpp"

namespace zorvane::desktop::ipc {

// Creates the run-time and sets it in `services` with the spawn of the asynchronous commands; the
// application keeps it until its run ends.
void install_command_runtime(const shell::AppHandle& app, Services& services, std::size_t io_threads = 2,
                             std::size_t blocking_threads = 8);

// One asynchronous call whose values have all been read.
struct AsyncCall {
  shell::AppHandle app;
  std::string window;
  const CommandDecl* decl = nullptr;
  std::vector<ArgValue> args;
  std::shared_ptr<CommandRuntime> rt;
  // The values the declaration injects; the dispatcher has checked that each exists.
  Injected inject;
  std::shared_ptr<const Services> services;

  [[nodiscard]] std::string_view name() const noexcept { return decl->name; }
  [[nodiscard]] const std::string& text(std::size_t i) const { return std::get<std::string>(args[i]); }
  [[nodiscard]] std::optional<std::string> opt_text(std::size_t i) const;
  [[nodiscard]] bool flag(std::size_t i) const { return std::get<bool>(args[i]); }
  [[nodiscard]] std::optional<bool> opt_flag(std::size_t i) const;
  [[nodiscard]] std::uint64_t count(std::size_t i) const { return std::get<std::uint64_t>(args[i]); }
  [[nodiscard]] std::optional<std::uint64_t> opt_count(std::size_t i) const;
  [[nodiscard]] const std::vector<std::string>& texts(std::size_t i) const {
    return std::get<std::vector<std::string>>(args[i]);
  }
  // A record argument's JSON; none when an optional one is absent.
  [[nodiscard]] const json::Value* record(std::size_t i) const { return std::get_if<json::Value>(&args[i]); }
};

// The application's panel; where the start-up made none, one with no parts, on which every panel
// step does nothing.
[[nodiscard]] std::shared_ptr<Panel> panel_or_empty(const Services& services);

// What the settings and onboarding windows use, as the services have it now.
[[nodiscard]] WindowLinks window_links(const Services& services);

using AsyncBody = base::Task<BodyResult> (*)(AsyncCall call);

// Makes `body` the body of the asynchronous command `name`, replacing its "not available in this
// build" failure. Aborts when `name` is not a declared asynchronous command (a programming error).
void register_async_body(std::string_view name, AsyncBody body);
// Tests: puts `body` (null: none) in place of the command's body and returns the one it replaced.
AsyncBody replace_async_body(std::string_view name, AsyncBody body);
// The registered body; calls every area's install function the first time.
[[nodiscard]] AsyncBody find_async_body(const CommandDecl& decl);
// Every area's install function (desktop/ipc/bodies.cpp); run once by find_async_body.
void install_async_bodies();

// Runs the body of an asynchronous command on the run-time and calls `reply` exactly once with
// its outcome, unless the run-time is shut down first (the application exits), in which case
// nothing is delivered.
void start_async_body(AsyncBody body, AsyncCall call, std::function<void(Reply)> reply);

// The reply of a failure in the command's form: a text as a JSON string (or a CommandError of
// code "internal", or the paste failure of kind "internal"), a CommandError or an error record as
// its object.
[[nodiscard]] Reply failure_reply(ErrorForm form, const Failure& f);

// ---- results ----

// The value as compact JSON; "JSON error: {}" when it cannot be written.
template <class T>
[[nodiscard]] BodyResult json_value(const T& v) {
  ZV_ASSIGN_OR_RETURN(auto out, json::to_json(v), Failure("JSON error: " + error.message));
  return out;
}
[[nodiscard]] inline BodyResult null_value() { return std::string("null"); }

// A command's own error record (paste's `PasteFailure`); the writer's reason as a text when it
// cannot be written.
template <class T>
[[nodiscard]] Failure error_record(const T& v) {
  auto out = json::to_json(v);
  if (!out) return Failure(out.error().message);
  return Failure(ErrorRecord{std::move(*out)});
}

[[nodiscard]] inline Failure store_text(const store::StoreError& e) { return Failure(e.message()); }

// ---- blocking hand-off ----

// What the command reports when one of its blocking jobs failed with `description`.
[[nodiscard]] Failure join_failure(std::string_view command, std::string_view description);

// What the command reports when a blocking job of the sync engine it waited on never ran (the
// run-time is shutting down): the report of a body that ended unexpectedly (start_async_body).
[[nodiscard]] Failure cancelled_failure(const AsyncCall& call, base::BlockingError e);

namespace detail {

template <class R>
struct Flat {
  using type = R;
};
template <class T>
struct Flat<tl::expected<T, Failure>> {
  using type = T;
};

// Runs on a blocking thread: the fault a test asked for, else the function, with a throw turned
// into the panic description.
template <class R>
struct JobOutcome {
  std::optional<R> value;
  std::string failure;  // the description, when value is empty
};

}  // namespace detail

// Runs `f` on the blocking pool and waits for it without holding the coroutine's thread. Its value,
// or the run-time's description of why it did not finish.
template <class F>
base::Task<tl::expected<std::invoke_result_t<F&>, std::string>> run_blocking_raw(const AsyncCall& call, F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "return a value (std::monostate) from a blocking job");
  auto rt = call.rt;
  const std::uint64_t n = rt->next_job();
  const auto fault = rt->fault_for(n);
  base::Runtime* runtime = rt->runtime();
  if (fault == JobFault::Cancel || !runtime) co_return tl::unexpected("task " + std::to_string(n) + " was cancelled");
  // Named, not a temporary inside the co_await: GCC 12 relocates such temporaries bytewise.
  auto job = [f = std::move(f), n, fault]() mutable -> detail::JobOutcome<R> {
    detail::JobOutcome<R> out;
    try {
      if (fault == JobFault::PanicWithMessage) throw std::runtime_error("injected fault");
      if (fault == JobFault::Panic) throw 0;
      out.value.emplace(f());
    } catch (const std::exception& e) {
      out.failure = "task " + std::to_string(n) + " panicked with message \"" + e.what() + "\"";
    } catch (...) {
      out.failure = "task " + std::to_string(n) + " panicked";
    }
    return out;
  };
  auto ran = co_await runtime->blocking().run(std::move(job));
  if (!ran) co_return tl::unexpected("task " + std::to_string(n) + " was cancelled");
  if (!ran->value) co_return tl::unexpected(std::move(ran->failure));
  co_return std::move(*ran->value);
}

// As run_blocking_raw, with a join failure turned into the command's report (join_failure). A
// closure returning tl::expected<T, Failure> gives tl::expected<T, Failure>.
template <class F>
auto run_blocking(const AsyncCall& call, F f)
    -> base::Task<tl::expected<typename detail::Flat<std::invoke_result_t<F&>>::type, Failure>> {
  ZV_CO_ASSIGN_OR_RETURN(auto r, co_await run_blocking_raw(call, std::move(f)), join_failure(call.name(), error));
  co_return std::move(r);
}

}  // namespace zorvane::desktop::ipc
