#include "desktop/ipc/file_manager.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "desktop/env.hpp"
#include "desktop/launch.hpp"
#include "desktop/lib.hpp"

namespace zorvane::desktop::ipc {

namespace {

std::string failure(std::string_view what, const std::filesystem::path& dir, const std::string& why) {
  std::string s(what);
  s.append(" ").append(dir.string()).append(": ").append(why);
  return s;
}

const Environment& environment_of(shell::App& app) {
  static const ProcessEnvironment process;
  auto config = app.try_state<EntryConfig>();
  return config && config->env ? *config->env : process;
}

}  // namespace

tl::expected<void, std::string> open_in_file_manager(shell::App& app, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(failure("cannot create", dir, ec.message()));
  const std::string program = "xdg-open";
  const std::string folder = dir.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), nullptr};
  // The file manager, or whatever the desktop opens folders with, runs with the user's environment.
  auto env = environment_for_programs();
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, env.data()); rc != 0)
    return tl::unexpected(failure("cannot open", dir, std::strerror(rc)));
  // Reaped off the caller's thread; at exit the wait stops and the system reaps what is left.
  auto reaped = app.spawn_thread("zorvane-xdg-open", [pid](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  if (!reaped) {
    // Without a thread, the process is reaped when it has already ended; never blocks.
    (void)::waitpid(pid, nullptr, WNOHANG);
  }
  return {};
}

tl::expected<void, std::string> open_data_folder(shell::App& app) {
  auto dir = data_dir(environment_of(app), app.context().identifier);
  if (!dir) return tl::unexpected(dir.error());
  return open_in_file_manager(app, *dir);
}

tl::expected<void, std::string> open_log_folder(shell::App& app) {
  auto dir = log_dir(environment_of(app), app.context().identifier);
  if (!dir) return tl::unexpected(dir.error());
  return open_in_file_manager(app, *dir);
}

}  // namespace zorvane::desktop::ipc
