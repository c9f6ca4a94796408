/*
 * Turns hotkey text into a key index plus modifier bits, prints it back in canonical form, and
 * runs one thread per registered hotkey. Registration parses the text, takes an identifier, starts
 * the thread and waits on a one-shot channel until the backend's grab has succeeded or failed on
 * that thread. From then on the thread stays inside the grab's run(), and presses reach the
 * callback through a thread-local handler. The grab is owned jointly by that thread and the
 * returned handle, so stopping means waking the grab first and joining the thread second.
 */
#include "platform/hotkey.hpp"

#include <atomic>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/expected_macros.hpp"
#include "base/oneshot.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "platform/platform_log.hpp"

namespace zorvane::platform {
namespace {

// The position in this table is the index that HotkeySpec stores, so the order is fixed:
// lookup_key computes letters from 0 and digits from 26, kKeyTokens holds literal indexes from 48,
// and the header pins F1 to 36 and F12 to 47. "V" sits at 21. Moving a row would make a token
// parse to another key.
constexpr std::array<HotkeyKey, kHotkeyKeyCount> kKeys = {{
    {"A", 0x41}, {"B", 0x42}, {"C", 0x43}, {"D", 0x44}, {"E", 0x45}, {"F", 0x46}, {"G", 0x47},
    {"H", 0x48}, {"I", 0x49}, {"J", 0x4A}, {"K", 0x4B}, {"L", 0x4C}, {"M", 0x4D}, {"N", 0x4E},
    {"O", 0x4F}, {"P", 0x50}, {"Q", 0x51}, {"R", 0x52}, {"S", 0x53}, {"T", 0x54}, {"U", 0x55},
    {"V", 0x56}, {"W", 0x57}, {"X", 0x58}, {"Y", 0x59}, {"Z", 0x5A},
    {"0", 0x30}, {"1", 0x31}, {"2", 0x32}, {"3", 0x33}, {"4", 0x34}, {"5", 0x35}, {"6", 0x36},
    {"7", 0x37}, {"8", 0x38}, {"9", 0x39},
    {"F1", 0x70}, {"F2", 0x71}, {"F3", 0x72}, {"F4", 0x73}, {"F5", 0x74}, {"F6", 0x75},
    {"F7", 0x76}, {"F8", 0x77}, {"F9", 0x78}, {"F10", 0x79}, {"F11", 0x7A}, {"F12", 0x7B},
    {"`", 0xC0}, {"-", 0xBD}, {"=", 0xBB}, {"[", 0xDB}, {"]", 0xDD}, {"\\", 0xDC}, {";", 0xBA},
    {"'", 0xDE}, {",", 0xBC}, {".", 0xBE}, {"/", 0xBF},
    {"Space", 0x20}, {"Tab", 0x09}, {"Enter", 0x0D}, {"Escape", 0x1B}, {"Backspace", 0x08},
    {"Delete", 0x2E}, {"Insert", 0x2D}, {"Home", 0x24}, {"End", 0x23}, {"PageUp", 0x21},
    {"PageDown", 0x22}, {"Up", 0x26}, {"Down", 0x28}, {"Left", 0x25}, {"Right", 0x27},
}};

// The value is a modifier bit in kModifierTokens and a key index in kKeyTokens.
struct Token {
  std::string_view text;  // lower-case form
  std::uint8_t value;
};

constexpr Token kModifierTokens[] = {
    {"ctrl", kHotkeyCtrl}, {"control", kHotkeyCtrl}, {"\u2303", kHotkeyCtrl},
    {"alt", kHotkeyAlt},   {"opt", kHotkeyAlt},      {"option", kHotkeyAlt},   {"\u2325", kHotkeyAlt},
    {"shift", kHotkeyShift}, {"\u21E7", kHotkeyShift},
    {"meta", kHotkeyMeta}, {"super", kHotkeyMeta},   {"cmd", kHotkeyMeta},     {"command", kHotkeyMeta},
    {"win", kHotkeyMeta},  {"windows", kHotkeyMeta}, {"\u2318", kHotkeyMeta},
};

// Keys beyond the letters, digits and F-keys, whose tokens follow from their names.
constexpr Token kKeyTokens[] = {
    {"`", 48}, {"~", 48}, {"\u00B7", 48}, {"\uFF40", 48}, {"\uFF5E", 48}, {"grave", 48}, {"tilde", 48},
    {"backquote", 48},
    {"-", 49}, {"minus", 49},
    {"=", 50}, {"+", 50}, {"plus", 50}, {"equal", 50},
    {"[", 51}, {"bracketleft", 51},
    {"]", 52}, {"bracketright", 52},
    {"\\", 53}, {"backslash", 53},
    {";", 54}, {"semicolon", 54},
    {"'", 55}, {"quote", 55},
    {",", 56}, {"comma", 56},
    {".", 57}, {"period", 57},
    {"/", 58}, {"slash", 58},
    {"space", 59}, {"tab", 60}, {"enter", 61}, {"return", 61}, {"esc", 62}, {"escape", 62},
    {"bs", 63}, {"backspace", 63}, {"del", 64}, {"delete", 64}, {"ins", 65}, {"insert", 65},
    {"home", 66}, {"end", 67}, {"pgup", 68}, {"pageup", 68}, {"pgdn", 69}, {"pgdown", 69},
    {"pagedown", 69}, {"up", 70}, {"arrowup", 70}, {"down", 71}, {"arrowdown", 71}, {"left", 72},
    {"arrowleft", 72}, {"right", 73}, {"arrowright", 73},
};

std::optional<std::uint8_t> lookup(const auto& table, std::string_view lower) {
  for (const Token& t : table) {
    if (t.text == lower) return t.value;
  }
  return std::nullopt;
}

// Tries the computed forms before the table: "c" and "keyc" give 2, "7" and "digit7" give 26 + 7 =
// 33. No match is nullopt and not 0, because 0 is the index of A.
std::optional<std::uint8_t> lookup_key(std::string_view lower) {
  if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z') return static_cast<std::uint8_t>(lower[0] - 'a');
  if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') {
    return static_cast<std::uint8_t>(26 + lower[0] - '0');
  }
  if (lower.size() == 4 && lower.starts_with("key") && lower[3] >= 'a' && lower[3] <= 'z') {
    return static_cast<std::uint8_t>(lower[3] - 'a');
  }
  if (lower.size() == 6 && lower.starts_with("digit") && lower[5] >= '0' && lower[5] <= '9') {
    return static_cast<std::uint8_t>(26 + lower[5] - '0');
  }
  // F-keys match by their own name in kKeys: "f5" is found at 40. "f13" matches none of them, is
  // not in kKeyTokens either, and so ends as an unrecognized token.
  for (std::uint8_t i = kHotkeyKeyF1; i <= kHotkeyKeyF12; ++i) {
    if (base::to_ascii_lower(kKeys[i].name) == lower) return i;
  }
  return lookup(kKeyTokens, lower);
}

PlatformError spec_error(std::string text) { return PlatformError::invalid_hotkey_spec(std::move(text)); }

std::atomic<std::uint32_t> g_next_hotkey_id{1};

// The handler of the hotkey running on this thread (the callback and its identifier).
struct HotkeyHandler {
  HotkeyCallback callback;
  std::uint32_t id = 0;
};
// Thread-local, so a press finds the handler only on the thread that runs run_hotkey_thread. A
// backend that called on_press from another thread would see an empty value there, and the press
// would be dropped.
thread_local std::optional<HotkeyHandler> t_handler;

// What the new thread reports once it has registered its hotkey, or why it could not.
using Ready = tl::expected<std::shared_ptr<HotkeyGrab>, std::string>;

void run_hotkey_thread(HotkeyBackend& backend, std::uint32_t id, HotkeySpec spec, HotkeyCallback callback,
                       base::OneShotSender<Ready> ready) {
  t_handler = HotkeyHandler{std::move(callback), id};
  auto grabbed = backend.grab(id, spec);
  if (!grabbed) {
    // The callback is released before the failure is sent, so the caller, once woken, no longer
    // shares it with this thread.
    t_handler.reset();
    ready.send(tl::unexpected(std::move(grabbed.error())));
    return;
  }
  // Shared because stop() drops the handle's reference while run() may still be executing; this
  // local reference keeps the grab alive until run() has returned.
  std::shared_ptr<HotkeyGrab> grab(std::move(*grabbed));
  // The backend is not touched after this send; the caller may wake and destroy it while the
  // thread goes on with the grab alone.
  ready.send(grab);
  const auto result = grab->run([] {
    // The pointer may be null and the std::function behind it may be empty; either way the press
    // does nothing.
    if (t_handler && t_handler->callback && *t_handler->callback) (*t_handler->callback)(t_handler->id);
  });
  // The caller got its handle long ago, so a lost registration has nobody to return to and goes to
  // the log.
  if (!result) {
    platform_log("hotkey " + std::to_string(id) + " (" + spec.fmt() + ") ended: " + result.error());
  }
  t_handler.reset();
}

}  // namespace

const std::array<HotkeyKey, kHotkeyKeyCount>& hotkey_keys() noexcept { return kKeys; }

tl::expected<HotkeySpec, PlatformError> HotkeySpec::parse(std::string_view s) {
  const std::string_view t = base::trim_white_space(s);
  if (t.empty()) return tl::unexpected(spec_error("hotkey spec is empty"));

  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // '+' is both the separator and a key. An empty piece before a '+' is accepted only if that '+'
  // is the last character, where it is the key itself. "Ctrl++": i = 4 yields "Ctrl" and start =
  // 5, then i = 5 finds an empty piece at the end and yields "+". In "Ctrl++V" the same empty
  // piece is followed by V, which is an error.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '+') continue;
    const std::string_view token = base::trim_white_space(t.substr(start, i - start));
    if (!token.empty()) {
      tokens.push_back(token);
      start = i + 1;
    } else if (i + 1 == t.size()) {
      tokens.emplace_back("+");
      start = t.size();
    } else {
      return tl::unexpected(spec_error("unexpected '+' in '" + std::string(t) + "'"));
    }
  }
  if (start < t.size()) {
    const std::string_view last = base::trim_white_space(t.substr(start));
    if (!last.empty()) tokens.push_back(last);
  }
  if (tokens.empty()) return tl::unexpected(spec_error("empty hotkey spec '" + std::string(t) + "'"));

  std::optional<std::uint8_t> key;
  std::uint8_t modifiers = 0;
  // Repeated modifiers merge, as OR-ing a bit twice changes nothing, but a second key is refused
  // even if it equals the first, as in "Ctrl+A+A".
  for (const std::string_view token : tokens) {
    const std::string lower = base::to_ascii_lower(token);
    if (const auto bit = lookup(kModifierTokens, lower)) {
      modifiers |= *bit;
    } else if (const auto k = lookup_key(lower)) {
      if (key) return tl::unexpected(spec_error("multiple primary keys in '" + std::string(s) + "'"));
      key = *k;
    } else {
      return tl::unexpected(
          spec_error("unrecognized hotkey token '" + std::string(token) + "' in '" + std::string(s) + "'"));
    }
  }
  if (!key) return tl::unexpected(spec_error("missing primary key in '" + std::string(s) + "'"));
  const bool function_key = *key >= kHotkeyKeyF1 && *key <= kHotkeyKeyF12;
  // Shift does not count as a sufficient modifier: "Shift+A" gives 4 & (1 | 2 | 8) = 0 and is
  // refused, while "Shift+F12" passes because index 47 is a function key.
  if (!function_key && (modifiers & (kHotkeyCtrl | kHotkeyAlt | kHotkeyMeta)) == 0) {
    return tl::unexpected(
        spec_error("global hotkey '" + std::string(s) + "' must include Ctrl, Alt, or Meta"));
  }
  return HotkeySpec{*key, modifiers};
}

std::string HotkeySpec::fmt() const {
  std::string out;
  const auto add = [&](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  if (modifiers & kHotkeyCtrl) add("Ctrl");
  if (modifiers & kHotkeyAlt) add("Alt");
  if (modifiers & kHotkeyShift) add("Shift");
  if (modifiers & kHotkeyMeta) add("Meta");
  // spawn_hotkey_thread takes a raw index that parse has not checked, so 74 or more prints "?" and
  // does not read past the table.
  add(key < kHotkeyKeyCount ? kKeys[key].name : std::string_view("?"));
  return out;
}

tl::expected<std::string, PlatformError> canonical_hotkey(std::string_view spec) {
  return HotkeySpec::parse(spec).map([](const HotkeySpec& parsed) { return parsed.fmt(); });
}

std::string hotkey_thread_name(std::uint32_t id) { return "zorvane-win32-hotkey-" + std::to_string(id); }

namespace {
// Written by hotkey_refused_text and searched for by hotkey_error_for_user, so both must keep
// using this one constant. The leading ")" closes "RegisterHotKey(".
constexpr std::string_view kOccupied = ") failed (may be occupied by another app)";
}  // namespace

std::string hotkey_refused_text(std::string_view canonical_spec, std::string_view reason) {
  return "RegisterHotKey(" + std::string(canonical_spec) + std::string(kOccupied) + ": " + std::string(reason);
}

std::string hotkey_error_for_user(std::string_view error) {
  const std::size_t at = error.find(kOccupied);
  if (at == std::string_view::npos) return std::string(error);
  return std::string(error.substr(0, at + kOccupied.size()));
}

HotkeyThread::HotkeyThread(std::uint32_t id, HotkeySpec spec, std::shared_ptr<HotkeyGrab> grab,
                           std::thread thread)
    : id_(id), spec_(spec), grab_(std::move(grab)), thread_(std::move(thread)) {}

HotkeyThread& HotkeyThread::operator=(HotkeyThread&& other) noexcept {
  if (this != &other) {
    // The old hotkey must be stopped first: assigning to a std::thread that is still joinable
    // calls std::terminate. The self check keeps `x = std::move(x)` from ending its own hotkey.
    stop();
    id_ = other.id_;
    spec_ = other.spec_;
    grab_ = std::move(other.grab_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

HotkeyThread::~HotkeyThread() { stop(); }

void HotkeyThread::stop() {
  // Waking comes before the join, which would otherwise wait for a run() that nobody asked to
  // return. The grab is null after an earlier stop() or a move, so a repeated call has nothing to
  // wake.
  if (grab_) {
    grab_->wake_for_stop();
    grab_.reset();
  }
  base::join_unless_self(thread_);
}

tl::expected<HotkeyThread, PlatformError> register_hotkey(HotkeyBackend& backend, std::string_view spec,
                                                          HotkeyCallback callback) {
  // Parsing comes first, so a bad spec costs neither an identifier nor a thread.
  ZV_ASSIGN_OR_RETURN(auto parsed, HotkeySpec::parse(spec));
  return spawn_hotkey_thread(backend, parsed.key, parsed.modifiers, std::move(callback));
}

tl::expected<HotkeyThread, PlatformError> spawn_hotkey_thread(HotkeyBackend& backend, std::uint8_t key,
                                                              std::uint8_t modifiers, HotkeyCallback callback) {
  const HotkeySpec spec{key, modifiers};
  const std::uint32_t id = g_next_hotkey_id.fetch_add(1);
  auto [sender, receiver] = base::make_oneshot<Ready>();
  const std::string name = hotkey_thread_name(id);
  std::thread thread;
  try {
    // The backend is captured by reference, which holds because this function waits below until
    // the thread has reported. The lambda is mutable so that it can move the callback and the
    // sender onward.
    thread = std::thread([&backend, id, spec, name, callback = std::move(callback), sender = std::move(sender)]() mutable {
      base::set_thread_name(name);
      run_hotkey_thread(backend, id, spec, std::move(callback), std::move(sender));
    });
  } catch (const std::system_error& e) {
    return tl::unexpected(PlatformError::hotkey_registration(std::string("spawn Win32 hotkey thread failed: ") + e.what()));
  }
  base::set_os_thread_name(thread, name);
  // An empty result means the sender went away without reporting; otherwise it holds the grab or
  // the backend's error text. Both failure paths let the thread go before returning, since
  // destroying a joinable std::thread ends the process.
  auto ready = receiver.wait();
  if (!ready || !*ready) {
    // The thread has ended or is ending by itself; nothing waits for it.
    base::let_thread_go(thread);
    if (!ready) return tl::unexpected(PlatformError::hotkey_registration("Win32 hotkey thread exited before ready"));
    return tl::unexpected(PlatformError::hotkey_registration(std::move(ready->error())));
  }
  return HotkeyThread(id, spec, std::move(**ready), std::move(thread));
}

}  // namespace zorvane::platform
