// A move-only, type-erased `void()` callable: what the shell runs on its main thread. Unlike
// std::function it can own move-only captures (reply senders, unique handles), so dropping an unrun
// task releases them, which is how a waiting worker learns that its request will never run.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace zorvane::desktop::shell {

class Task {
 public:
  Task() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT: implicit by design

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  [[nodiscard]] explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Runs the callable once and releases it (and everything it captured) before returning.
  void operator()() {
    auto impl = std::move(impl_);
    if (impl) impl->call();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace zorvane::desktop::shell
