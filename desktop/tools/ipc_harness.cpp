// zorvane-ipc: runs the pages' commands against the program's setup on the memory shell, for
// tests. The store is that of --data-dir; the log goes where ZORVANE_LOG_DIR says.
//
//   zorvane-ipc --data-dir DIR [--windows panel,settings,onboarding] [--window LABEL] NAME [JSON]
//   zorvane-ipc --data-dir DIR [--windows LIST] --script        (lines "LABEL NAME JSON" on stdin)
//   --call-limit SECONDS: how long each call may take for its reply (30 unless given)
//
// Prints "event LABEL NAME JSON" for every event an open window receives and "script LABEL TEXT"
// for every script the native side runs in one, as they arrive, and one
// "ok JSON" or "err JSON" line per call, each call answered before the next starts. Exits 0 when
// every call was answered, 1 when one was not (within the call limit) or start-up failed, 2 on bad
// usage.
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "desktop/common/env.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/app/lib.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "platform/memory/memory_clipboard.hpp"
#include "platform/memory/memory_hotkeys.hpp"
#include "platform/memory/memory_windows.hpp"

namespace {

namespace zd = zorvane::desktop;
namespace ipc = zorvane::desktop::ipc;
namespace zj = zorvane::json;

// The process's variables, with the data directory given on the command line.
class HarnessEnvironment final : public zd::Environment {
 public:
  explicit HarnessEnvironment(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  [[nodiscard]] std::optional<std::string> raw(std::string_view name) const override {
    if (name == "ZORVANE_DATA_DIR") return data_dir_;
    return process_.raw(name);
  }

 private:
  std::string data_dir_;
  zd::ProcessEnvironment process_;
};

std::mutex g_out;

void print_line(const std::string& line) {
  std::lock_guard g(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usage() {
  std::fputs("usage: zorvane-ipc --data-dir DIR [--windows LIST] [--call-limit SECONDS] ([--window LABEL] NAME [JSON] | "
             "--script)\n",
             stderr);
  return 2;
}

struct Request {
  std::string window;
  std::string name;
  std::string args;
};

// Sends one call on the main thread and prints its reply; false when no reply came.
bool call(const zd::shell::AppHandle& app, const Request& r, std::chrono::seconds limit) {
  auto parsed = zj::parse(r.args.empty() ? std::string_view("{}") : std::string_view(r.args));
  if (!parsed) {
    print_line("err " + zj::to_json(zj::Value("argument JSON: " + parsed.error().message)).value_or("\"\""));
    return true;
  }
  auto reply = std::make_shared<std::promise<ipc::Reply>>();
  auto answered = reply->get_future();
  // As a page sends it: through the program's command handler, which refuses an unknown name.
  auto sent = zd::run_on_main_thread_wait(*app, [&] {
    app->command_handler()(app, zd::shell::PageCall{r.window, r.name, r.args.empty() ? std::string("{}") : r.args,
                                                    [reply](bool ok, std::string json) {
                                                      reply->set_value(ipc::Reply{ok, std::move(json)});
                                                    }});
  });
  if (!sent) return false;
  if (answered.wait_for(limit) != std::future_status::ready) return false;
  const ipc::Reply rep = answered.get();
  // Events the call caused were posted before its reply; one round trip lets them arrive first.
  (void)zd::run_on_main_thread_wait(*app, [] {});
  print_line(std::string(rep.ok ? "ok " : "err ") + rep.json);
  return true;
}

std::optional<Request> parse_script_line(const std::string& line) {
  std::istringstream in(line);
  Request r;
  if (!(in >> r.window >> r.name)) return std::nullopt;
  std::getline(in, r.args);
  const auto start = r.args.find_first_not_of(" \t");
  r.args = start == std::string::npos ? "" : r.args.substr(start);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  std::string windows = "panel,settings,onboarding";
  std::string window = "panel";
  bool script = false;
  std::chrono::seconds limit{30};
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (a == "--windows" && i + 1 < argc) {
      windows = argv[++i];
    } else if (a == "--window" && i + 1 < argc) {
      window = argv[++i];
    } else if (a == "--script") {
      script = true;
    } else if (a == "--call-limit" && i + 1 < argc) {
      const std::string n = argv[++i];
      if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string::npos) return usage();
      limit = std::chrono::seconds(std::stoi(n));
    } else {
      rest.push_back(a);
    }
  }
  if (data_dir.empty() || (script ? !rest.empty() : (rest.empty() || rest.size() > 2))) return usage();

  std::vector<std::string> labels;
  for (std::size_t at = 0; at <= windows.size();) {
    const auto comma = windows.find(',', at);
    const std::string l = windows.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (l != "panel" && l != "settings" && l != "onboarding") return usage();
    labels.push_back(l);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }

  auto backend = std::make_unique<zd::shell::MemoryBackend>();
  auto probe = backend->probe();
  zd::EntryOptions options;
  options.args = {argv[0]};
  options.env = std::make_shared<HarnessEnvironment>(data_dir);
  options.make_backend = [&backend]() -> std::unique_ptr<zd::shell::Backend> { return std::move(backend); };
  auto clipboard = std::make_shared<zorvane::platform::MemoryClipboard>();
  options.open_clipboard = [clipboard]() -> tl::expected<std::shared_ptr<zorvane::platform::Clipboard>,
                                                         zorvane::platform::PlatformError> { return clipboard; };
  auto hotkeys = std::make_shared<zorvane::platform::MemoryHotkeys>();
  options.open_hotkeys = [hotkeys]() -> std::shared_ptr<zorvane::platform::HotkeyBackend> { return hotkeys; };
  auto native_windows = std::make_shared<zorvane::platform::MemoryWindows>();
  options.open_windows = [native_windows]() -> tl::expected<std::shared_ptr<zorvane::platform::WindowSystem>,
                                                            zorvane::platform::PlatformError> { return native_windows; };
  std::promise<zd::shell::AppHandle> built;
  options.on_built = [&built](const zd::shell::AppHandle& app, const std::shared_ptr<const zd::ipc::Services>&) {
    built.set_value(app);
  };

  auto run = std::async(std::launch::async, [&options] { return zd::run(options); });
  const zd::shell::AppHandle app = built.get_future().get();
  if (!probe->wait_running()) {
    std::fputs("zorvane-ipc: start-up failed (see the log)\n", stderr);
    return 1;
  }
  // The windows of the list that this build has; each prints what it receives.
  (void)zd::run_on_main_thread_wait(*app, [&] {
    for (const auto& l : labels) {
      auto w = app->window(l);
      if (!w) {
        std::fprintf(stderr, "zorvane-ipc: no window labelled %s in this build\n", l.c_str());
        continue;
      }
      w->add_page_listener([l](std::string_view event, std::string_view payload) {
        print_line("event " + l + " " + std::string(event) + " " + std::string(payload));
      });
      w->add_script_listener([l](std::string_view text) { print_line("script " + l + " " + std::string(text)); });
    }
  });

  bool all = true;
  if (script) {
    std::string line;
    while (all && std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto r = parse_script_line(line);
      if (!r) {
        std::fprintf(stderr, "zorvane-ipc: bad script line: %s\n", line.c_str());
        all = false;
        break;
      }
      all = call(app, *r, limit);
    }
  } else {
    all = call(app, Request{window, rest[0], rest.size() > 1 ? rest[1] : ""}, limit);
  }
  probe->request_exit_from_system();
  (void)run.get();
  return all ? 0 : 1;
}
