// The text caret over AT-SPI. libatspi is not thread-safe and would otherwise run its replies
// through the default GLib context (GTK's, on the main thread): calls are serialised by one lock
// and run on a private context, so any thread may ask.
#include <atspi/atspi.h>

#include <deque>
#include <mutex>

#include "desktop/shell/gtk/gtk_windows.hpp"

namespace zorvane::desktop::shell {
namespace {

constexpr int kCallTimeoutMs = 200;
constexpr int kMaxNodes = 2000;
constexpr int kMaxChildren = 256;

std::mutex g_atspi_mutex;

struct Unref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

bool ready_locked() {
  static bool ok = [] {
    if (atspi_init() > 1) return false;  // 0 started, 1 already started
    static GMainContext* context = g_main_context_new();
    atspi_set_main_context(context);
    atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    return true;
  }();
  return ok;
}

bool focused(AtspiAccessible* a) {
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED) != FALSE;
}

// The focused accessible with a text interface under `app`, breadth first and bounded.
Ref<AtspiAccessible> focused_text(AtspiAccessible* app) {
  std::deque<Ref<AtspiAccessible>> queue;
  queue.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(app)));
  for (int seen = 0; !queue.empty() && seen < kMaxNodes; ++seen) {
    Ref<AtspiAccessible> node = std::move(queue.front());
    queue.pop_front();
    if (focused(node.get())) {
      Ref<AtspiText> text(atspi_accessible_get_text_iface(node.get()));
      if (text) return node;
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

}  // namespace

std::optional<RectF> atspi_caret_rect(std::uint32_t pid) {
  std::lock_guard g(g_atspi_mutex);
  if (!ready_locked()) return std::nullopt;
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return std::nullopt;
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

}  // namespace zorvane::desktop::shell
