/*
 * Connects the asynchronous entries of the command table to their coroutine bodies and turns each
 * outcome into a reply. Bodies sit in a process-wide array indexed by the declaration's position
 * in the table; the first lookup or replacement fills it through install_async_bodies.
 * start_async_body then spawns the body on the run-time set up by install_command_runtime and
 * sends its error, or a text made from an escaped exception, through failure_reply.
 */
#include "desktop/ipc/frame.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "base/mutex.hpp"
#include "base/overloaded.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/panel/panel_handle.hpp"

namespace zorvane::desktop::ipc {

namespace {

// One slot per declaration of the command table, by position.
constexpr std::size_t kCommands = 100;
// A null slot means no body. Registration indexes without a range check, so kCommands has to cover
// the whole table.
std::array<std::atomic<AsyncBody>, kCommands> g_bodies{};
// Shared by lookup and replacement, so a later first lookup cannot overwrite a body that a test
// has put in.
std::once_flag g_installed;

// `decl` must refer to an element of the table itself, not to a copy: the slot is its distance
// from the first entry, 2 for the third.
std::size_t slot_of(const CommandDecl& decl) {
  return static_cast<std::size_t>(&decl - command_table().data());
}

std::string json_string(std::string_view text) {
  return json::to_json(json::Value(text)).value_or("\"\"");
}

// The join texts of the commands that wrap the description in their own words.
struct JoinText {
  std::string_view command;
  std::string_view prefix;
};
// hide_panel with "task 4 was cancelled" gives "hide task join error: task 4 was cancelled"; the
// prefixes follow no common pattern, so they are listed.
constexpr std::array<JoinText, 7> kJoinTexts{{
    {"paste", "paste task join error: "},
    {"hide_panel", "hide task join error: "},
    {"set_panel_pinned", "pin task join error: "},
    {"resolve_app", "resolve_app join error: "},
    {"list_source_apps", "list_source_apps join error: "},
    {"builtin_excluded_apps", "builtin_excluded_apps join error: "},
    {"app_icon", "app_icon join error: "},
}};

}  // namespace

void install_command_runtime(const shell::AppHandle& app, Services& services, std::size_t io_threads,
                             std::size_t blocking_threads) {
  auto rt = make_command_runtime(io_threads, blocking_threads);
  std::weak_ptr<CommandRuntime> weak = rt;
  app->keep(rt);
  services.runtime.set(rt);
  // The spawn holds the run-time weakly and so does not prolong its life; a task given after its
  // end is dropped silently.
  services.tasks.set(std::make_shared<CommandTasks>(CommandTasks{[weak](std::function<void()> task) {
    if (auto r = weak.lock()) (void)r->post(std::move(task));
  }}));
}

std::optional<std::string> AsyncCall::opt_text(std::size_t i) const {
  if (const auto* s = std::get_if<std::string>(&args[i])) return *s;
  return std::nullopt;
}
// A given `false` comes back as a filled optional, distinct from an absent argument.
std::optional<bool> AsyncCall::opt_flag(std::size_t i) const {
  if (const auto* b = std::get_if<bool>(&args[i])) return *b;
  return std::nullopt;
}
std::optional<std::uint64_t> AsyncCall::opt_count(std::size_t i) const {
  if (const auto* n = std::get_if<std::uint64_t>(&args[i])) return *n;
  return std::nullopt;
}

// Must not enter g_installed itself: the install functions call it from inside that call_once,
// which would deadlock.
void register_async_body(std::string_view name, AsyncBody body) {
  const CommandDecl* decl = find_command(name);
  if (!decl || decl->route != Route::Async || !body) {
    std::fprintf(stderr, "zorvane: %.*s is not an asynchronous command\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  g_bodies[slot_of(*decl)].store(body);
}

AsyncBody replace_async_body(std::string_view name, AsyncBody body) {
  // Installing first makes the returned body the real one, which a test can put back.
  std::call_once(g_installed, install_async_bodies);
  const CommandDecl* decl = find_command(name);
  if (!decl || decl->route != Route::Async) {
    std::fprintf(stderr, "zorvane: %.*s is not an asynchronous command\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return g_bodies[slot_of(*decl)].exchange(body);
}

AsyncBody find_async_body(const CommandDecl& decl) {
  std::call_once(g_installed, install_async_bodies);
  const std::size_t slot = slot_of(decl);
  return slot < kCommands ? g_bodies[slot].load() : nullptr;
}

Reply failure_reply(ErrorForm form, const Failure& f) {
  // The first two kinds already carry their own shape and ignore `form`; only a plain text is
  // wrapped by it.
  if (const auto* e = std::get_if<CommandError>(&f)) return Reply{false, json::to_json(*e).value_or("null")};
  if (const auto* r = std::get_if<ErrorRecord>(&f)) return Reply{false, r->json};
  const std::string& text = base::remaining_alternative<std::string, CommandError, ErrorRecord>(f);
  switch (form) {
    case ErrorForm::Text: return Reply{false, json_string(text)};
    case ErrorForm::CommandError: return Reply{false, json::to_json(CommandError::internal(text)).value_or("null")};
    case ErrorForm::Paste: return Reply{false, "{\"kind\":\"internal\",\"message\":" + json_string(text) + "}"};
  }
  return Reply{false, json_string(text)};
}

Failure join_failure(std::string_view command, std::string_view description) {
  for (const auto& [name, prefix] : kJoinTexts) {
    if (name == command) return Failure(std::string(prefix).append(description));
  }
  // No space follows the colon here, unlike in the table's prefixes.
  if (command == "set_extra_hotkey") return Failure(std::string("HOTKEY_REGISTER_FAILED:").append(description));
  if (command == "export_history" || command == "save_to_downloads") {
    return Failure(CommandError::direct("failed", std::string(description)));
  }
  return Failure(std::string(description));
}

namespace {

// "command {name} failed", with ": {what}" when there is a text to give.
std::string unexpected_end(std::string_view name, std::optional<std::string_view> what) {
  std::string text = "command " + std::string(name) + " failed";
  // Tests presence, not emptiness: "boom" gives "command paste failed: boom", none gives "command
  // paste failed".
  if (what) text.append(": ").append(*what);
  return text;
}

}  // namespace

Failure cancelled_failure(const AsyncCall& call, base::BlockingError e) {
  return Failure(unexpected_end(call.name(), base::blocking_error_message(e)));
}

void start_async_body(AsyncBody body, AsyncCall call, std::function<void(Reply)> reply) {
  // Form and name are copied out before `call` is moved into the body, since the completion
  // handler needs them afterwards.
  const ErrorForm form = call.decl->form;
  const std::string name(call.decl->name);
  base::Runtime* rt = call.rt->runtime();
  if (!rt) return;  // shutting down: the call is dropped unanswered, as a waiting task would be
  // Each body runs on a strand of its own (base::spawn makes it): the branches of a race inside it
  // (an operation against a deadline or a change) cancel one another, which they may only do on the
  // thread that runs them.
  base::spawn(rt->executor(), body(std::move(call)),
              [reply = std::move(reply), form, name](std::exception_ptr e, BodyResult out) {
                // Tested before `out`, which holds no result of the body when an exception ended
                // it.
                if (e) {
                  // A body does not throw for an expected failure; still one answer.
                  std::string what;
                  try {
                    std::rethrow_exception(e);
                  } catch (const std::exception& ex) {
                    what = unexpected_end(name, ex.what());
                  } catch (...) {
                    what = unexpected_end(name, std::nullopt);
                  }
                  return reply(failure_reply(form, Failure(std::move(what))));
                }
                if (out) return reply(Reply{true, std::move(*out)});
                reply(failure_reply(form, out.error()));
              });
}

std::shared_ptr<Panel> panel_or_empty(const Services& services) {
  auto panel = services.panel.get();
  return panel ? panel : std::make_shared<Panel>();
}

WindowLinks window_links(const Services& services) {
  WindowLinks links{services.state.get(), services.runtime.get(), nullptr, services.settings_pages.get(),
                    services.onboarding_phase.get()};
  // Held weakly: the window may outlive the application's sync runtime.
  if (std::weak_ptr<SyncRuntime> sync = services.sync.get(); !sync.expired()) {
    // Two checks: expired() leaves the callback unset when there is no sync run-time now, and
    // lock() makes it do nothing once that run-time has ended.
    links.cancel_pairings = [sync] {
      if (auto rt = sync.lock()) cancel_all_pairings(*rt);
    };
  }
  return links;
}

}  // namespace zorvane::desktop::ipc
