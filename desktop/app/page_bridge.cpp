#include "desktop/app/page_bridge.hpp"

#include <cstddef>
#include <string>

#include "base/json.hpp"
#include "desktop/ipc/dispatch.hpp"

namespace zorvane::desktop {
namespace {

// A page has no business sending more: no command reads anywhere near this much.
constexpr std::size_t kMaxArgsBytes = 1 << 20;

std::string json_text(std::string_view text) {
  return json::to_json(json::Value(std::string(text))).value_or("\"\"");
}

}  // namespace

void install_command_handler(shell::Builder& builder, std::shared_ptr<ipc::Services> services) {
  std::weak_ptr<const ipc::Services> weak = services;
  builder.keep(std::move(services));
  builder.command_handler([weak](const shell::AppHandle& app, shell::PageCall call) {
    auto reply = std::move(call.reply);
    // An unknown name is refused before its arguments are looked at.
    if (ipc::find_command(call.name) == nullptr) {
      reply(false, json_text(ipc::command_not_found(call.name)));
      return;
    }
    if (call.args_json.size() > kMaxArgsBytes) {
      reply(false, json_text("invalid args for command `" + call.name + "`: the arguments exceed " +
                             std::to_string(kMaxArgsBytes) + " bytes"));
      return;
    }
    auto parsed = json::parse(call.args_json.empty() ? std::string_view("{}") : std::string_view(call.args_json));
    if (!parsed) {
      reply(false, json_text("invalid args for command `" + call.name + "`: " + parsed.error().message));
      return;
    }
    ipc::Call c{std::move(call.name), std::move(call.window), ipc::Payload(std::move(*parsed)),
                [reply](ipc::Reply r) { reply(r.ok, std::move(r.json)); }};
    const std::string name = c.name;
    // The services live as long as the application that calls here.
    const auto services = weak.lock();
    if (!services || !ipc::handle_invoke(services, app, std::move(c))) {
      reply(false, json_text(ipc::command_not_found(name)));
    }
  });
}

}  // namespace zorvane::desktop
