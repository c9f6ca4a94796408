#include "desktop/ipc/file_manager.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "desktop/common/env.hpp"
#include "desktop/common/locale.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/lifecycle/launch.hpp"
#include "desktop/state/entry_config.hpp"

namespace zorvane::desktop::ipc {

namespace {

constexpr std::chrono::milliseconds kLookInterval{20};
constexpr std::string_view kOpener = "xdg-open";

// Why an open failed, told in the UI language to the page and in English to the log.
struct OpenFailure {
  enum class Kind : std::uint8_t { CannotCreate, NoOpener, CannotStart, Exited, Signalled } kind;
  std::filesystem::path dir;
  std::string detail;  // the system's error text (CannotCreate, CannotStart)
  int number = 0;      // the exit status or signal (Exited, Signalled)
};

std::string why(const OpenFailure& f, bool english) {
  const std::string n = std::to_string(f.number);
  switch (f.kind) {
    case OpenFailure::Kind::CannotCreate:
    case OpenFailure::Kind::CannotStart: return f.detail;
    case OpenFailure::Kind::NoOpener:
      return english ? std::string(kOpener) + " was not found on PATH; it opens folders in the file manager"
                     : "在 PATH 中找不到 " + std::string(kOpener) + "（它在文件管理器中打开文件夹）";
    case OpenFailure::Kind::Exited:
      return english ? std::string(kOpener) + " exited with status " + n : std::string(kOpener) + " 以状态 " + n + " 退出";
    case OpenFailure::Kind::Signalled:
      return english ? std::string(kOpener) + " ended by signal " + n : std::string(kOpener) + " 被信号 " + n + " 结束";
  }
  return f.detail;
}

std::string failure_text(const OpenFailure& f, bool english) {
  const bool create = f.kind == OpenFailure::Kind::CannotCreate;
  if (english) return std::string(create ? "cannot create " : "cannot open ") + f.dir.string() + ": " + why(f, true);
  return std::string(create ? "无法创建 " : "无法打开 ") + f.dir.string() + "：" + why(f, false);
}

// The failure, logged: the page shows it in its language, the log keeps it in English.
std::string told(const OpenFailure& f, bool english) {
  base::log_warn(failure_text(f, true));
  return failure_text(f, english);
}

const Environment& environment_of(const EntryConfig* config) {
  static const ProcessEnvironment process;
  return config && config->env ? *config->env : process;
}

tl::expected<pid_t, OpenFailure> start_opener(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(OpenFailure{OpenFailure::Kind::CannotCreate, dir, ec.message()});
  const std::string program(kOpener);
  const std::string folder = dir.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), nullptr};
  // The file manager, or whatever the desktop opens folders with, runs with the user's environment.
  auto env = environment_for_programs();
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, env.data()); rc != 0) {
    // Not found anywhere on PATH: the opener is missing, not the folder.
    if (rc == ENOENT) return tl::unexpected(OpenFailure{OpenFailure::Kind::NoOpener, dir, {}});
    return tl::unexpected(OpenFailure{OpenFailure::Kind::CannotStart, dir, std::strerror(rc)});
  }
  return pid;
}

// One look at the opener, never waiting: none while it runs; else whether it succeeded, or why
// not. A process this one can no longer wait for counts as a success.
std::optional<tl::expected<void, OpenFailure>> opener_ended(pid_t pid, const std::filesystem::path& dir) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0 || (r < 0 && errno == EINTR)) return std::nullopt;
  if (r < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return tl::expected<void, OpenFailure>{};
  if (WIFEXITED(status)) return tl::unexpected(OpenFailure{OpenFailure::Kind::Exited, dir, {}, WEXITSTATUS(status)});
  if (WIFSIGNALED(status)) return tl::unexpected(OpenFailure{OpenFailure::Kind::Signalled, dir, {}, WTERMSIG(status)});
  return std::nullopt;
}

// Reaped off the caller's thread; at exit the wait stops and the system reaps what is left.
void reap_later(shell::App& app, pid_t pid, const std::filesystem::path& dir) {
  auto reaped = app.spawn_thread("zorvane-xdg-open", [pid, dir](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto ended = opener_ended(pid, dir)) {
        if (!*ended) base::log_warn(failure_text(ended->error(), true));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  if (!reaped) {
    // Without a thread, the process is reaped when it has already ended; never blocks.
    (void)::waitpid(pid, nullptr, WNOHANG);
  }
}

BodyResult opened(tl::expected<void, std::string> r) {
  if (!r) return tl::unexpected(Failure(std::move(r.error())));
  return null_value();
}

base::Task<BodyResult> open_data_dir(AsyncCall call) {
  auto r = co_await open_data_folder(call.app, call.services->entry_config.get());
  co_return opened(std::move(r));
}

base::Task<BodyResult> open_logs_dir(AsyncCall call) {
  auto r = co_await open_log_folder(call.app, call.services->entry_config.get());
  co_return opened(std::move(r));
}

}  // namespace

base::Task<tl::expected<void, std::string>> open_in_file_manager(shell::AppHandle app, std::filesystem::path dir,
                                                                 bool english, std::chrono::milliseconds wait) {
  auto started = start_opener(dir);
  if (!started) co_return tl::unexpected(told(started.error(), english));
  const pid_t pid = *started;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto ended = opener_ended(pid, dir)) {
      if (*ended) co_return tl::expected<void, std::string>{};
      co_return tl::unexpected(told(ended->error(), english));
    }
    if (std::chrono::steady_clock::now() >= until) break;
    co_await base::sleep_for(kLookInterval);
  }
  reap_later(*app, pid, dir);
  co_return tl::expected<void, std::string>{};
}

base::Task<tl::expected<void, std::string>> open_data_folder(shell::AppHandle app,
                                                             std::shared_ptr<const EntryConfig> config) {
  const Environment& env = environment_of(config.get());
  ZV_CO_ASSIGN_OR_RETURN(auto dir, data_dir(env, app->context().identifier));
  co_return co_await open_in_file_manager(app, std::move(dir), ui_locale_is_english(env));
}

base::Task<tl::expected<void, std::string>> open_log_folder(shell::AppHandle app,
                                                            std::shared_ptr<const EntryConfig> config) {
  const Environment& env = environment_of(config.get());
  ZV_CO_ASSIGN_OR_RETURN(auto dir, log_dir(env, app->context().identifier));
  co_return co_await open_in_file_manager(app, std::move(dir), ui_locale_is_english(env));
}

void install_file_manager_commands() {
  register_async_body("open_data_dir", open_data_dir);
  register_async_body("open_logs_dir", open_logs_dir);
}

}  // namespace zorvane::desktop::ipc
