/*
 * Checks the rules of capture and the identity of a window against an in-memory window system.
 * Each case is run through both entry points, capture_paste_target and paste_target_of, which must
 * agree.
 */
#include "platform/paste_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory/memory_windows.hpp"

namespace zorvane::platform {
namespace {

// The same rule holds for a window that was active at a moment already past (a press that the
// window manager answered by activating this program's window first).
TEST(PasteTarget, CapturedOnlyForAVisibleTopLevelWindowOfAnotherProcess) {
  constexpr WindowId kTop = 10, kChild = 11, kOurs = 12;
  // Process 77, creator 0x400000, visible, no shell window; the rejected windows below differ from
  // it in one or two of these fields.
  const WindowFacts other{77, 0x400000, true, false};
  struct Case {
    std::string name;
    WindowFacts facts;
    WindowId active;
    std::optional<PasteTarget> expected;
  };
  const std::vector<Case> cases = {
      {"another program's window", other, kTop, PasteTarget{kTop, 77, 0x400000}},
      {"a child window stands for its top-level window", other, kChild, PasteTarget{kTop, 77, 0x400000}},
      {"no active window", other, 0, std::nullopt},
      {"a window of this process", {MemoryWindows::kOwnProcessId, 0x400000, true, false}, kTop, std::nullopt},
      {"an unmapped window", {77, 0x400000, false, false}, kTop, std::nullopt},
      {"a desktop or dock window", {77, 0x400000, true, true}, kTop, std::nullopt},
      {"no known process", {0, 0x400000, true, false}, kTop, std::nullopt},
      {"no known creator", {77, 0, true, false}, kTop, std::nullopt},
      {"the active window is gone", other, 99, std::nullopt},
  };
  for (const Case& c : cases) {
    MemoryWindows windows;
    windows.add_window(kTop, c.facts);
    // The child's facts stay acceptable in every case, since the verdict rests on the top-level
    // window's facts.
    windows.add_window(kChild, {77, 0x400000, true, false}, kTop);
    windows.add_window(kOurs, {MemoryWindows::kOwnProcessId, 0x800000, true, false});
    windows.set_active(c.active);
    EXPECT_EQ(capture_paste_target(windows), c.expected) << c.name;
    // With this program's window now active, a right answer can come only from the id passed in,
    // not from a new look at the active window.
    windows.set_active(kOurs);
    EXPECT_EQ(paste_target_of(windows, c.active), c.expected) << c.name << ", active before";
  }
}

TEST(PasteTarget, IdentityChangesWhenTheWindowIdIsReusedByAnotherClient) {
  MemoryWindows windows;
  windows.add_window(10, {77, 0x400000, true, false});
  EXPECT_EQ(window_identity(windows, 10), (TargetIdentity{77, 0x400000}));
  EXPECT_EQ(window_identity(windows, 0), std::nullopt);
  windows.remove_window(10);
  EXPECT_EQ(window_identity(windows, 10), std::nullopt);
  // Same window id and same process, but another creator: the creator id alone must tell the two
  // windows apart.
  windows.add_window(10, {77, 0x600000, true, false});
  EXPECT_NE(window_identity(windows, 10), (TargetIdentity{77, 0x400000}));
}

}  // namespace
}  // namespace zorvane::platform
