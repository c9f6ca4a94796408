// Owning types for an X connection and for a descriptor, so that every path out of a set-up closes
// what it opened.
#pragma once

#include <X11/Xlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

namespace zorvane::platform::x11 {

struct DisplayCloser {
  void operator()(Display* dpy) const noexcept {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Connects to `name` ($DISPLAY when empty). Calls XInitThreads first: the program holds several
// connections on several threads.
[[nodiscard]] DisplayPtr open_display(const std::string& name);

// The display a name stands for as Xlib resolves it ("$DISPLAY" when empty), for messages.
[[nodiscard]] std::string display_label(const std::string& name);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace zorvane::platform::x11
