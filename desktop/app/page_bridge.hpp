// The pages' command channel (desktop/app/page_bridge.cpp): a call from a page of the app origin is
// read into a dispatcher call and answered once through the shell's reply channel.
#pragma once

#include <memory>

#include "desktop/ipc/services.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

// The command dispatcher of the web pages, on the entry's shell builder, over `services`: the
// application keeps them (and lets them go when its run ends), the handler only reaches them.
void install_command_handler(shell::Builder& builder, std::shared_ptr<ipc::Services> services);

}  // namespace zorvane::desktop
