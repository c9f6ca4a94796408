// Names the calling thread. Linux keeps at most 15 bytes of a thread name; longer names are cut
// (on a character boundary) and the full name is what logs should show.
#pragma once

#include <string_view>

namespace zorvane::platform {

void set_thread_name(std::string_view name);

}  // namespace zorvane::platform
