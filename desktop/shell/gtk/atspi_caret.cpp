// The text caret over AT-SPI. libatspi is not thread-safe, and a call into it can wait for a GLib
// context that another thread owns (GTK's main loop): every lookup runs on one thread of its own,
// "zorvane-caret", with a private context as that thread's default, and the asking thread waits
// for it at most 200 ms. While a lookup that overran is still running, later ones answer none at
// once, so no hotkey press and no exit ever waits on the accessibility bus.
// The session starts on the main thread (`atspi_caret_prepare`, at start-up): libatspi attaches
// its bus to GTK's main context while it starts, and only then can it be moved to the private
// one; started on the lookup thread, GTK's main loop dispatched the bus in between, beside the
// lookup thread (a crash inside libatspi).
#include <atspi/atspi.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <system_error>
#include <mutex>
#include <thread>

#include "base/mutex.hpp"
#include "base/thread.hpp"
#include "desktop/shell/gtk/gtk_windows.hpp"

namespace zorvane::desktop::shell {
namespace {

constexpr int kCallTimeoutMs = 200;
constexpr int kMaxNodes = 2000;
constexpr int kMaxChildren = 256;

constexpr std::chrono::milliseconds kLookupLimit{200};

struct Unref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// One session for the process (libatspi cannot be started again once ended); its replies run on
// the lookup thread's private context, never on GTK's.
struct Session {
  base::Mutex mutex;
  GMainContext* context GUARDED_BY(mutex) = nullptr;  // set once the session started
};

Session& session() {
  static auto* s = new Session();  // never destroyed: the lookup thread may outlive main()
  return *s;
}

// The lookup thread, before each lookup: once the session started, its context is this
// thread's default.
bool ready_on_lookup_thread() {
  static bool pushed = false;  // the lookup thread only
  if (pushed) return true;
  auto& s = session();
  base::MutexLock g(s.mutex);
  if (s.context == nullptr) return false;
  g_main_context_push_thread_default(s.context);
  pushed = true;
  return true;
}

bool has_state(AtspiStateSet* states, AtspiStateType state) {
  return states != nullptr && atspi_state_set_contains(states, state) != FALSE;
}

// The text under `app` that has the keyboard focus, breadth first and bounded. While the summon
// hotkey's key is down, its passive grab has taken the focus from the target (FocusOut with mode
// NotifyGrab): GTK then reports no window active and nothing focused until the key is released.
// In that state the focus is inferred: with no active window in the application, its only
// showing editable text is the one the grab took the focus from.
Ref<AtspiAccessible> focused_text(AtspiAccessible* app) {
  std::deque<Ref<AtspiAccessible>> queue;
  queue.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(app)));
  bool any_active = false;
  int editable_count = 0;
  Ref<AtspiAccessible> editable;
  for (int seen = 0; !queue.empty() && seen < kMaxNodes; ++seen) {
    Ref<AtspiAccessible> node = std::move(queue.front());
    queue.pop_front();
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(node.get()));
    any_active = any_active || has_state(states.get(), ATSPI_STATE_ACTIVE);
    const bool is_focused = has_state(states.get(), ATSPI_STATE_FOCUSED);
    const bool is_editable =
        has_state(states.get(), ATSPI_STATE_EDITABLE) && has_state(states.get(), ATSPI_STATE_SHOWING);
    if (is_focused || is_editable) {
      Ref<AtspiText> text(atspi_accessible_get_text_iface(node.get()));
      if (text && is_focused) return node;
      if (text && is_editable && ++editable_count == 1) {
        editable.reset(static_cast<AtspiAccessible*>(g_object_ref(node.get())));
      }
    }
    GError* err = nullptr;
    const int n = atspi_accessible_get_child_count(node.get(), &err);
    if (err != nullptr) {
      g_error_free(err);
      continue;
    }
    for (int i = 0; i < n && i < kMaxChildren; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node.get(), i, &err);
      if (err != nullptr) {
        g_error_free(err);
        err = nullptr;
        continue;
      }
      if (child != nullptr) queue.emplace_back(child);
    }
  }
  if (!any_active && editable_count == 1 && queue.empty()) return editable;
  return nullptr;
}

std::optional<RectF> caret_of(AtspiAccessible* accessible) {
  Ref<AtspiText> text(atspi_accessible_get_text_iface(accessible));
  if (!text) return std::nullopt;
  GError* err = nullptr;
  const int offset = atspi_text_get_caret_offset(text.get(), &err);
  if (err != nullptr) {
    g_error_free(err);
    return std::nullopt;
  }
  const int count = atspi_text_get_character_count(text.get(), &err);
  if (err != nullptr) {
    g_error_free(err);
    return std::nullopt;
  }
  if (offset < 0 || count <= 0) return std::nullopt;
  const bool at_end = offset >= count;
  AtspiRect* r = atspi_text_get_character_extents(text.get(), at_end ? count - 1 : offset, ATSPI_COORD_TYPE_SCREEN, &err);
  if (err != nullptr) {
    g_error_free(err);
    if (r != nullptr) g_free(r);
    return std::nullopt;
  }
  if (r == nullptr) return std::nullopt;
  RectF out{double(r->x), double(r->y), double(r->width), double(r->height)};
  g_free(r);
  if (at_end) {
    out.x += out.w;  // the previous character's right edge
    out.w = 1;
  }
  if (out.w <= 0) out.w = 1;
  if (out.h <= 0) return std::nullopt;
  return out;
}

std::optional<RectF> lookup_caret(std::uint32_t pid) {
  if (!ready_on_lookup_thread()) return std::nullopt;
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return std::nullopt;
  // The applications are asked for each time: the cached list is kept up to date only by notices
  // that this session does not listen to, and misses those started since.
  atspi_accessible_set_cache_mask(desktop.get(),
                                  static_cast<AtspiCache>(ATSPI_CACHE_ALL & ~ATSPI_CACHE_CHILDREN));
  GError* err = nullptr;
  const int apps = atspi_accessible_get_child_count(desktop.get(), &err);
  if (err != nullptr) {
    g_error_free(err);
    return std::nullopt;
  }
  for (int i = 0; i < apps && i < kMaxChildren; ++i) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &err));
    if (err != nullptr) {
      g_error_free(err);
      err = nullptr;
      continue;
    }
    if (!app) continue;
    const guint app_pid = atspi_accessible_get_process_id(app.get(), &err);
    if (err != nullptr) {
      g_error_free(err);
      err = nullptr;
      continue;
    }
    if (app_pid != pid) continue;
    if (auto node = focused_text(app.get())) return caret_of(node.get());
    return std::nullopt;
  }
  return std::nullopt;
}

// The lookup thread and its one request slot.
struct CaretLookups {
  base::Mutex mutex;
  std::condition_variable cv;
  bool started GUARDED_BY(mutex) = false;
  bool busy GUARDED_BY(mutex) = false;                  // a lookup is running (perhaps past its caller's limit)
  std::optional<std::uint32_t> asked GUARDED_BY(mutex);  // the pid of the next lookup
  std::uint64_t asked_id GUARDED_BY(mutex) = 0;
  std::uint64_t done_id = 0;
  std::optional<RectF> result;
};

CaretLookups& lookups() {
  static auto* l = new CaretLookups();  // never destroyed: the thread may outlive main()
  return *l;
}

void lookup_thread_main() {
  base::set_thread_name("zorvane-caret");
  auto& l = lookups();
  for (;;) {
    std::uint32_t pid = 0;
    std::uint64_t id = 0;
    {
      base::MutexLock lock(l.mutex);
      l.cv.wait(lock, [&]() REQUIRES(l.mutex) { return l.asked.has_value(); });
      pid = *l.asked;
      l.asked.reset();
      id = l.asked_id;
    }
    auto r = lookup_caret(pid);
    {
      base::MutexLock g(l.mutex);
      l.result = r;
      l.done_id = id;
      l.busy = false;
    }
    l.cv.notify_all();
  }
}

}  // namespace

void atspi_caret_prepare() {
  auto& s = session();
  base::MutexLock g(s.mutex);
  if (s.context != nullptr) return;
  if (atspi_init() > 1) return;  // 0 started, 1 already started
  GMainContext* context = g_main_context_new();
  atspi_set_main_context(context);
  atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
  s.context = context;
}

std::optional<RectF> atspi_caret_rect(std::uint32_t pid) {
  auto& l = lookups();
  base::MutexLock lock(l.mutex);
  if (l.busy) return std::nullopt;
  if (!l.started) {
    try {
      base::start_unjoined_thread(lookup_thread_main);
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    l.started = true;
  }
  l.busy = true;
  l.asked = pid;
  const std::uint64_t id = ++l.asked_id;
  l.cv.notify_all();
  if (!l.cv.wait_for(lock, kLookupLimit, [&]() REQUIRES(l.mutex) { return l.done_id == id; })) return std::nullopt;
  return l.result;
}

}  // namespace zorvane::desktop::shell
