/*
 * Checks the text form of hotkeys against a second, hand-written key list, and the life of a
 * hotkey thread against an in-memory backend. The parsing tests start no thread: they compare
 * parsed values, canonical text and error messages. The thread tests register through
 * register_hotkey, simulate presses with the backend's press() and read registered() to see which
 * combinations are held. The backend is declared ahead of the handles in them, so it is destroyed
 * after the handles have stopped their threads.
 */
#include "platform/hotkey.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "platform/memory/memory_hotkeys.hpp"

namespace zorvane::platform {
namespace {

// The expected side of the key test. It is written out again and not read from hotkey_keys(), so a
// row moved in the implementation shows up as a mismatch.
struct KeyCase {
  std::uint8_t index;
  std::string name;
  std::vector<std::string> tokens;  // every accepted spelling, lower-case
};

// Builds 26 letters, 10 digits, 12 function keys and 26 other keys, 74 rows in index order.
std::vector<KeyCase> key_table() {
  std::vector<KeyCase> keys;
  for (int i = 0; i < 26; ++i) {
    const std::string letter(1, static_cast<char>('a' + i));
    keys.push_back({static_cast<std::uint8_t>(i), std::string(1, static_cast<char>('A' + i)), {letter, "key" + letter}});
  }
  for (int i = 0; i < 10; ++i) {
    const std::string digit(1, static_cast<char>('0' + i));
    keys.push_back({static_cast<std::uint8_t>(26 + i), digit, {digit, "digit" + digit}});
  }
  for (int i = 1; i <= 12; ++i) {
    // The loop counts from 1 to match the key names, hence 35 + i: F1 lands on 36 and F12 on 47.
    keys.push_back({static_cast<std::uint8_t>(35 + i), "F" + std::to_string(i), {"f" + std::to_string(i)}});
  }
  const std::vector<KeyCase> rest = {
      {48, "`", {"`", "~", "\u00B7", "\uFF40", "\uFF5E", "grave", "tilde", "backquote"}},
      {49, "-", {"-", "minus"}},
      {50, "=", {"=", "+", "plus", "equal"}},
      {51, "[", {"[", "bracketleft"}},
      {52, "]", {"]", "bracketright"}},
      {53, "\\", {"\\", "backslash"}},
      {54, ";", {";", "semicolon"}},
      {55, "'", {"'", "quote"}},
      {56, ",", {",", "comma"}},
      {57, ".", {".", "period"}},
      {58, "/", {"/", "slash"}},
      {59, "Space", {"space"}},
      {60, "Tab", {"tab"}},
      {61, "Enter", {"enter", "return"}},
      {62, "Escape", {"esc", "escape"}},
      {63, "Backspace", {"bs", "backspace"}},
      {64, "Delete", {"del", "delete"}},
      {65, "Insert", {"ins", "insert"}},
      {66, "Home", {"home"}},
      {67, "End", {"end"}},
      {68, "PageUp", {"pgup", "pageup"}},
      {69, "PageDown", {"pgdn", "pgdown", "pagedown"}},
      {70, "Up", {"up", "arrowup"}},
      {71, "Down", {"down", "arrowdown"}},
      {72, "Left", {"left", "arrowleft"}},
      {73, "Right", {"right", "arrowright"}},
  };
  keys.insert(keys.end(), rest.begin(), rest.end());
  return keys;
}

TEST(HotkeySpec, EveryTokenOfTheKeyTableParsesToItsKeyInAnyAsciiCase) {
  const auto keys = key_table();
  // Guards the test itself: a key added to the implementation but not to this list would otherwise
  // go unchecked.
  ASSERT_EQ(keys.size(), kHotkeyKeyCount);
  for (const KeyCase& k : keys) {
    EXPECT_EQ(hotkey_keys()[k.index].name, k.name);
    for (const std::string& token : k.tokens) {
      for (const std::string& spelled : {token, zorvane::base::to_ascii_upper(token)}) {
        // "Ctrl++" is the plus key; elsewhere a "+" token cannot be written with a modifier.
        const std::string spec = spelled == "+" ? "Ctrl++" : "Ctrl+" + spelled;
        const auto parsed = HotkeySpec::parse(spec);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(parsed) << spec << ": " << parsed.error().message();
        // Compares the whole spec, so a stray modifier bit fails as well as a wrong key.
        EXPECT_EQ(*parsed, (HotkeySpec{k.index, kHotkeyCtrl})) << spec;
        EXPECT_EQ(canonical_hotkey(spec).value(), "Ctrl+" + k.name) << spec;
      }
    }
  }
}

TEST(HotkeySpec, EveryModifierTokenSetsItsBit) {
  const std::vector<std::pair<std::string, std::uint8_t>> tokens = {
      {"ctrl", kHotkeyCtrl},   {"control", kHotkeyCtrl}, {"\u2303", kHotkeyCtrl},  {"alt", kHotkeyAlt},
      {"opt", kHotkeyAlt},     {"option", kHotkeyAlt},   {"\u2325", kHotkeyAlt},   {"shift", kHotkeyShift},
      {"\u21E7", kHotkeyShift}, {"meta", kHotkeyMeta},   {"super", kHotkeyMeta},   {"cmd", kHotkeyMeta},
      {"command", kHotkeyMeta}, {"win", kHotkeyMeta},    {"windows", kHotkeyMeta}, {"\u2318", kHotkeyMeta},
  };
  for (const auto& [token, bit] : tokens) {
    for (const std::string& spelled : {token, zorvane::base::to_ascii_upper(token)}) {
      // F5 needs no modifier, so Shift alone is allowed with it.
      const auto parsed = HotkeySpec::parse(spelled + "+F5");
      ASSERT_TRUE(parsed) << spelled << ": " << parsed.error().message();
      // Equality, not a bit test: a token that set a second bit would fail too.
      EXPECT_EQ(parsed->modifiers, bit) << spelled;
    }
  }
}

TEST(HotkeySpec, CanonicalFormsAndErrorTexts) {
  struct Case {
    std::string spec;
    std::string result;  // the canonical text, or the error's display text
  };
  // The error texts do not quote the same string: a misplaced '+' shows the trimmed spec, so "
  // Ctrl++V " is reported as 'Ctrl++V', while errors found after the split quote the input as
  // given, outer spaces included, as for " Ctrl+A+B ".
  const std::vector<Case> cases = {
      {" ctrl + shift + v ", "Ctrl+Shift+V"},
      {"Shift+Ctrl+Meta+KeyA", "Ctrl+Shift+Meta+A"},
      {"cmd+opt+Left", "Alt+Meta+Left"},
      {"Meta+Shift+Alt+Ctrl+F1", "Ctrl+Alt+Shift+Meta+F1"},
      {"ctrl+ctrl+a", "Ctrl+A"},
      {"Ctrl++", "Ctrl+="},
      {"Ctrl+ +", "Ctrl+="},
      {"Ctrl+\uFF5E", "Ctrl+`"},
      {"F9", "F9"},
      {"Shift+F12", "Shift+F12"},
      {"ctrl+`", "Ctrl+`"},
      {"", "invalid hotkey spec: hotkey spec is empty"},
      {" \t ", "invalid hotkey spec: hotkey spec is empty"},
      {" Ctrl++V ", "invalid hotkey spec: unexpected '+' in 'Ctrl++V'"},
      {"+Ctrl+V", "invalid hotkey spec: unexpected '+' in '+Ctrl+V'"},
      {"+", "invalid hotkey spec: global hotkey '+' must include Ctrl, Alt, or Meta"},
      {" + ", "invalid hotkey spec: global hotkey ' + ' must include Ctrl, Alt, or Meta"},
      {"Shift+A", "invalid hotkey spec: global hotkey 'Shift+A' must include Ctrl, Alt, or Meta"},
      {"Ctrl+A+B", "invalid hotkey spec: multiple primary keys in 'Ctrl+A+B'"},
      {" Ctrl+A+B ", "invalid hotkey spec: multiple primary keys in ' Ctrl+A+B '"},
      {"Ctrl+Alt", "invalid hotkey spec: missing primary key in 'Ctrl+Alt'"},
      {"Ctrl+Foo", "invalid hotkey spec: unrecognized hotkey token 'Foo' in 'Ctrl+Foo'"},
      {"Ctrl+ Foo Bar ", "invalid hotkey spec: unrecognized hotkey token 'Foo Bar' in 'Ctrl+ Foo Bar '"},
      {"Ctrl+F13", "invalid hotkey spec: unrecognized hotkey token 'F13' in 'Ctrl+F13'"},
      {"Ctrl+\u00E4", "invalid hotkey spec: unrecognized hotkey token '\u00E4' in 'Ctrl+\u00E4'"},
  };
  for (const Case& c : cases) {
    const auto got = canonical_hotkey(c.spec);
    EXPECT_EQ(got ? *got : got.error().message(), c.result) << "spec: '" << c.spec << "'";
    if (!got) {
      EXPECT_EQ(got.error().kind(), PlatformError::Kind::InvalidHotkeySpec);
    }
  }
}

// Walks 74 keys times the 15 non-empty modifier sets, 1110 specs. For the 62 keys that are not
// function keys, the set with Shift alone must be refused; the other 1048 must survive fmt and
// parse unchanged. The empty set is left out here; "F9" among the canonical forms covers it for a
// function key.
TEST(HotkeySpec, CanonicalTextParsesBackToTheSameSpec) {
  for (std::uint8_t key = 0; key < kHotkeyKeyCount; ++key) {
    for (std::uint8_t mods = 1; mods < 16; ++mods) {
      const HotkeySpec spec{key, mods};
      const auto back = HotkeySpec::parse(spec.fmt());
      // With mods from 1 to 15, the first half of this condition holds for Shift alone, value 4.
      if (!(mods & (kHotkeyCtrl | kHotkeyAlt | kHotkeyMeta)) && !(key >= kHotkeyKeyF1 && key <= kHotkeyKeyF12)) {
        EXPECT_FALSE(back) << spec.fmt();
        continue;
      }
      ASSERT_TRUE(back) << spec.fmt() << ": " << back.error().message();
      EXPECT_EQ(*back, spec) << spec.fmt();
    }
  }
}

// Wraps a lambda in the shared pointer to a const function that HotkeyCallback is, so the tests
// can pass plain lambdas.
HotkeyCallback callback(std::function<void(std::uint32_t)> f) {
  return std::make_shared<const std::function<void(std::uint32_t)>>(std::move(f));
}

TEST(HotkeyThread, PressRunsTheCallbackOnTheHotkeysOwnThreadWithItsIdentifier) {
  MemoryHotkeys backend;
  // Plain variables, written on the hotkey thread and read here right after press(). The test
  // therefore relies on press() returning only once the callback has run.
  std::uint32_t seen_id = 0;
  std::string seen_thread;
  auto hotkey = register_hotkey(backend, "ctrl+shift+v", callback([&](std::uint32_t id) {
                                  seen_id = id;
                                  seen_thread = base::current_thread_name();
                                }));
  ASSERT_TRUE(hotkey) << hotkey.error().message();
  EXPECT_THAT(backend.registered(), ::testing::ElementsAre("Ctrl+Shift+V"));
  ASSERT_TRUE(backend.press("Ctrl+Shift+V"));
  EXPECT_EQ(seen_id, hotkey->id());
  EXPECT_EQ(seen_thread, "zorvane-win32-hotkey-" + std::to_string(hotkey->id()));
  EXPECT_EQ(hotkey->name(), seen_thread);
  // A combination that nobody registered reports false, although it shares its key and Ctrl with
  // the registered one.
  EXPECT_FALSE(backend.press("Ctrl+V"));
  hotkey->stop();
  // No polling is needed: run() releases the registration before it returns, and stop() has joined
  // the thread that ran it.
  EXPECT_TRUE(backend.registered().empty());
  EXPECT_FALSE(backend.press("Ctrl+Shift+V"));
}

// The counter is shared by the whole process, and other tests may have advanced it, so the test
// checks distances and not absolute numbers. If the first hotkey gets n, the refused one takes n +
// 1 and the third n + 2.
TEST(HotkeyThread, ConsecutiveRegistrationsGetConsecutiveIdentifiersEvenAcrossFailures) {
  MemoryHotkeys backend;
  auto first = register_hotkey(backend, "Ctrl+1", callback([](std::uint32_t) {}));
  backend.fail_next_registrations(1);
  auto refused = register_hotkey(backend, "Ctrl+2", callback([](std::uint32_t) {}));
  auto third = register_hotkey(backend, "Ctrl+3", callback([](std::uint32_t) {}));
  ASSERT_TRUE(first);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(third);
  EXPECT_GE(first->id(), 1U);
  EXPECT_EQ(third->id(), first->id() + 2);  // the failed registration spent one identifier
}

// What the user reads of a registration error: a refusal without the system's reason (which only
// the log keeps), every other text as it is.
TEST(HotkeyThread, ErrorsAsTheUserReadsThem) {
  // `error` is what goes into hotkey_error_for_user and `shown` what must come out. The cut falls
  // right after "another app)", so text in front of the refusal, such as "Ctrl+`: ", survives, and
  // a refusal that ends in ": " with no reason loses those two characters. Errors without the
  // refusal wording pass through whole.
  struct Case {
    const char* name;
    std::string error, shown;
  };
  const std::string refused = "hotkey registration failed: RegisterHotKey(Ctrl+`) failed (may be occupied by another app)";
  const Case cases[] = {
      {"refused, with the X error", refused + ": BadAccess (attempt to access private resource denied)", refused},
      {"refused, after the spec", "Ctrl+`: " + refused + ": Hot key is already registered.", "Ctrl+`: " + refused},
      {"refused, no reason", refused + ": ", refused},
      {"another failure", "hotkey registration failed: no key code for Ctrl+F13 on this keyboard",
       "hotkey registration failed: no key code for Ctrl+F13 on this keyboard"},
      {"a spec error", "invalid hotkey spec: unrecognized hotkey token 'Foo' in 'Ctrl+Foo'",
       "invalid hotkey spec: unrecognized hotkey token 'Foo' in 'Ctrl+Foo'"},
  };
  for (const auto& c : cases) EXPECT_EQ(hotkey_error_for_user(c.error), c.shown) << c.name;
  EXPECT_EQ(hotkey_refused_text("Ctrl+Alt+K", "BadAccess"),
            "RegisterHotKey(Ctrl+Alt+K) failed (may be occupied by another app): BadAccess");
}

TEST(HotkeyThread, RegistrationErrors) {
  MemoryHotkeys backend;
  backend.occupy("Ctrl+Alt+K");
  // Spelled in another order and case than the occupied combination, to show that the backend
  // compares the parsed form and that the message prints the canonical one.
  auto occupied = register_hotkey(backend, "alt+ctrl+k", callback([](std::uint32_t) {}));
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().kind(), PlatformError::Kind::HotkeyRegistration);
  EXPECT_EQ(occupied.error().message(),
            "hotkey registration failed: RegisterHotKey(Ctrl+Alt+K) failed (may be occupied by another app): "
            "Hot key is already registered.");

  // Shift alone does not qualify K, so the failure comes from the parser and must reach the caller
  // unchanged, without the registration wording.
  auto parse_error = register_hotkey(backend, "Shift+K", callback([](std::uint32_t) {}));
  ASSERT_FALSE(parse_error);
  EXPECT_EQ(parse_error.error(), HotkeySpec::parse("Shift+K").error());

  // The same combination twice in this process is refused as another program's would be.
  auto held = register_hotkey(backend, "Ctrl+K", callback([](std::uint32_t) {}));
  ASSERT_TRUE(held);
  auto again = register_hotkey(backend, "control+K", callback([](std::uint32_t) {}));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().detail(), ::testing::StartsWith("RegisterHotKey(Ctrl+K) failed"));
  // The refused second attempt leaves the first registration in place, and the combination marked
  // as occupied is not listed as registered.
  EXPECT_THAT(backend.registered(), ::testing::ElementsAre("Ctrl+K"));

  // Stopping releases it: the same spec registers again at once.
  held->stop();
  // The returned handle is a temporary, so this registration is stopped again at the end of the
  // statement.
  EXPECT_TRUE(register_hotkey(backend, "Ctrl+K", callback([](std::uint32_t) {})));
}

// Covers the one case where stop() cannot join, because it runs on the very thread it stops. The
// callback reaches its own handle through `slot`, which is still empty during registration.
TEST(HotkeyThread, StopFromItsOwnCallbackReturnsAndTheThreadEnds) {
  MemoryHotkeys backend;
  std::optional<HotkeyThread> slot;
  std::promise<void> returned;
  auto hotkey = register_hotkey(backend, "Ctrl+S", callback([&](std::uint32_t) {
                                  slot->stop();
                                  returned.set_value();
                                }));
  ASSERT_TRUE(hotkey);
  // Must come before the press: the callback dereferences `slot`. The moved-from handle in
  // `hotkey` no longer owns a grab or a thread, so its destructor leaves the running hotkey alone.
  slot.emplace(std::move(*hotkey));
  ASSERT_TRUE(backend.press("Ctrl+S"));
  // The promise shows that stop() returned inside the callback, and it orders the callback's
  // changes to `slot` before the running() check below. The time limit turns a stop() that hangs
  // into a failed assertion.
  ASSERT_EQ(returned.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(slot->running());
  // The detached thread releases its registration as soon as the callback is done.
  for (int i = 0; i < 1000 && !backend.registered().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(backend.registered().empty());
}

// Ctrl+A must be released by the assignment itself, not later by a destructor: the assignment runs
// stop(), which joins the old thread before taking over the other handle's grab and thread.
TEST(HotkeyThread, MovedAssignmentStopsTheHotkeyItReplaces) {
  MemoryHotkeys backend;
  auto a = register_hotkey(backend, "Ctrl+A", callback([](std::uint32_t) {}));
  auto b = register_hotkey(backend, "Ctrl+B", callback([](std::uint32_t) {}));
  ASSERT_TRUE(a && b);
  *a = std::move(*b);
  // Ctrl+B stays registered throughout, since the move hands over its running thread and does not
  // register it anew.
  EXPECT_THAT(backend.registered(), ::testing::ElementsAre("Ctrl+B"));
  EXPECT_EQ(a->spec().fmt(), "Ctrl+B");
}

}  // namespace
}  // namespace zorvane::platform
