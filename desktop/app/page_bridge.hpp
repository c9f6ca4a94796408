// The pages' command channel (desktop/app/page_bridge.cpp): a call from a page of the app origin is
// read into a dispatcher call and answered once through the shell's reply channel.
#pragma once

#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

// The command dispatcher of the web pages, on the entry's shell builder.
void install_command_handler(shell::Builder& builder);

}  // namespace zorvane::desktop
