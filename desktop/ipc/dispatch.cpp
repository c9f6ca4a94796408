#include "desktop/ipc/dispatch.hpp"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/hotkeys/extra_hotkeys.hpp"
#include "desktop/state/switches.hpp"
#include "desktop/panel/panel_page.hpp"
#include "desktop/bridge/command_error.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/shell_commands.hpp"
#include "desktop/cloud/sync_runtime.hpp"
#include "desktop/lan/lan_sync.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop::ipc {

namespace {

// The shell's refusal when a managed state the command needs was never registered; cannot
// happen once setup has registered all of them.
std::string state_missing(std::string_view key, std::string_view command) {
  std::string s = "state `";
  s.append(key).append("` is not registered for command `").append(command).append("`");
  return s;
}

bool state_present(const shell::AppHandle& app, Inject which) {
  switch (which) {
    case Inject::App:
    case Inject::Window: return true;
    case Inject::AppState: return app->try_state<AppState>() != nullptr;
    case Inject::ExtraHotkeys: return app->try_state<ExtraHotkeyState>() != nullptr;
    case Inject::Sync: return app->try_state<SyncRuntime>() != nullptr;
    case Inject::Peer: return app->try_state<PeerRuntime>() != nullptr;
    case Inject::Export: return app->try_state<ExportState>() != nullptr;
    case Inject::AutoClipboard: return app->try_state<AutoClipboardSwitch>() != nullptr;
  }
  return false;
}

std::string json_string(std::string_view text) {
  return json::to_json(json::Value(text)).value_or("\"\"");
}

// Reads every value of the declaration in order: the named arguments, or the reply of the first
// failing parameter.
tl::expected<std::vector<ArgValue>, Reply> read_values(const shell::AppHandle& app, const CommandDecl& decl,
                                                       const Call& call) {
  std::vector<ArgValue> args;
  args.reserve(decl.param_count);
  for (const Param& p : decl.params()) {
    if (p.injected) {
      if (!state_present(app, p.inject)) return tl::unexpected(Reply{false, json_string(state_missing(p.arg.key, decl.name))});
      continue;
    }
    auto v = read_arg(decl.name, p.arg, call.args);
    if (!v) return tl::unexpected(Reply{false, json_string(v.error())});
    args.push_back(std::move(*v));
  }
  return args;
}

// Reads the values, then runs the body; exactly one reply (none when an asynchronous body's
// run-time shuts down first).
void read_and_run(const shell::AppHandle& app, const CommandDecl& decl, const Call& call) {
  auto args = read_values(app, decl, call);
  if (!args) return call.reply(std::move(args.error()));
  if (decl.route == Route::Async) {
    if (AsyncBody body = find_async_body(decl)) {
      auto rt = app->try_state<CommandRuntime>();
      if (!rt) return call.reply(Reply{false, json_string(state_missing("runtime", decl.name))});
      return start_async_body(body, AsyncCall{app, call.window, &decl, std::move(*args), std::move(rt)}, call.reply);
    }
  }
  const CommandInput input{app, call.window, decl, *args};
  BodyResult out = run_body(input);
  if (out) return call.reply(Reply{true, std::move(*out)});
  call.reply(failure_reply(decl.form, out.error()));
}

}  // namespace

std::string command_not_found(std::string_view name) {
  std::string s = "Command ";
  s.append(name).append(" not found");
  return s;
}

std::string not_available(std::string_view name) {
  std::string s(name);
  s.append(" is not available in this build");
  return s;
}

bool handle_invoke(const shell::AppHandle& app, Call call) {
  const CommandDecl* decl = find_command(call.name);
  if (!decl) return false;
  // The panel's first list answer ends the wait of a show that came while its page was loading.
  if (call.window == "panel" && call.name == "query") {
    if (auto page = app->try_state<PanelPageList>(); page && page->stage() != PanelPageList::Stage::Listed) {
      call.reply = [page, reply = std::move(call.reply)](Reply r) {
        reply(std::move(r));
        page->listed();
      };
    }
  }
  if (decl->route != Route::Async) {
    read_and_run(app, *decl, call);
    return true;
  }
  // The task owns the whole call; it reads the arguments itself.
  auto owned = std::make_shared<Call>(std::move(call));
  auto task = [app, decl, owned] { read_and_run(app, *decl, *owned); };
  if (auto tasks = app->try_state<CommandTasks>(); tasks && tasks->spawn) {
    tasks->spawn(std::move(task));
    return true;
  }
  if (auto posted = app->run_on_main_thread(task); !posted) {
    owned->reply(failure_reply(decl->form, Failure(std::string("could not start the command: ") + posted.error())));
  }
  return true;
}

}  // namespace zorvane::desktop::ipc
