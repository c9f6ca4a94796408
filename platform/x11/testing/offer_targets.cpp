// zorvane-x11-offer: a small CLIPBOARD owner for the X11 tests. It offers several targets at once,
// can send large data in INCR parts, can copy several times in a row, can leave the first request
// for a target unanswered (a busy owner), and can vanish in the middle of a request. It prints
// "ready" once it owns the selection for the last time and then serves requests until another
// program takes the selection over or it is terminated.
//
//   zorvane-x11-offer [--display D] [--target NAME=VALUE]... [--target-size NAME=BYTES]...
//                     [--target-file NAME=PATH]...
//                     [--incr-chunk BYTES] [--burst N] [--gap-ms MS] [--vanish-on TARGET]
//                     [--ignore-first TARGET] [--net-wm-pid] [--title TEXT] [--net-wm-name TEXT]
//                     [--incr-gap-ms MS] [--incr-eager] [--incr-stop-after N]
//                     [--incr-end-after N] [--incr-endless] [--orphan] [--shown] [--front TITLE]
// In values, "{i}" is replaced by the number of the copy (1..N). --title sets WM_NAME (as STRING),
// --net-wm-name sets _NET_WM_NAME (as UTF8_STRING), both with the argument's bytes as they are.
// The owner window is unmapped (as a toolkit's clipboard helper window is) unless --shown maps it
// and announces it as _NET_ACTIVE_WINDOW; --front TITLE adds a second, mapped window of the same
// connection named TITLE (_NET_WM_NAME and WM_NAME) and announces that one instead.
//
// INCR owners that break the transfer: --incr-gap-ms waits before each part; --incr-eager sends
// the parts on its own clock (one right after the announcement, then one every gap) without
// waiting for the requestor to take the last; --incr-stop-after N stalls after N parts (and stays);
// --incr-end-after N ends after N parts, short of the size it announced; --incr-endless never
// ends (the data starts over).
//
// --orphan: connects, then leaves the serving to a child process and exits before the child takes
// the selection, as a forking xclip does: the X server knows only the exited parent's process.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Offered {
  std::string name;
  std::string value;  // may contain "{i}"
  Atom atom = None;
};

using Clock = std::chrono::steady_clock;

struct Incr {
  Atom property = None;
  Atom type = None;
  std::string data;
  std::size_t sent = 0;
  std::size_t parts = 0;
  bool done = false;
  std::optional<Clock::time_point> due;  // when the next part goes out
};

struct Options {
  std::string display;
  std::vector<Offered> targets;
  std::size_t incr_chunk = 0;  // 0: never INCR
  int burst = 1;
  int gap_ms = 20;
  std::string vanish_on;
  std::string ignore_first;
  bool net_wm_pid = false;
  std::string title;
  std::string net_wm_name;
  int incr_gap_ms = 0;
  bool incr_eager = false;
  std::optional<std::size_t> incr_stop_after;
  std::optional<std::size_t> incr_end_after;
  bool incr_endless = false;
  bool orphan = false;
  bool shown = false;
  std::string front;
};

int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string expand(const std::string& value, int copy) {
  std::string out = value;
  const std::string n = std::to_string(copy);
  for (std::size_t at = out.find("{i}"); at != std::string::npos; at = out.find("{i}", at + n.size())) {
    out.replace(at, 3, n);
  }
  return out;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--display" && (v = next())) {
      o.display = v;
    } else if ((a == "--target" || a == "--target-size" || a == "--target-file") && (v = next())) {
      const std::string kv = v;
      const std::size_t eq = kv.find('=');
      if (eq == std::string::npos) return false;
      Offered t{kv.substr(0, eq), kv.substr(eq + 1)};
      if (a == "--target-size") t.value = std::string(std::strtoull(t.value.c_str(), nullptr, 10), 'z');
      if (a == "--target-file") {
        std::FILE* f = std::fopen(t.value.c_str(), "rb");
        if (f == nullptr) return false;
        t.value.clear();
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) t.value.append(buf, n);
        std::fclose(f);
      }
      o.targets.push_back(std::move(t));
    } else if (a == "--incr-chunk" && (v = next())) {
      o.incr_chunk = std::strtoull(v, nullptr, 10);
    } else if (a == "--burst" && (v = next())) {
      o.burst = std::atoi(v);
    } else if (a == "--gap-ms" && (v = next())) {
      o.gap_ms = std::atoi(v);
    } else if (a == "--vanish-on" && (v = next())) {
      o.vanish_on = v;
    } else if (a == "--ignore-first" && (v = next())) {
      o.ignore_first = v;
    } else if (a == "--net-wm-pid") {
      o.net_wm_pid = true;
    } else if (a == "--title" && (v = next())) {
      o.title = v;
    } else if (a == "--net-wm-name" && (v = next())) {
      o.net_wm_name = v;
    } else if (a == "--incr-gap-ms" && (v = next())) {
      o.incr_gap_ms = std::atoi(v);
    } else if (a == "--incr-eager") {
      o.incr_eager = true;
    } else if (a == "--incr-stop-after" && (v = next())) {
      o.incr_stop_after = std::strtoull(v, nullptr, 10);
    } else if (a == "--incr-end-after" && (v = next())) {
      o.incr_end_after = std::strtoull(v, nullptr, 10);
    } else if (a == "--incr-endless") {
      o.incr_endless = true;
    } else if (a == "--orphan") {
      o.orphan = true;
    } else if (a == "--shown") {
      o.shown = true;
    } else if (a == "--front" && (v = next())) {
      o.front = v;
    } else {
      return false;
    }
  }
  return !o.targets.empty() && o.burst >= 1;
}

class Owner {
 public:
  Owner(Display* dpy, Options o) : dpy_(dpy), o_(std::move(o)) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    for (auto& t : o_.targets) t.atom = XInternAtom(dpy_, t.name.c_str(), False);
    if (o_.net_wm_pid) {
      const long pid = getpid();
      XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    if (!o_.title.empty()) XStoreName(dpy_, win_, o_.title.c_str());
    if (!o_.net_wm_name.empty()) {
      XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_NAME", False), XInternAtom(dpy_, "UTF8_STRING", False),
                      8, PropModeReplace, reinterpret_cast<const unsigned char*>(o_.net_wm_name.data()),
                      static_cast<int>(o_.net_wm_name.size()));
    }
    Window active = None;
    if (o_.shown) {
      XMapWindow(dpy_, win_);
      active = win_;
    }
    if (!o_.front.empty()) {
      active = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 20, 20, 200, 100, 0, 0, 0);
      XStoreName(dpy_, active, o_.front.c_str());
      XChangeProperty(dpy_, active, XInternAtom(dpy_, "_NET_WM_NAME", False), XInternAtom(dpy_, "UTF8_STRING", False),
                      8, PropModeReplace, reinterpret_cast<const unsigned char*>(o_.front.data()),
                      static_cast<int>(o_.front.size()));
      XMapWindow(dpy_, active);
    }
    // As a window manager would announce it; with no window manager the map is done once the
    // server has the request.
    if (active != None) {
      XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
    }
    XSync(dpy_, False);
  }

  int run() {
    for (copy_ = 1; copy_ <= o_.burst; ++copy_) {
      XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
      if (XGetSelectionOwner(dpy_, clipboard_) != win_) return 1;
      if (copy_ < o_.burst) serve_for(o_.gap_ms);
    }
    copy_ = o_.burst;
    std::printf("ready\n");
    std::fflush(stdout);
    while (!lost_) serve_for(1'000);
    return 0;
  }

 private:
  void serve_for(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      send_due_parts();
      auto wake = until;
      for (const auto& [requestor, t] : incr_transfers_) {
        if (t.due && *t.due < wake) wake = *t.due;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
      if (lost_ || Clock::now() >= until) return;
      // Xlib reads events into its queue while a large write waits for the socket: those would
      // not wake the poll.
      if (XEventsQueued(dpy_, QueuedAlready) > 0) continue;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    }
  }

  void send_due_parts() {
    const auto now = Clock::now();
    for (auto it = incr_transfers_.begin(); it != incr_transfers_.end();) {
      Incr& t = it->second;
      if (t.due && *t.due <= now) {
        t.due.reset();
        const bool sent = send_part(it->first, t);
        // An eager owner is done once it has sent the end; the others once that end is taken.
        if (t.done && o_.incr_eager) {
          it = incr_transfers_.erase(it);
          continue;
        }
        if (o_.incr_eager && sent && !t.done) schedule(t);
      }
      ++it;
    }
  }

  void schedule(Incr& t) { t.due = Clock::now() + std::chrono::milliseconds(o_.incr_gap_ms); }

  // False when the owner stalls instead: it never sends again.
  bool send_part(Window requestor, Incr& t) {
    if (o_.incr_stop_after && t.parts >= *o_.incr_stop_after) return false;
    std::size_t n = std::min(o_.incr_chunk, t.data.size() - t.sent);
    if (n == 0 && o_.incr_endless) {
      t.sent = 0;
      n = std::min(o_.incr_chunk, t.data.size());
    }
    if (o_.incr_end_after && t.parts >= *o_.incr_end_after) n = 0;
    XChangeProperty(dpy_, requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data.data() + t.sent), static_cast<int>(n));
    t.sent += n;
    ++t.parts;
    if (n == 0) t.done = true;
    XFlush(dpy_);
    return true;
  }

  void handle(const XEvent& ev) {
    if (ev.type == SelectionClear && copy_ == o_.burst) {
      lost_ = true;
    } else if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      continue_incr(ev.xproperty.window, ev.xproperty.atom);
    } else if (ev.type == DestroyNotify) {
      incr_transfers_.erase(ev.xdestroywindow.window);  // the requestor gave up
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    const Atom property = req.property == None ? req.target : req.property;
    reply.property = None;
    if (req.target == targets_) {
      std::vector<long> list = {static_cast<long>(targets_)};
      for (const auto& t : o_.targets) list.push_back(static_cast<long>(t.atom));
      XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    } else {
      for (const auto& t : o_.targets) {
        if (t.atom != req.target) continue;
        if (t.name == o_.vanish_on) std::_Exit(0);  // gone without an answer
        if (t.name == o_.ignore_first && !ignored_) {
          ignored_ = true;  // too busy to answer this once
          return;
        }
        const std::string data = expand(t.value, copy_);
        if (o_.incr_chunk > 0 && data.size() > o_.incr_chunk) {
          XSelectInput(dpy_, req.requestor, PropertyChangeMask | StructureNotifyMask);
          const long size = static_cast<long>(data.size());
          XChangeProperty(dpy_, req.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          Incr& incr = incr_transfers_[req.requestor] = Incr{property, t.atom, data};
          // The eager owner sends its first part as soon as it has answered, without waiting for
          // the announcement to be taken.
          if (o_.incr_eager) incr.due = Clock::now();
        } else {
          XChangeProperty(dpy_, req.requestor, property, t.atom, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        }
        reply.property = property;
        break;
      }
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  // The requestor took the announcement or the last part: the next one goes out after the gap.
  void continue_incr(Window requestor, Atom property) {
    const auto it = incr_transfers_.find(requestor);
    if (it == incr_transfers_.end() || it->second.property != property || o_.incr_eager) return;
    Incr& t = it->second;
    if (t.done) {
      incr_transfers_.erase(it);
      return;
    }
    if (o_.incr_gap_ms > 0) {
      schedule(t);
    } else {
      (void)send_part(requestor, t);  // a stalling owner sends nothing more
    }
  }

  Display* dpy_;
  Options o_;
  Window win_ = None;
  Atom clipboard_ = None, targets_ = None, incr_ = None;
  int copy_ = 1;
  bool lost_ = false;
  bool ignored_ = false;
  std::map<Window, Incr> incr_transfers_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: zorvane-x11-offer --target NAME=VALUE... (see the source)\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(o.display.empty() ? nullptr : o.display.c_str());
  if (dpy == nullptr) {
    std::fprintf(stderr, "zorvane-x11-offer: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  if (o.orphan) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) _exit(0);  // leaves the connection to the child untouched
    for (int i = 0; i < 1'000 && getppid() == parent; ++i) usleep(10'000);
    if (getppid() == parent) return 1;
  }
  Owner owner(dpy, std::move(o));
  const int rc = owner.run();
  XCloseDisplay(dpy);
  return rc;
}
