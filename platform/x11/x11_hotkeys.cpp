#include "platform/x11/x11_hotkeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/expected_macros.hpp"
#include "platform/platform_log.hpp"
#include "base/unique_fd.hpp"
#include "platform/x11/x11_display.hpp"

namespace zorvane::platform::x11 {
namespace {

constexpr std::array<KeySym, kHotkeyKeyCount> kKeysyms = {
    XK_a, XK_b, XK_c, XK_d, XK_e, XK_f, XK_g, XK_h, XK_i, XK_j, XK_k, XK_l, XK_m, XK_n, XK_o, XK_p,
    XK_q, XK_r, XK_s, XK_t, XK_u, XK_v, XK_w, XK_x, XK_y, XK_z,
    XK_0, XK_1, XK_2, XK_3, XK_4, XK_5, XK_6, XK_7, XK_8, XK_9,
    XK_F1, XK_F2, XK_F3, XK_F4, XK_F5, XK_F6, XK_F7, XK_F8, XK_F9, XK_F10, XK_F11, XK_F12,
    XK_grave, XK_minus, XK_equal, XK_bracketleft, XK_bracketright, XK_backslash, XK_semicolon,
    XK_apostrophe, XK_comma, XK_period, XK_slash,
    XK_space, XK_Tab, XK_Return, XK_Escape, XK_BackSpace, XK_Delete, XK_Insert, XK_Home, XK_End,
    XK_Prior, XK_Next, XK_Up, XK_Down, XK_Left, XK_Right,
};

// Where the current modifier mapping puts Alt, Meta and the locks that must not stop a hotkey.
struct ModifierBits {
  unsigned alt = Mod1Mask;
  unsigned meta = Mod4Mask;
  std::vector<unsigned> locks;  // CapsLock first, then NumLock and ScrollLock when mapped
};

ModifierBits read_modifier_bits(Display* dpy) {
  ModifierBits bits;
  unsigned num = 0, scroll = 0;
  bool alt_found = false, meta_found = false;
  if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
    // Shift, Lock and Control (indexes 0 to 2) are fixed; the others are Mod1 to Mod5.
    for (int mod = 3; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
        if (code == 0) continue;
        for (int level = 0; level < 2; ++level) {
          const KeySym sym = XkbKeycodeToKeysym(dpy, code, 0, level);
          const unsigned bit = 1U << mod;
          if (sym == XK_Alt_L && !alt_found) bits.alt = bit, alt_found = true;
          if (sym == XK_Super_L && !meta_found) bits.meta = bit, meta_found = true;
          if (sym == XK_Num_Lock && num == 0) num = bit;
          if (sym == XK_Scroll_Lock && scroll == 0) scroll = bit;
        }
      }
    }
    XFreeModifiermap(map);
  }
  bits.locks.push_back(LockMask);
  for (const unsigned lock : {num, scroll}) {
    if (lock != 0 && lock != bits.alt && lock != bits.meta && lock != LockMask &&
        std::find(bits.locks.begin(), bits.locks.end(), lock) == bits.locks.end()) {
      bits.locks.push_back(lock);
    }
  }
  return bits;
}

class X11Grab final : public HotkeyGrab {
 public:
  X11Grab(DisplayHandle dpy, base::UniqueFd wake, std::uint32_t id, HotkeySpec spec)
      : dpy_(std::move(dpy)), wake_(std::move(wake)), id_(id), spec_(spec), root_(DefaultRootWindow(dpy_.get())) {}

  // Grabs every lock combination; on a refusal releases what it took. The error is the
  // registration text.
  tl::expected<void, std::string> grab_all() {
    ZV_ASSIGN_OR_RETURN(auto wanted, plan());
    if (auto taken = take(wanted.grabs); !taken) return taken;
    current_ = std::move(wanted);
    // Before the hotkey is reported ready, so that its first held press already repeats as
    // presses alone (without the releases in between).
    Bool supported = False;
    detectable_ = XkbSetDetectableAutoRepeat(dpy_.get(), True, &supported) && supported;
    return {};
  }

  tl::expected<void, std::string> run(const std::function<void()>& on_press) override {
    Display* dpy = dpy_.get();
    bool held = false;
    // Without detectable auto-repeat a repeat is a release and a press with one time stamp.
    std::optional<Time> last_release;
    for (;;) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == KeyPress && ev.xkey.keycode == current_.code && (ev.xkey.state & current_.relevant) == current_.wanted) {
          // A held key repeats as further presses; only the first of them counts.
          const bool repeat = held || (!detectable_ && last_release == ev.xkey.time);
          held = true;
          if (!repeat) on_press();
        } else if (ev.type == KeyRelease && ev.xkey.keycode == current_.code) {
          held = false;
          last_release = ev.xkey.time;
        } else if (ev.type == MappingNotify && ev.xmapping.request != MappingPointer) {
          XRefreshKeyboardMapping(&ev.xmapping);
          const KeyCode before = current_.code;
          regrab();
          if (current_.code != before) held = false;
        }
      }
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        ungrab_all();
        return tl::unexpected(std::string("poll failed: ") + std::strerror(errno));
      }
      if (fds[1].revents != 0) break;
    }
    ungrab_all();
    return {};
  }

  void wake_for_stop() noexcept override {
    const std::uint64_t one = 1;
    // An eventfd write fails only when the counter would overflow, so it is non-zero already.
    (void)!write(wake_.get(), &one, sizeof one);
  }

 private:
  // One passive grab: a key code with an exact modifier state.
  struct KeyGrab {
    KeyCode code = 0;
    unsigned mods = 0;
    friend bool operator==(const KeyGrab&, const KeyGrab&) = default;
  };
  // What the current mapping makes of the spec.
  struct Plan {
    KeyCode code = 0;
    unsigned wanted = 0;    // the modifier state of the hotkey, locks aside
    unsigned relevant = 0;  // the modifier bits compared with `wanted`
    std::vector<KeyGrab> grabs;
  };

  tl::expected<Plan, std::string> plan() {
    Display* dpy = dpy_.get();
    const ModifierBits bits = read_modifier_bits(dpy);
    Plan p;
    p.code = XKeysymToKeycode(dpy, kKeysyms[spec_.key]);
    if (p.code == 0) return tl::unexpected("no key code for " + spec_.fmt() + " on this keyboard");
    if (spec_.modifiers & kHotkeyCtrl) p.wanted |= ControlMask;
    if (spec_.modifiers & kHotkeyAlt) p.wanted |= bits.alt;
    if (spec_.modifiers & kHotkeyShift) p.wanted |= ShiftMask;
    if (spec_.modifiers & kHotkeyMeta) p.wanted |= bits.meta;
    p.relevant = ControlMask | ShiftMask | bits.alt | bits.meta;
    const std::size_t n = bits.locks.size();
    for (std::size_t set = 0; set < (std::size_t{1} << n); ++set) {
      unsigned extra = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (set & (std::size_t{1} << i)) extra |= bits.locks[i];
      }
      p.grabs.push_back({p.code, p.wanted | extra});
    }
    return p;
  }

  // Takes all the grabs or, on a refusal, none of them.
  tl::expected<void, std::string> take(const std::vector<KeyGrab>& grabs) {
    Display* dpy = dpy_.get();
    // Checked requests through the connection's XCB side: each grab's error comes back to us,
    // never to the process-wide Xlib error handler.
    xcb_connection_t* c = XGetXCBConnection(dpy);
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(grabs.size());
    for (const KeyGrab& g : grabs) {
      cookies.push_back(xcb_grab_key_checked(c, 0, static_cast<xcb_window_t>(root_), static_cast<std::uint16_t>(g.mods),
                                             g.code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    int failed_code = 0;
    for (const xcb_void_cookie_t cookie : cookies) {
      if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
        if (failed_code == 0) failed_code = e->error_code;
        std::free(e);
      }
    }
    if (failed_code == 0) return {};
    // Releasing a combination another client holds leaves that client's grab alone.
    release(grabs);
    char text[256] = {};
    XGetErrorText(dpy, failed_code, text, sizeof text);
    return tl::unexpected(hotkey_refused_text(spec_.fmt(), text));
  }

  void release(const std::vector<KeyGrab>& grabs) {
    for (const KeyGrab& g : grabs) XUngrabKey(dpy_.get(), g.code, g.mods, root_);
    XSync(dpy_.get(), False);
  }

  void ungrab_all() { release(current_.grabs); }

  // After a keyboard mapping change the key may have another code and the locks other bits. Only
  // the grabs that differ are changed, new ones first, so that a press during the change of an
  // unchanged combination is not lost; when the new ones cannot be taken the old ones stay.
  void regrab() {
    auto next = plan();
    if (!next) {
      platform_log("hotkey " + std::to_string(id_) + " (" + spec_.fmt() + ") not grabbed again: " + next.error());
      return;
    }
    const auto missing_from = [](const std::vector<KeyGrab>& from, const std::vector<KeyGrab>& in) {
      std::vector<KeyGrab> out;
      for (const KeyGrab& g : from) {
        if (std::find(in.begin(), in.end(), g) == in.end()) out.push_back(g);
      }
      return out;
    };
    const std::vector<KeyGrab> added = missing_from(next->grabs, current_.grabs);
    const std::vector<KeyGrab> dropped = missing_from(current_.grabs, next->grabs);
    if (!added.empty()) {
      if (auto taken = take(added); !taken) {
        platform_log("hotkey " + std::to_string(id_) + " (" + spec_.fmt() + ") not grabbed again: " + taken.error());
        return;
      }
    }
    if (!dropped.empty()) release(dropped);
    current_ = std::move(*next);
  }

  DisplayHandle dpy_;
  base::UniqueFd wake_;
  std::uint32_t id_;
  HotkeySpec spec_;
  Window root_;
  Plan current_;
  bool detectable_ = false;
};

}  // namespace

unsigned long hotkey_keysym(std::uint8_t key) { return key < kHotkeyKeyCount ? kKeysyms[key] : NoSymbol; }

tl::expected<std::unique_ptr<HotkeyGrab>, std::string> X11Hotkeys::grab(std::uint32_t id, HotkeySpec spec) {
  if (spec.key >= kHotkeyKeyCount) return tl::unexpected("no key code for " + spec.fmt() + " on this keyboard");
  DisplayHandle dpy = open_display(display_);
  if (!dpy) return tl::unexpected("XOpenDisplay failed: " + display_label(display_));
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return tl::unexpected(std::string("eventfd failed: ") + std::strerror(errno));
  auto grab = std::make_unique<X11Grab>(std::move(dpy), std::move(wake), id, spec);
  ZV_TRY(grab->grab_all());
  return grab;
}

}  // namespace zorvane::platform::x11
