#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace zorvane::platform {

void set_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  std::size_t n = std::min(name.size(), kMax);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  const std::string cut(name.substr(0, n));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace zorvane::platform
