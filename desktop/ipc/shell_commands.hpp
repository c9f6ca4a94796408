// The bodies of the commands answered inline and on the dispatching thread. Every other command
// is declared, read, and then fails with `not_available` in its own error form until its
// subsystem supplies the body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "desktop/ipc/args.hpp"
#include "desktop/bridge/command_error.hpp"
#include "desktop/ipc/commands.hpp"
#include "desktop/ipc/services.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop::ipc {

// A command's own error record, already written as its JSON object (paste's `PasteFailure`).
struct ErrorRecord {
  std::string json;
  friend bool operator==(const ErrorRecord&, const ErrorRecord&) = default;
};

// A body's failure: a text (sent in the command's error form), a CommandError or an error record.
using Failure = std::variant<std::string, CommandError, ErrorRecord>;
// A body's success: the JSON text of its value.
using BodyResult = tl::expected<std::string, Failure>;

// A call whose values have all been read: the named arguments in declaration order and the
// injected values, each present when the declaration names it.
struct CommandInput {
  const shell::AppHandle& app;
  std::string_view window;
  const CommandDecl& decl;
  std::span<const ArgValue> args;
  const Injected& inject;
  const Services& services;

  [[nodiscard]] const std::string& text(std::size_t i) const { return std::get<std::string>(args[i]); }
  [[nodiscard]] std::optional<std::string> opt_text(std::size_t i) const;
  [[nodiscard]] std::uint64_t count(std::size_t i) const { return std::get<std::uint64_t>(args[i]); }
  [[nodiscard]] const std::vector<std::string>& texts(std::size_t i) const {
    return std::get<std::vector<std::string>>(args[i]);
  }
};

// Runs the body of the declared command; called on the dispatching thread for the inline and
// synchronous commands, in the task for the others.
[[nodiscard]] BodyResult run_body(const CommandInput& in);

// True when this build has the command's body.
[[nodiscard]] bool body_available(std::string_view name) noexcept;

}  // namespace zorvane::desktop::ipc
