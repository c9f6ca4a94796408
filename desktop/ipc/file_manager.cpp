#include "desktop/ipc/file_manager.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "desktop/common/env.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/lifecycle/launch.hpp"
#include "desktop/state/entry_config.hpp"

namespace zorvane::desktop::ipc {

namespace {

constexpr std::chrono::milliseconds kLookInterval{20};

std::string failure(std::string_view what, const std::filesystem::path& dir, const std::string& why) {
  std::string s(what);
  s.append(" ").append(dir.string()).append(": ").append(why);
  return s;
}

const Environment& environment_of(const EntryConfig* config) {
  static const ProcessEnvironment process;
  return config && config->env ? *config->env : process;
}

// The opener's failure, logged: the page shows it, the log keeps it.
std::string opener_failed(const std::filesystem::path& dir, const std::string& why) {
  std::string text = failure("cannot open", dir, why);
  base::log_warn(text);
  return text;
}

tl::expected<pid_t, std::string> start_opener(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(failure("cannot create", dir, ec.message()));
  const std::string program = "xdg-open";
  const std::string folder = dir.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), nullptr};
  // The file manager, or whatever the desktop opens folders with, runs with the user's environment.
  auto env = environment_for_programs();
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, env.data()); rc != 0) {
    return tl::unexpected(opener_failed(dir, std::strerror(rc)));
  }
  return pid;
}

// One look at the opener, never waiting: none while it runs; else whether it succeeded, or why
// not. A process this one can no longer wait for counts as a success.
std::optional<tl::expected<void, std::string>> opener_ended(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0 || (r < 0 && errno == EINTR)) return std::nullopt;
  if (r < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return tl::expected<void, std::string>{};
  if (WIFEXITED(status)) return tl::unexpected("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return tl::unexpected("xdg-open ended by signal " + std::to_string(WTERMSIG(status)));
  return std::nullopt;
}

// Reaped off the caller's thread; at exit the wait stops and the system reaps what is left.
void reap_later(shell::App& app, pid_t pid, const std::filesystem::path& dir) {
  auto reaped = app.spawn_thread("zorvane-xdg-open", [pid, dir](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto ended = opener_ended(pid)) {
        if (!*ended) (void)opener_failed(dir, ended->error());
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
                                                                 std::chrono::milliseconds wait) {
  ZV_CO_ASSIGN_OR_RETURN(auto started, start_opener(dir));
  const pid_t pid = started;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto ended = opener_ended(pid)) {
      if (*ended) co_return tl::expected<void, std::string>{};
      co_return tl::unexpected(opener_failed(dir, ended->error()));
    }
    if (std::chrono::steady_clock::now() >= until) break;
    co_await base::sleep_for(kLookInterval);
  }
  reap_later(*app, pid, dir);
  co_return tl::expected<void, std::string>{};
}

base::Task<tl::expected<void, std::string>> open_data_folder(shell::AppHandle app,
                                                             std::shared_ptr<const EntryConfig> config) {
  ZV_CO_ASSIGN_OR_RETURN(auto dir, data_dir(environment_of(config.get()), app->context().identifier));
  co_return co_await open_in_file_manager(app, std::move(dir));
}

base::Task<tl::expected<void, std::string>> open_log_folder(shell::AppHandle app,
                                                            std::shared_ptr<const EntryConfig> config) {
  ZV_CO_ASSIGN_OR_RETURN(auto dir, log_dir(environment_of(config.get()), app->context().identifier));
  co_return co_await open_in_file_manager(app, std::move(dir));
}

void install_file_manager_commands() {
  register_async_body("open_data_dir", open_data_dir);
  register_async_body("open_logs_dir", open_logs_dir);
}

}  // namespace zorvane::desktop::ipc
