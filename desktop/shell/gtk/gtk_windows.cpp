#include "desktop/shell/gtk/gtk_windows.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "desktop/shell/gtk/gtk_webview.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop::shell {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kActivationPoll{5};
// How often a show looks for its window on the screen until it has drawn it there.
constexpr milliseconds kViewablePoll{1};
constexpr milliseconds kActivationWait{100};
constexpr milliseconds kGeometryWait{50};
constexpr milliseconds kFadeStep{16};

Display* gtk_xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// One 32-bit-format property of a window as longs; empty when missing or of another format.
std::vector<long> long_property(Display* dpy, ::Window w, const char* name, Atom type, long max) {
  std::vector<long> out;
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  const int rc = XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, max, False, type, &actual, &format, &n,
                                    &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  if (rc == Success && data != nullptr && format == 32) {
    const long* v = reinterpret_cast<const long*>(data);
    out.assign(v, v + n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Whether a window manager that follows EWMH runs (its check window names itself).
bool ewmh_manager(Display* dpy) {
  auto check = long_property(dpy, DefaultRootWindow(dpy), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1);
  if (check.empty()) return false;
  auto self = long_property(dpy, static_cast<::Window>(check[0]), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1);
  return !self.empty() && self[0] == check[0];
}

// Whether the window manager lists the EWMH hint `name` as supported.
bool ewmh_supports(Display* dpy, const char* name) {
  const Atom wanted = XInternAtom(dpy, name, False);
  for (long a : long_property(dpy, DefaultRootWindow(dpy), "_NET_SUPPORTED", XA_ATOM, 4096)) {
    if (static_cast<Atom>(a) == wanted) return true;
  }
  return false;
}

bool is_same_or_ancestor(Display* dpy, ::Window ancestor, ::Window w) {
  for (int depth = 0; w != None && depth < 64; ++depth) {
    if (w == ancestor) return true;
    ::Window root = None, parent = None;
    ::Window* children = nullptr;
    unsigned n = 0;
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    const Status ok = XQueryTree(dpy, w, &root, &parent, &children, &n);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    if (children != nullptr) XFree(children);
    if (ok == 0 || parent == root) return false;
    w = parent;
  }
  return false;
}

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(const WindowConfig& config, std::weak_ptr<App> app) : Window(config.label) {
    widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(widget_);
    auto* win = GTK_WINDOW(widget_);
    gtk_window_set_title(win, config.title.c_str());
    decorated_ = config.decorated;
    gtk_window_set_decorated(win, config.decorated ? TRUE : FALSE);
    gtk_window_set_type_hint(win, config.decorated ? GDK_WINDOW_TYPE_HINT_NORMAL : GDK_WINDOW_TYPE_HINT_UTILITY);
    if (config.width > 0 && config.height > 0) gtk_window_set_default_size(win, config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_widget_add_events(widget_, GDK_BUTTON_PRESS_MASK | GDK_FOCUS_CHANGE_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(widget_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(widget_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(widget_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(widget_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(widget_, "destroy", G_CALLBACK(on_destroy), this);
    // The page's view fills the window and takes every press for itself, so none reaches the
    // window's own handlers: this gesture sees each press in the capture phase, before whichever
    // child takes it, and leaves it to that child.
    press_gesture_ = gtk_gesture_multi_press_new(widget_);
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press_gesture_), 0);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press_gesture_), GTK_PHASE_CAPTURE);
    g_signal_connect(press_gesture_, "pressed", G_CALLBACK(on_pressed), this);
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, on_root_event, this);
    net_active_window_ = XInternAtom(gtk_xdisplay(), "_NET_ACTIVE_WINDOW", False);
    read_active_window();
    gtk_widget_realize(widget_);
    page_ = std::make_shared<PageView>(widget_, config, app);
    // Page events and scripts may come from any thread; WebKit is called on the main thread only.
    std::weak_ptr<PageView> page = page_;
    auto on_main = [app, page](auto fn) {
      auto a = app.lock();
      if (!a) return;
      auto run = [page, fn = std::move(fn)] {
        if (auto p = page.lock()) fn(*p);
      };
      if (a->is_main_thread()) return run();
      (void)a->run_on_main_thread(std::move(run));
    };
    add_page_listener([on_main](std::string_view event, std::string_view payload) {
      on_main([e = std::string(event), p = std::string(payload)](PageView& v) { v.deliver_event(e, p); });
    });
    add_script_listener([on_main](std::string_view script) {
      on_main([s = std::string(script)](PageView& v) { v.run_script(s); });
    });
  }

  [[nodiscard]] WebKitWebView* web_view() const { return page_ ? page_->web_view() : nullptr; }

  ~GtkShellWindow() override {
    stop_fade();
    if (widget_ != nullptr) {
      gdk_window_remove_filter(gdk_get_default_root_window(), on_root_event, this);
      g_signal_handlers_disconnect_by_data(press_gesture_, this);
      g_object_unref(press_gesture_);
      g_signal_handlers_disconnect_by_data(widget_, this);
      if (!destroyed_) gtk_widget_destroy(widget_);
      g_object_unref(widget_);
    }
  }

  bool has_native_handle() override { return xid() != None; }

  tl::expected<bool, std::string> show(bool activate) override {
    if (xid() == None) return tl::unexpected(std::string("no native window"));
    auto* win = GTK_WINDOW(widget_);
    GdkWindow* gw = gtk_widget_get_window(widget_);
    gtk_window_set_focus_on_map(win, activate ? TRUE : FALSE);
    if (!activate) {
      shown_once_ = true;
      if (gtk_widget_get_mapped(widget_)) {
        gdk_window_show(gw);
      } else {
        gtk_widget_show(widget_);
      }
      flush();
      note_outer_rect(outer_rect());
      return false;
    }
    shown_once_ = true;
    // Maps a window that GTK holds mapped (withdrawn by hide()) and asks for the focus; shows one
    // that was never shown.
    gtk_window_present_with_time(win, gdk_x11_get_server_time(gw));
    bool drawn = false;
    bool active = wait_active(drawn);
    if (!active) {
      request_activation();
      active = wait_active(drawn);
    }
    note_outer_rect(outer_rect());
    return active;
  }

  // Withdraws the X window only: GTK, and with it the web view, hold the window mapped, so that
  // its page goes on drawing what changes and the window's next first frame is the page as it is
  // then. A window never shown is mapped once first, outside the screen and unmanaged, so that it
  // is drawn from the start.
  void hide() override {
    if (xid() == None) return;
    GdkWindow* gw = gtk_widget_get_window(widget_);
    if (!gtk_widget_get_mapped(widget_)) {
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(widget_), &w, &h);
      gdk_window_set_override_redirect(gw, TRUE);
      gtk_window_move(GTK_WINDOW(widget_), -w - 10000, -h - 10000);
      gtk_widget_show(widget_);
      gdk_window_hide(gw);
      gdk_window_set_override_redirect(gw, FALSE);
    } else {
      gdk_window_hide(gw);
    }
    flush();
  }

  // Destroys the window, its view and with it its web process (see on_destroy).
  void close() override {
    if (widget_ != nullptr && !destroyed_) gtk_widget_destroy(widget_);
  }

  bool draws_page() override { return page_ != nullptr; }

  // Into a pixmap of the window's own kind (as GTK's own drawing of the window uses), which the
  // server drops afterwards; only a window held mapped by GTK and not yet shown draws its page.
  void prepare_first_show() override {
    if (xid() == None || on_screen() || !gtk_widget_get_mapped(widget_) || shown_once_) return;
    const int w = gtk_widget_get_allocated_width(widget_);
    const int h = gtk_widget_get_allocated_height(widget_);
    if (w <= 0 || h <= 0) return;
    cairo_surface_t* surface = gdk_window_create_similar_surface(gtk_widget_get_window(widget_), CAIRO_CONTENT_COLOR_ALPHA, w, h);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(widget_, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
  }

  // _NET_WM_WINDOW_OPACITY in steps on the main loop, eased out; GTK is left out of it (its own
  // opacity of a window redraws the whole window at every step).
  void fade(double from, double to, std::chrono::milliseconds over) override {
    if (xid() == None) return;
    fade_from_ = std::clamp(from, 0.0, 1.0);
    fade_to_ = std::clamp(to, 0.0, 1.0);
    fade_start_us_ = g_get_monotonic_time();
    fade_us_ = std::chrono::duration_cast<std::chrono::microseconds>(over).count();
    if (fade_us_ <= 0) {
      stop_fade();
      gdk_window_set_opacity(gtk_widget_get_window(widget_), fade_to_);
      return;
    }
    gdk_window_set_opacity(gtk_widget_get_window(widget_), fade_from_);
    if (fade_source_ == 0) fade_source_ = g_timeout_add(static_cast<guint>(kFadeStep.count()), on_fade_step, this);
  }

  bool is_visible() override { return xid() != None && on_screen(); }

  void set_keep_above(bool on) override {
    if (widget_ != nullptr && !destroyed_) gtk_window_set_keep_above(GTK_WINDOW(widget_), on ? TRUE : FALSE);
  }

  void set_skip_taskbar_pager(bool on) override {
    if (widget_ == nullptr || destroyed_) return;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(widget_), on ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(widget_), on ? TRUE : FALSE);
  }

  void move_resize(IntRect outer) override {
    if (xid() == None) return;
    const int gs = scale();
    const Extents extra = frame_extra();
    const int cw = std::max(1, (outer.w - extra.w) / gs);
    const int ch = std::max(1, (outer.h - extra.h) / gs);
    gtk_window_move(GTK_WINDOW(widget_), outer.x / gs, outer.y / gs);
    gtk_window_resize(GTK_WINDOW(widget_), cw, ch);
    requested_ = outer;
    if (!on_screen()) {
      // GTK takes a window it holds mapped, withdrawn or not, for one on the screen and asks the
      // window manager for the change later; the X window gets it now, before it maps.
      if (gtk_widget_get_mapped(widget_)) gdk_window_move_resize(gtk_widget_get_window(widget_), outer.x / gs, outer.y / gs, cw, ch);
      return;
    }
    // The window manager applies the request on its own time: wait a little for it, so that the
    // read-back sees the result rather than the old rectangle.
    flush();
    const auto give_up = std::chrono::steady_clock::now() + kGeometryWait;
    while (std::chrono::steady_clock::now() < give_up) {
      auto now = outer_rect();
      if (now && std::abs(now->x - outer.x) <= 1 && std::abs(now->y - outer.y) <= 1 && std::abs(now->w - outer.w) <= 1 &&
          std::abs(now->h - outer.h) <= 1) {
        break;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    note_outer_rect(outer_rect());
  }

  std::optional<IntRect> outer_rect() override {
    const ::Window w = xid();
    if (w == None) return std::nullopt;
    if (!on_screen()) {
      if (requested_) return requested_;
      request_frame_extents_once();
      int cw = 0, ch = 0;
      gtk_window_get_size(GTK_WINDOW(widget_), &cw, &ch);
      const Extents extra = frame_extra();
      return IntRect{0, 0, cw * scale() + extra.w, ch * scale() + extra.h};
    }
    Display* dpy = gtk_xdisplay();
    ::Window root = None, child = None;
    int x = 0, y = 0, rx = 0, ry = 0;
    unsigned cw = 0, ch = 0, border = 0, depth = 0;
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    const bool ok = XGetGeometry(dpy, w, &root, &x, &y, &cw, &ch, &border, &depth) != 0 &&
                    XTranslateCoordinates(dpy, w, root, 0, 0, &rx, &ry, &child) != 0;
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    if (!ok) return std::nullopt;
    const auto f = frame_extents();
    return IntRect{rx - f[0], ry - f[2], static_cast<int>(cw) + f[0] + f[1], static_cast<int>(ch) + f[2] + f[3]};
  }

  Extents frame_extra() override {
    const auto f = frame_extents();
    return Extents{f[0] + f[1], f[2] + f[3]};
  }

  std::optional<bool> has_focus() override {
    if (xid() == None) return std::nullopt;
    return active_now();
  }

 private:
  ::Window xid() const {
    if (widget_ == nullptr || destroyed_) return None;
    GdkWindow* gw = gtk_widget_get_window(widget_);
    return gw != nullptr ? gdk_x11_window_get_xid(gw) : None;
  }
  void stop_fade() {
    if (fade_source_ != 0) g_source_remove(std::exchange(fade_source_, 0));
  }

  static gboolean on_fade_step(gpointer p) {
    auto* self = static_cast<GtkShellWindow*>(p);
    if (self->xid() == None) {
      self->fade_source_ = 0;
      return G_SOURCE_REMOVE;
    }
    const double t = std::min(1.0, double(g_get_monotonic_time() - self->fade_start_us_) / double(self->fade_us_));
    const double eased = 1.0 - (1.0 - t) * (1.0 - t) * (1.0 - t);
    gdk_window_set_opacity(gtk_widget_get_window(self->widget_), self->fade_from_ + (self->fade_to_ - self->fade_from_) * eased);
    if (t < 1.0) return G_SOURCE_CONTINUE;
    self->fade_source_ = 0;
    return G_SOURCE_REMOVE;
  }

  // Mapped by GTK and not withdrawn.
  bool on_screen() const {
    return gtk_widget_get_mapped(widget_) != FALSE && gdk_window_is_visible(gtk_widget_get_window(widget_)) != FALSE;
  }
  int scale() const { return std::max(1, gtk_widget_get_scale_factor(widget_)); }
  static void flush() { gdk_display_flush(gdk_display_get_default()); }

  // left, right, top, bottom; zeros without a window manager that sets them.
  std::array<int, 4> frame_extents() const {
    std::array<int, 4> f{0, 0, 0, 0};
    const ::Window w = xid();
    if (w == None) return f;
    auto v = long_property(gtk_xdisplay(), w, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    if (v.size() == 4) {
      for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<int>(std::clamp(v[static_cast<std::size_t>(i)], 0L, 10000L));
    }
    return f;
  }

  // A window manager that frames windows says how before it frames one, when asked
  // (_NET_REQUEST_FRAME_EXTENTS): a window placed before its first show is then placed by the
  // outer size it will have, rather than by its client area and moved once framed. Asked once per
  // window, for a framed one only, and waited for as long as a move is (kGeometryWait).
  void request_frame_extents_once() {
    if (!decorated_ || frame_extents_asked_) return;
    frame_extents_asked_ = true;
    Display* dpy = gtk_xdisplay();
    const ::Window w = xid();
    if (w == None || !ewmh_manager(dpy) || !ewmh_supports(dpy, "_NET_REQUEST_FRAME_EXTENTS")) return;
    const auto published = [&] { return long_property(dpy, w, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4).size() == 4; };
    if (published()) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_REQUEST_FRAME_EXTENTS", False);
    ev.xclient.format = 32;
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    const auto give_up = std::chrono::steady_clock::now() + kGeometryWait;
    while (!published() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(2));
  }

  // The server's view: the EWMH active window, or the input focus without a window manager.
  bool active_now() const {
    Display* dpy = gtk_xdisplay();
    const ::Window w = xid();
    if (w == None) return false;
    if (ewmh_manager(dpy)) {
      auto v = long_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
      return !v.empty() && static_cast<::Window>(v[0]) == w;
    }
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    return focus != None && focus != PointerRoot && is_same_or_ancestor(dpy, w, focus);
  }

  // The main loop does not run while a show waits here, and with it GTK's own drawing of the
  // window: a window manager can take tens of milliseconds to activate a window it has just
  // mapped, which the server meanwhile shows unpainted. So the first frame is drawn here, as soon
  // as the window is viewable (`drawn` says it was, for the next wait of the same show).
  bool wait_active(bool& drawn) {
    const auto give_up = std::chrono::steady_clock::now() + kActivationWait;
    for (;;) {
      if (!drawn) drawn = draw_once_viewable();
      if (active_now()) return true;
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(drawn ? kActivationPoll : kViewablePoll);
    }
  }

  // False while the server does not show the window yet. Once it does, lays the window out as
  // GTK's next frame would and draws it into the window; a window whose size the window manager
  // has still to grant is left to that frame (true either way: it is not tried again).
  bool draw_once_viewable() {
    Display* dpy = gtk_xdisplay();
    XWindowAttributes attrs{};
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    const Status ok = XGetWindowAttributes(dpy, xid(), &attrs);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    if (ok == 0 || attrs.map_state != IsViewable) return false;
    gtk_container_check_resize(GTK_CONTAINER(widget_));
    const int w = gtk_widget_get_allocated_width(widget_);
    const int h = gtk_widget_get_allocated_height(widget_);
    if (w <= 0 || h <= 0 || w * scale() != attrs.width || h * scale() != attrs.height) return true;
    GdkWindow* gw = gtk_widget_get_window(widget_);
    const cairo_rectangle_int_t all{0, 0, w, h};
    cairo_region_t* region = cairo_region_create_rectangle(&all);
    GdkDrawingContext* frame = gdk_window_begin_draw_frame(gw, region);
    if (frame != nullptr) {
      gtk_widget_draw(widget_, gdk_drawing_context_get_cairo_context(frame));
      gdk_window_end_draw_frame(gw, frame);
    }
    cairo_region_destroy(region);
    flush();
    return true;
  }

  // The second attempt: a _NET_ACTIVE_WINDOW request as a pager would make it (source 2, which
  // window managers obey without their focus-stealing rules), and the input focus itself.
  void request_activation() const {
    Display* dpy = gtk_xdisplay();
    const ::Window w = xid();
    GdkWindow* gw = gtk_widget_get_window(widget_);
    const Time t = gdk_x11_get_server_time(gw);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = static_cast<long>(t);
    ev.xclient.data.l[2] = 0;
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSetInputFocus(dpy, w, RevertToParent, t);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  }

  void fire(WindowEventKind kind) {
    WindowEvent e(kind);
    deliver(e);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->fire(WindowEventKind::FocusGained);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->fire(WindowEventKind::FocusLost);
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
    auto* self = static_cast<GtkShellWindow*>(p);
    const IntRect now{e->x, e->y, e->width, e->height};
    const auto before = self->last_configure_;
    self->last_configure_ = now;
    // A withdrawn window is placed by this program alone; the user moves only what shows.
    if (!self->on_screen()) return FALSE;
    self->note_outer_rect(self->outer_rect());
    if (before && before->w == now.w && before->h == now.h) {
      if (before->x != now.x || before->y != now.y) self->fire(WindowEventKind::Moved);
    } else {
      self->fire(WindowEventKind::Resized);
    }
    return FALSE;
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    WindowEvent e(WindowEventKind::CloseRequested);
    static_cast<GtkShellWindow*>(self)->deliver(e);
    return e.close_prevented() ? TRUE : FALSE;
  }
  // The view goes with the window: its own reference is given up here, and the window's as GTK
  // destroys the children, so the view is freed now rather than when the label's next window
  // replaces this one, and its web process ends.
  static void on_destroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkShellWindow*>(p);
    self->destroyed_ = true;
    self->stop_fade();
    self->fire(WindowEventKind::Destroyed);
    self->page_.reset();
  }
  // A window manager that gives the focus on a click has made this window active before the press
  // arrives, and names it in _NET_ACTIVE_WINDOW only after: the window last named there, as this
  // program's event stream brings the changes, is the one that was active when the press came.
  // Without such a name (no window manager) the window's own focus tells.
  static void on_pressed(GtkGestureMultiPress*, gint, gdouble, gdouble, gpointer p) {
    auto* self = static_cast<GtkShellWindow*>(p);
    const ::Window before = self->active_seen_;
    const bool inactive = before != None ? before != self->xid() : !gtk_window_is_active(GTK_WINDOW(self->widget_));
    if (!inactive) return;
    WindowEvent e(WindowEventKind::PressWhileInactive, before);
    self->deliver(e);
  }
  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer p) {
    const auto* e = static_cast<const XEvent*>(xevent);
    auto* self = static_cast<GtkShellWindow*>(p);
    if (e->type == PropertyNotify && e->xproperty.atom == self->net_active_window_) self->read_active_window();
    return GDK_FILTER_CONTINUE;
  }
  void read_active_window() {
    Display* dpy = gtk_xdisplay();
    const auto v = long_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
    active_seen_ = v.empty() ? None : static_cast<::Window>(v[0]);
  }

  GtkWidget* widget_ = nullptr;
  GtkGesture* press_gesture_ = nullptr;  // owned: GTK 3 leaves a widget's controllers to their creator
  Atom net_active_window_ = None;
  ::Window active_seen_ = None;  // the root's _NET_ACTIVE_WINDOW, as last seen
  std::shared_ptr<PageView> page_;
  guint fade_source_ = 0;
  double fade_from_ = 1.0;
  double fade_to_ = 1.0;
  gint64 fade_start_us_ = 0;
  gint64 fade_us_ = 0;
  bool destroyed_ = false;
  bool shown_once_ = false;
  bool decorated_ = false;
  bool frame_extents_asked_ = false;
  std::optional<IntRect> requested_;
  std::optional<IntRect> last_configure_;
};

// "Xft.dpi" of the server's resource database, when set and sane.
std::optional<double> xft_dpi(Display* dpy) {
  const char* rm = XResourceManagerString(dpy);
  if (rm == nullptr) return std::nullopt;
  const char* p = std::strstr(rm, "Xft.dpi:");
  if (p == nullptr || (p != rm && p[-1] != '\n')) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(p + std::strlen("Xft.dpi:"), &end);
  if (end == p + std::strlen("Xft.dpi:") || !std::isfinite(v) || v <= 0 || v > 10000) return std::nullopt;
  return v;
}

struct OutputName {
  IntRect rect;
  std::string name;
};

std::vector<OutputName> randr_outputs(Display* dpy) {
  std::vector<OutputName> out;
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base)) return out;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  if (res == nullptr) return out;
  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (info == nullptr) continue;
    if (info->crtc != None && info->connection != RR_Disconnected) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
        out.push_back(OutputName{IntRect{crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)},
                                 std::string(info->name, static_cast<std::size_t>(std::max(0, info->nameLen)))});
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  return out;
}

class GtkScreen final : public Screen {
 public:
  std::optional<ScreenState> monitors() override {
    GdkDisplay* display = gdk_display_get_default();
    Display* dpy = gtk_xdisplay();
    const auto dpi = xft_dpi(dpy);
    const auto outputs = randr_outputs(dpy);
    ScreenState state;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m == nullptr) continue;
      const int gs = std::max(1, gdk_monitor_get_scale_factor(m));
      GdkRectangle g{}, wa{};
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &wa);
      Monitor info;
      info.bounds = RectF{double(g.x) * gs, double(g.y) * gs, double(g.width) * gs, double(g.height) * gs};
      info.work_area = RectF{double(wa.x) * gs, double(wa.y) * gs, double(wa.width) * gs, double(wa.height) * gs};
      info.scale = std::max(1.0, dpi ? *dpi / 96.0 : double(gs));
      for (const auto& o : outputs) {
        if (o.rect == IntRect{g.x * gs, g.y * gs, g.width * gs, g.height * gs}) info.name = o.name;
      }
      if (info.name.empty()) {
        const char* model = gdk_monitor_get_model(m);
        info.name = model != nullptr ? model : "monitor-" + std::to_string(i);
      }
      state.monitors.push_back(std::move(info));
    }
    if (state.monitors.empty()) return std::nullopt;
    ::Window root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      state.cursor_x = rx;
      state.cursor_y = ry;
    }
    return state;
  }

  bool animations_enabled() override {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return true;
    gboolean on = TRUE;
    g_object_get(settings, "gtk-enable-animations", &on, nullptr);
    return on != FALSE;
  }

  std::optional<RectF> caret_rect(std::uint32_t pid) override { return atspi_caret_rect(pid); }
  void prepare_caret_lookups() override { atspi_caret_prepare(); }

  tl::expected<std::unique_ptr<ClickWatch>, std::string> start_click_watch(std::string thread_name,
                                                                         ClickWatch::PressFn on_press) override {
    return start_x11_click_watch(display_name_, std::move(thread_name), std::move(on_press));
  }

  std::string display_name_;
};

class GtkWindowSystem final : public WindowSystem {
 public:
  explicit GtkWindowSystem(std::weak_ptr<App> app) : app_(std::move(app)) {
    const char* name = gdk_display_get_name(gdk_display_get_default());
    screen_.display_name_ = name != nullptr ? name : "";
  }
  std::shared_ptr<Window> create_window(const WindowConfig& config) override {
    return std::make_shared<GtkShellWindow>(config, app_);
  }
  Screen& screen() override { return screen_; }

 private:
  std::weak_ptr<App> app_;
  GtkScreen screen_;
};

}  // namespace

std::unique_ptr<WindowSystem> make_gtk_window_system(App& app) {
  return std::make_unique<GtkWindowSystem>(app.weak_from_this());
}

WebKitWebView* gtk_page_web_view(Window& window) {
  auto* w = dynamic_cast<GtkShellWindow*>(&window);
  return w != nullptr ? w->web_view() : nullptr;
}

}  // namespace zorvane::desktop::shell
