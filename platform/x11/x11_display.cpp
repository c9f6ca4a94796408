#include "platform/x11/x11_display.hpp"

namespace zorvane::platform::x11 {

DisplayPtr open_display(const std::string& name) {
  XInitThreads();
  return DisplayPtr(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

std::string display_label(const std::string& name) {
  const char* resolved = XDisplayName(name.empty() ? nullptr : name.c_str());
  return resolved != nullptr && *resolved != '\0' ? resolved : "(no DISPLAY set)";
}

}  // namespace zorvane::platform::x11
