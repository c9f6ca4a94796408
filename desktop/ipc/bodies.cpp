// The asynchronous command bodies of every area: each area registers its own from its source file
// through one install function, called here once, before the first asynchronous call is read.
#include "desktop/ipc/frame.hpp"

namespace zorvane::desktop::ipc {

void install_paste_commands();
void install_app_commands();

void install_async_bodies() {
  install_paste_commands();
  install_app_commands();
}

}  // namespace zorvane::desktop::ipc
