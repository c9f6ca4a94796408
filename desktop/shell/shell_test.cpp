/*
 * Exercises the application's life cycle on the in-memory backend: exit requests, the
 * single-instance hand-over, a failing setup, and the release of kept objects and threads. Where a
 * test must act while the loop runs, App::run goes on a separate std::thread and the test waits on
 * the probe first. Several others queue an exit before calling run on the test's own thread, so
 * that the run ends by itself. Plain variables written on the loop's thread are read only after a
 * join or after an atomic has shown the write.
 */
#include "desktop/shell/shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::shell {
namespace {

using desktop::testing::eventually;

struct Built {
  AppHandle app;
  std::shared_ptr<MemoryBackend::Probe> probe;
};

Built build(const std::string& id, std::vector<std::string> args = {}, SecondInstanceFn second = {},
            SetupFn setup = {}) {
  auto backend = std::make_unique<MemoryBackend>();
  // The probe has to be taken before the backend moves into the builder; afterwards it is the
  // test's only way to reach the backend directly.
  auto probe = backend->probe();
  Builder b(std::move(backend));
  b.args(std::move(args));
  // App::single_instance() is true only when a callback was stored, so leaving it out keeps the
  // feature off.
  if (second) b.single_instance(std::move(second));
  if (setup) b.setup(std::move(setup));
  auto app = b.build(AppContext{id, "T", "0", {}});
  EXPECT_TRUE(app);
  return {*app, probe};
}

// What the application keeps (from its builder or later) goes only once its threads have stopped
// and been joined, at the end of its run.
TEST(Shell, WhatTheApplicationKeepsGoesAfterItsThreadsAtTheEndOfTheRun) {
  auto probe_backend = std::make_unique<MemoryBackend>();
  Builder b(std::move(probe_backend));
  auto from_builder = std::make_shared<int>(1);
  std::weak_ptr<int> built_weak = from_builder;
  // Moving the pointer in leaves the application as the only owner, so an expired weak pointer
  // proves the release.
  b.keep(std::move(from_builder));
  auto built = b.build(AppContext{"test.shell.keep", "T", "0", {}});
  ASSERT_TRUE(built);
  auto app = *built;
  auto later = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> later_weak = later;
  std::atomic<bool> thread_saw_it{false};
  // The thread captures only the weak pointer; a shared one would itself keep the object alive and
  // spoil the check.
  ASSERT_TRUE(app->spawn_thread("zorvane-test-keep", [&thread_saw_it, later_weak](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    thread_saw_it = !later_weak.expired();  // still held while the thread ends
  }));
  app->keep(std::move(later));
  EXPECT_FALSE(built_weak.expired());
  EXPECT_FALSE(later_weak.expired());
  app->exit(0);
  // The test still holds app here, so what expires below was let go by run and not by the
  // destructor.
  app->run({});
  EXPECT_TRUE(thread_saw_it.load());
  EXPECT_TRUE(built_weak.expired());
  EXPECT_TRUE(later_weak.expired());
}

TEST(Shell, AnExitRequestCanBeHeldAndIsLetThroughLater) {
  auto [app, probe] = build("test.shell.exit");
  std::atomic<int> requests{0};
  std::atomic<bool> allow{false};
  std::vector<RunEventKind> seen;
  int code = -1;
  std::thread loop([&, app = app] {
    code = app->run([&](const AppHandle&, RunEvent& e) {
      seen.push_back(e.kind());
      if (e.kind() == RunEventKind::ExitRequested) {
        ++requests;
        if (!allow) e.prevent_exit();
      }
    });
  });
  ASSERT_TRUE(probe->wait_running());
  // This request is held: prevent_exit makes deliver_exit_request skip Backend::quit. After allow
  // is set, exit(3) goes the same way, but quit(3) is called and run returns 3.
  probe->request_exit_from_system();
  ASSERT_TRUE(eventually([&] { return requests.load() == 1; }));
  EXPECT_TRUE(app->run_on_main_thread([] {}));  // still running
  allow = true;
  app->exit(3);
  loop.join();
  EXPECT_EQ(code, 3);
  // Two requests, one held and one let through, then the single Exit from deliver_loop_ended; seen
  // is read after the join because the loop's thread fills it.
  EXPECT_EQ(seen, (std::vector<RunEventKind>{RunEventKind::ExitRequested, RunEventKind::ExitRequested, RunEventKind::Exit}));
  EXPECT_FALSE(app->run_on_main_thread([] {}));
}

TEST(Shell, ASecondLaunchHandsItsArgumentsToTheRunningInstance) {
  std::vector<std::string> got;
  std::atomic<int> calls{0};
  auto first = build("test.shell.single", {"zorvane"}, [&](const AppHandle& a, const std::vector<std::string>& args, const std::string&) {
    EXPECT_TRUE(a->is_main_thread());
    got = args;
    // Counted after got is written, so a reader that sees 1 may also read the plain vector.
    ++calls;
  });
  std::thread loop([app = first.app] { app->run({}); });
  ASSERT_TRUE(first.probe->wait_running());

  std::atomic<bool> second_setup{false};
  // The callback does nothing but must be there, as it is what switches single instance on for
  // this launch too.
  auto second = build("test.shell.single", {"zorvane", "--toggle"}, [](auto&&...) {},
                      [&](const AppHandle&) -> tl::expected<void, std::string> {
                        second_setup = true;
                        return {};
                      });
  EXPECT_EQ(second.app->run({}), 0);  // returns once handed over
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"zorvane", "--toggle"}));
  EXPECT_FALSE(second_setup.load());

  // Another identifier is another installation.
  auto other = build("test.shell.single.other", {"zorvane"}, [](auto&&...) {});
  // Queued before run, so this loop ends with 0 once it gets to the task; calls staying at 1 shows
  // that nothing was handed over.
  other.app->exit(0);
  EXPECT_EQ(other.app->run({}), 0);
  EXPECT_EQ(calls.load(), 1);

  first.app->exit(0);
  loop.join();
}

TEST(Shell, AfterTheRunningInstanceGivesUpItsIdentityANewLaunchRunsItsOwnSetup) {
  std::atomic<int> handed{0};
  auto first = build("test.shell.release", {"zorvane"}, [&](auto&&...) { ++handed; });
  std::thread loop([app = first.app] { app->run({}); });
  ASSERT_TRUE(first.probe->wait_running());
  std::atomic<bool> released{false};
  // The identity may be given up only on the main thread, so the call is posted, and the test
  // waits for it before the second launch looks for a running instance.
  ASSERT_TRUE(first.app->run_on_main_thread([&, app = first.app] { released = app->release_single_instance().has_value(); }));
  ASSERT_TRUE(eventually([&] { return released.load(); }));

  std::atomic<bool> second_setup{false};
  auto second = build("test.shell.release", {"zorvane"}, [](auto&&...) {},
                      [&](const AppHandle& a) -> tl::expected<void, std::string> {
                        second_setup = true;
                        a->exit(0);
                        return {};
                      });
  EXPECT_EQ(second.app->run({}), 0);
  // A hand-over would also return 0, so the exit code alone proves nothing; the setup flag and the
  // zero hand-over count tell the two cases apart.
  EXPECT_TRUE(second_setup.load());
  EXPECT_EQ(handed.load(), 0);
  first.app->exit(0);
  loop.join();
}

TEST(Shell, AFailedSetupEndsTheRunWithoutRunEvents) {
  // When setup fails, deliver_setup returns before set_up_ becomes true, and deliver_loop_ended
  // then sends no Exit event.
  auto [app, probe] = build("test.shell.setup", {}, {}, [](const AppHandle&) -> tl::expected<void, std::string> {
    return tl::unexpected(std::string("no"));
  });
  bool any_event = false;
  EXPECT_EQ(app->run([&](const AppHandle&, RunEvent&) { any_event = true; }), 1);
  EXPECT_FALSE(any_event);
}

TEST(Shell, ThreadsAreAskedToStopAndJoinedWhenTheApplicationEnds) {
  auto [app, probe] = build("test.shell.threads");
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(app->spawn_thread("zorvane-test-worker", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    stopped = true;
  }));
  auto kept = std::make_shared<std::string>("state");
  const std::weak_ptr<std::string> kept_weak = kept;
  app->keep(std::move(kept));
  app->exit(0);
  app->run({});
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(kept_weak.expired());  // released with the application
  // The end of run sets threads_closed_, so a later start is refused instead of leaving a thread
  // that run would no longer join.
  EXPECT_FALSE(app->spawn_thread("late", [](std::stop_token) {}));
}

TEST(Shell, ThreadsThatHaveEndedAreJoinedWhenTheNextOneStarts) {
  auto [app, probe] = build("test.shell.reap");
  std::atomic<int> ran{0};
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(app->spawn_thread("zorvane-test-short", [&](std::stop_token) { ++ran; }));
    // ran rises inside the body, before the ended flag is set, so the next spawn_thread may still
    // find this thread unfinished and leave it for a later start.
    ASSERT_TRUE(eventually([&] { return ran.load() == i; }));
  }
  // Each start joins every thread that has ended by then, so the count stays small (a thread may
  // still be between its body and its end when the next one starts).
  bool small = false;
  for (int tries = 0; tries < 100 && !small; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(app->spawn_thread("zorvane-test-short", [](std::stop_token) {}));
    // The count includes the thread just started, so 2 allows for that one and one predecessor
    // that was still finishing.
    small = app->unjoined_threads() <= 2;
  }
  EXPECT_TRUE(small) << app->unjoined_threads() << " threads not joined";
  app->exit(0);
  app->run({});
  EXPECT_EQ(app->unjoined_threads(), 0u);
}

TEST(Shell, TheLastHandleMayGoOnOneOfTheApplicationsOwnThreads) {
  auto [app, probe] = build("test.shell.last-handle");
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  // The application owns the thread and the thread's body owns a handle to the application, a
  // cycle that lasts until held is reset; the lambda is mutable for that reset.
  ASSERT_TRUE(app->spawn_thread("zorvane-test-last", [held = app, &go, &done](std::stop_token) mutable {
    while (!go.load()) std::this_thread::yield();
    held.reset();  // the application ends here, on this thread
    done = true;
  }));
  probe.reset();
  // The test's handle must go before go is raised, so that held is the last one and ~App runs on
  // the worker. done is set only if that destructor returns, which needs it not to join its own
  // thread.
  app.reset();
  go = true;
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

}  // namespace
}  // namespace zorvane::desktop::shell
