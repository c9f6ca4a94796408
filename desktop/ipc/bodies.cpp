// The asynchronous command bodies of every area: each area registers its own from its source file
// through one install function, called here once, before the first asynchronous call is read.
#include "desktop/ipc/frame.hpp"

namespace zorvane::desktop::ipc {

void install_media_limits_command();
void install_update_commands();

void install_async_bodies() {
  install_media_limits_command();
  install_update_commands();
}

}  // namespace zorvane::desktop::ipc
