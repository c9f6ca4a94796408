// The declarations of the pages' 100 commands: name, route, failure form and the parameter list
// (injected values and named arguments in reading order). One table; the dispatcher reads every
// call through it, so no command can read its arguments differently from its declaration.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/ipc/args.hpp"

namespace zorvane::desktop::ipc {

// Inline: answered by the dispatcher itself. Sync: read and run on the dispatching thread.
// Async: read and run by a task after the dispatcher returned.
enum class Route : std::uint8_t { Inline, Sync, Async };

// How a failure of the command itself is sent: a JSON string, a `CommandError` object, or the
// paste failure object tagged by "kind".
enum class ErrorForm : std::uint8_t { Text, CommandError, Paste };

// The values the native side supplies; each is fetched under its parameter's key.
enum class Inject : std::uint8_t { App, Window, AppState, ExtraHotkeys, Sync, Peer, Export, AutoClipboard };

struct Param {
  bool injected = false;
  Inject inject = Inject::App;
  ArgSpec arg;  // key for both; kind, words and record check for a named argument
};

inline constexpr std::size_t kMaxParams = 8;

struct CommandDecl {
  std::string_view name;
  Route route = Route::Async;
  ErrorForm form = ErrorForm::Text;
  std::array<Param, kMaxParams> param_storage{};
  std::uint8_t param_count = 0;

  [[nodiscard]] constexpr std::span<const Param> params() const noexcept { return {param_storage.data(), param_count}; }
};

// The enumerations read as arguments, by their words.
inline constexpr std::array<std::string_view, 2> kOnboardingPhaseWords{"summon", "paste"};
inline constexpr std::array<std::string_view, 2> kOnboardingStatusWords{"completed", "skipped"};
inline constexpr std::array<std::string_view, 2> kExtraActionWords{"openFavorites", "togglePause"};
inline constexpr std::array<std::string_view, 2> kDeleteScopeWords{"this_device", "everywhere"};
inline constexpr std::array<std::string_view, 6> kPermissionIdWords{
    "accessibility", "pasteboard", "backgroundLogin", "notifications", "localNetwork", "filesAndFolders"};
inline constexpr std::array<std::string_view, 5> kCategoryWords{"text", "link", "code", "image", "file"};

// All 100 declarations.
[[nodiscard]] std::span<const CommandDecl> command_table() noexcept;

// The command whose name equals `name` byte for byte (no folding, trimming or prefix match);
// null for any other text. Allocation-free.
[[nodiscard]] const CommandDecl* find_command(std::string_view name) noexcept;

}  // namespace zorvane::desktop::ipc
