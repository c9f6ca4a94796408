// The single entry of the pages' command calls: recognises the command, supplies the injected
// values, reads the named arguments by the declaration table, and answers inline, on the
// dispatching thread, or from a task. It holds no state between calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/ipc/args.hpp"
#include "desktop/ipc/commands.hpp"
#include "desktop/ipc/services.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop::ipc {

// One reply: the JSON text of the success value (ok) or of the failure value.
struct Reply {
  bool ok = false;
  std::string json;
  friend bool operator==(const Reply&, const Reply&) = default;
};

struct Call {
  std::string name;
  // The calling window's label: "panel", "settings" or "onboarding".
  std::string window;
  Payload args;
  // Called exactly once per call that handle_invoke accepted.
  std::function<void(Reply)> reply;
};

// Runs an asynchronous command's task on the asynchronous run-time. Set in Services by setup;
// while none is set the task is posted to the main thread, so that it still runs after
// handle_invoke has returned.
struct CommandTasks {
  std::function<void(std::function<void()>)> spawn;
};

// "Command {} not found": the shell's rejection of a name that is no command.
[[nodiscard]] std::string command_not_found(std::string_view name);

// The failure text of a command whose body is not part of this build.
[[nodiscard]] std::string not_available(std::string_view name);

// False, and nothing else happens, when the name is not one of the commands; the caller then
// rejects the call with command_not_found. Otherwise true, and exactly one reply is sent: before
// returning for the inline and synchronous commands, later for the asynchronous ones. Called on
// the main thread. The injected values and the run-time come from `services`.
[[nodiscard]] bool handle_invoke(const std::shared_ptr<const Services>& services, const shell::AppHandle& app,
                                 Call call);

}  // namespace zorvane::desktop::ipc
