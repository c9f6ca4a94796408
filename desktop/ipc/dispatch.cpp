#include "desktop/ipc/dispatch.hpp"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/hotkeys/extra_hotkeys.hpp"
#include "desktop/state/switches.hpp"
#include "desktop/panel/panel_handle.hpp"
#include "desktop/panel/panel_page.hpp"
#include "desktop/bridge/command_error.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/shell_commands.hpp"
#include "desktop/cloud/sync_runtime.hpp"
#include "desktop/lan/lan_sync.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop::ipc {

namespace {

// The refusal when an object the command injects has not been made yet (start-up makes each
// before its windows' pages call for it).
std::string state_missing(std::string_view key, std::string_view command) {
  std::string s = "state `";
  s.append(key).append("` is not registered for command `").append(command).append("`");
  return s;
}

// Puts the injected value into `out`; false when its object does not exist yet.
bool inject(const Services& services, Inject which, Injected& out) {
  switch (which) {
    case Inject::App:
    case Inject::Window: return true;
    case Inject::AppState: return (out.state = services.state.get()) != nullptr;
    case Inject::ExtraHotkeys: return (out.extra_hotkeys = services.extra_hotkeys.get()) != nullptr;
    case Inject::Sync: return (out.sync = services.sync.get()) != nullptr;
    case Inject::Peer: return (out.peer = services.peer.get()) != nullptr;
    case Inject::Export: return (out.export_state = services.export_state.get()) != nullptr;
    case Inject::AutoClipboard: return (out.auto_clipboard = services.auto_clipboard.get()) != nullptr;
  }
  return false;
}

std::string json_string(std::string_view text) {
  return json::to_json(json::Value(text)).value_or("\"\"");
}

struct Values {
  Injected inject;
  std::vector<ArgValue> args;
};

// Reads every value of the declaration in order: the injected ones and the named arguments, or the
// reply of the first failing parameter.
tl::expected<Values, Reply> read_values(const Services& services, const CommandDecl& decl, const Call& call) {
  Values out;
  out.args.reserve(decl.param_count);
  for (const Param& p : decl.params()) {
    if (p.injected) {
      if (!inject(services, p.inject, out.inject)) {
        return tl::unexpected(Reply{false, json_string(state_missing(p.arg.key, decl.name))});
      }
      continue;
    }
    auto v = read_arg(decl.name, p.arg, call.args);
    if (!v) return tl::unexpected(Reply{false, json_string(v.error())});
    out.args.push_back(std::move(*v));
  }
  return out;
}

// Reads the values, then runs the body; exactly one reply (none when an asynchronous body's
// run-time shuts down first).
void read_and_run(const std::shared_ptr<const Services>& services, const shell::AppHandle& app,
                  const CommandDecl& decl, const Call& call) {
  auto values = read_values(*services, decl, call);
  if (!values) return call.reply(std::move(values.error()));
  if (decl.route == Route::Async) {
    if (AsyncBody body = find_async_body(decl)) {
      auto rt = services->runtime.get();
      if (!rt) return call.reply(Reply{false, json_string(state_missing("runtime", decl.name))});
      return start_async_body(body,
                              AsyncCall{app, call.window, &decl, std::move(values->args), std::move(rt),
                                        std::move(values->inject), services},
                              call.reply);
    }
  }
  const CommandInput input{app, call.window, decl, values->args, values->inject, *services};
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

bool handle_invoke(const std::shared_ptr<const Services>& services, const shell::AppHandle& app, Call call) {
  const CommandDecl* decl = find_command(call.name);
  if (!decl) return false;
  // The panel's first list answer ends the wait of a show that came while its page was loading.
  if (call.window == "panel" && call.name == "query") {
    auto panel = services->panel.get();
    if (auto page = panel ? panel->page() : nullptr; page && page->stage() != PanelPageList::Stage::Listed) {
      call.reply = [page, reply = std::move(call.reply)](Reply r) {
        reply(std::move(r));
        page->listed();
      };
    }
  }
  if (decl->route != Route::Async) {
    read_and_run(services, app, *decl, call);
    return true;
  }
  // The task owns the whole call; it reads the arguments itself.
  auto owned = std::make_shared<Call>(std::move(call));
  auto task = [services, app, decl, owned] { read_and_run(services, app, *decl, *owned); };
  if (auto tasks = services->tasks.get(); tasks && tasks->spawn) {
    tasks->spawn(std::move(task));
    return true;
  }
  if (auto posted = app->run_on_main_thread(task); !posted) {
    owned->reply(failure_reply(decl->form, Failure(std::string("could not start the command: ") + posted.error())));
  }
  return true;
}

}  // namespace zorvane::desktop::ipc
