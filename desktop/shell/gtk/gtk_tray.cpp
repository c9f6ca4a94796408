#include "desktop/shell/gtk/gtk_tray.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/thread.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is GTK's only XEmbed tray icon.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace zorvane::desktop::shell {
namespace {

GdkPixbuf* pixbuf_from(const Image& image) {
  const auto stride = static_cast<std::size_t>(image.width) * 4;
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() != stride * static_cast<std::size_t>(image.height)) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                static_cast<int>(stride));
  g_bytes_unref(bytes);
  return pixbuf;
}

int screen_scale() {
  GdkWindow* root = gdk_get_default_root_window();
  const int scale = root != nullptr ? gdk_window_get_scale_factor(root) : 1;
  return scale > 0 ? scale : 1;
}

// The icon's X window is named (WM_CLASS, which tray hosts may sort by) here rather than with
// gtk_status_icon_set_name. That one can only name a window GTK has yet to make, so it hides and
// unrealizes the plug the status icon has just shown and shows it again. The plug still counts the
// size request its first window sent and had no answer to, so the configure events of the new
// window thaw its updates once more than they were frozen (a Gdk-CRITICAL at every start with a
// tray host). The name is kept on the plug and set on each window GTK makes for it (a host with
// another visual has it made again).
constexpr const char* kPlugNameKey = "zorvane-tray-name";

void name_plug_window(GtkWidget* plug) {
  const auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(plug), kPlugNameKey));
  GdkWindow* window = gtk_widget_get_window(plug);
  if (name == nullptr || window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  XClassHint hint{};
  hint.res_name = const_cast<char*>(name);
  hint.res_class = const_cast<char*>(name);
  GdkDisplay* display = gdk_window_get_display(window);
  gdk_x11_display_error_trap_push(display);
  XSetClassHint(GDK_DISPLAY_XDISPLAY(display), gdk_x11_window_get_xid(window), &hint);
  gdk_x11_display_error_trap_pop_ignored(display);
}

// The status icon's plug: the widget of its X window.
GtkWidget* plug_of(GtkStatusIcon* icon) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  const guint32 xid = gtk_status_icon_get_x11_window_id(icon);
  GdkWindow* window = xid != 0 ? gdk_x11_window_lookup_for_display(display, xid) : nullptr;
  gpointer widget = nullptr;
  if (window != nullptr) gdk_window_get_user_data(window, &widget);
  return widget != nullptr && GTK_IS_WIDGET(widget) ? GTK_WIDGET(widget) : nullptr;
}

void name_icon(GtkStatusIcon* icon, const std::string& name) {
  GtkWidget* plug = plug_of(icon);
  if (plug == nullptr) return;
  g_object_set_data_full(G_OBJECT(plug), kPlugNameKey, g_strdup(name.c_str()), g_free);
  g_signal_connect_after(plug, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { name_plug_window(w); }), nullptr);
  name_plug_window(plug);
}

// The icon's window lives inside the tray host's. A host that goes away without handing it back
// (XEmbed's save set) destroys it with its own: GTK then destroys the status icon's plug, never
// docks it again, and its requests on the gone window, some already on their way, fail; GDK ends
// the program on an X error no trap covers. So while the tray exists an error trap is pushed
// under all others (X errors are ignored, not fatal), the tray watches for that window's
// destruction and makes a new status icon a moment later, which docks as soon as a tray host is
// there again.
constexpr guint kRebuildDelayMs = 1000;

class GtkTray final : public TrayHost {
 public:
  GtkTray() : display_(gdk_display_get_default()) {
    if (display_ != nullptr) gdk_x11_display_error_trap_push(display_);
    gdk_window_add_filter(nullptr, &GtkTray::on_x_event, this);
  }
  ~GtkTray() override {
    gdk_window_remove_filter(nullptr, &GtkTray::on_x_event, this);
    if (rebuild_source_ != 0) g_source_remove(rebuild_source_);
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    if (icon_ != nullptr) g_object_unref(icon_);
    if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
    if (display_ != nullptr) gdk_x11_display_error_trap_pop_ignored(display_);
  }

  tl::expected<MenuSerial, std::string> create(TraySpec spec) override {
    if (icon_ != nullptr) return tl::unexpected("a tray with the id " + id_ + " exists already");
    GdkPixbuf* pixbuf = spec.icon ? pixbuf_from(*spec.icon) : nullptr;
    if (spec.icon && pixbuf == nullptr) return tl::unexpected(std::string("the icon's pixels are malformed"));
    if (pixbuf == nullptr) {
      GList* defaults = gtk_window_get_default_icon_list();
      if (defaults != nullptr) pixbuf = GDK_PIXBUF(g_object_ref(defaults->data));
      g_list_free(defaults);
    }
    pixbuf_ = pixbuf;
    id_ = spec.id;
    tooltip_ = spec.tooltip;
    if (!make_icon()) {
      if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
      pixbuf_ = nullptr;
      return tl::unexpected(std::string("GTK could not create the status icon"));
    }
    on_menu_ = std::move(spec.on_menu);
    on_button_ = std::move(spec.on_button);
    return set_menu(id_, std::move(spec.menu));
  }

  bool has(std::string_view id) const override { return icon_ != nullptr && id == id_; }

  tl::expected<MenuSerial, std::string> set_menu(std::string_view id, std::vector<MenuEntry> menu) override {
    if (!has(id)) return tl::unexpected(std::string("no such tray"));
    GtkWidget* fresh = gtk_menu_new();
    std::map<std::string, GtkWidget*, std::less<>> items;
    for (const auto& entry : menu) {
      GtkWidget* item = entry.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
      if (!entry.separator()) {
        g_object_set_data_full(G_OBJECT(item), "zorvane-item", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
        items.emplace(entry.id, item);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(fresh), item);
    }
    gtk_widget_show_all(fresh);
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    menu_ = fresh;
    items_ = std::move(items);
    return ++serial_;
  }

  tl::expected<void, std::string> set_item_label(std::string_view id, MenuSerial menu, std::string_view item,
                                                 std::string_view label) override {
    if (!has(id) || menu != serial_) return tl::unexpected(std::string("no such menu"));
    auto it = items_.find(item);
    if (it == items_.end()) return tl::unexpected(std::string("no such item"));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), std::string(label).c_str());
    return {};
  }

  tl::expected<void, std::string> set_icon(std::string_view id, const Image& icon) override {
    if (!has(id)) return tl::unexpected(std::string("no such tray"));
    GdkPixbuf* pixbuf = pixbuf_from(icon);
    if (pixbuf == nullptr) return tl::unexpected(std::string("the icon's pixels are malformed"));
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
    pixbuf_ = pixbuf;  // for an icon made again
    return {};
  }

  std::optional<ScreenRect> icon_rect(std::string_view id) const override {
    if (!has(id) || gtk_status_icon_is_embedded(icon_) == FALSE) return std::nullopt;
    GdkRectangle area{};
    if (gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr) == FALSE) return std::nullopt;
    const int s = screen_scale();
    return ScreenRect{area.x * s, area.y * s, area.width * s, area.height * s};
  }

  std::optional<std::pair<int, int>> cursor_position() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    const int s = screen_scale();
    return std::pair{x * s, y * s};
  }

 private:
  bool make_icon() {
    icon_ = pixbuf_ != nullptr ? gtk_status_icon_new_from_pixbuf(pixbuf_) : gtk_status_icon_new();
    if (icon_ == nullptr) return false;
    name_icon(icon_, id_);
    gtk_status_icon_set_title(icon_, tooltip_.c_str());
    gtk_status_icon_set_tooltip_text(icon_, tooltip_.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    icon_window_ = gtk_status_icon_get_x11_window_id(icon_);
    return true;
  }

  // An icon whose plug GTK destroyed cannot be released without GTK touching the freed plug:
  // it is kept, silent, for the rest of the process.
  void drop_icon() {
    if (icon_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(icon_, this);
    static auto* lost = new std::vector<GtkStatusIcon*>();
    lost->push_back(icon_);
    icon_ = nullptr;
  }

  static void on_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    if (icon == t->icon_ && gtk_status_icon_is_embedded(icon) != FALSE) {
      t->icon_window_ = gtk_status_icon_get_x11_window_id(icon);
    }
  }

  // Before GDK sees it: the destruction of the docked icon's window by its tray host.
  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != DestroyNotify || t->icon_window_ == 0 || event->xdestroywindow.window != t->icon_window_) {
      return GDK_FILTER_CONTINUE;
    }
    t->icon_window_ = 0;
    if (t->rebuild_source_ != 0) return GDK_FILTER_CONTINUE;
    base::log_warn("the tray host went away with the tray icon; it is made again for the next one");
    t->rebuild_source_ = g_timeout_add(kRebuildDelayMs, &GtkTray::rebuild, t);
    return GDK_FILTER_CONTINUE;
  }

  static gboolean rebuild(gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    t->rebuild_source_ = 0;
    t->drop_icon();
    if (!t->make_icon()) base::log_error("the tray icon could not be made again");
    return G_SOURCE_REMOVE;
  }

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    if (event->button != 1) return FALSE;
    if (event->type != GDK_BUTTON_PRESS) {
      // A double (or triple) click: its last release is not a click of its own.
      t->release_is_multi_click_ = true;
      return FALSE;
    }
    if (t->on_button_) t->on_button_(TrayButton::LeftPressed);
    return FALSE;
  }
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    if (event->button != 1) return FALSE;
    if (t->release_is_multi_click_) {
      t->release_is_multi_click_ = false;
      return FALSE;
    }
    if (t->on_button_) t->on_button_(TrayButton::LeftReleased);
    return FALSE;
  }
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    if (t->menu_ != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(t->menu_), nullptr);
  }
  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zorvane-item"));
    if (id != nullptr && t->on_menu_) t->on_menu_(id);
  }

  GdkDisplay* display_ = nullptr;   // the one whose X errors are trapped
  GtkStatusIcon* icon_ = nullptr;
  GdkPixbuf* pixbuf_ = nullptr;     // the icon's current picture
  std::string tooltip_;
  ::Window icon_window_ = 0;        // the docked icon's X window
  guint rebuild_source_ = 0;
  GtkWidget* menu_ = nullptr;
  std::string id_;
  MenuSerial serial_ = 0;
  bool release_is_multi_click_ = false;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void(TrayButton)> on_button_;
};

// Showing a notification is a D-Bus call that waits for the notification service's answer (25 s at
// most when the service hangs). Callers are on the main thread and on I/O threads, so the calls are
// made one at a time on a thread of their own; show() only hands the notification over, and a
// service that refuses it is logged there.
class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : s_(std::make_shared<State>()) {
    s_->app_name = std::move(app_name);
  }
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  ~LibnotifyNotifier() override {
    bool in_call = false;
    {
      base::MutexLock g(s_->mu);
      s_->stopping = true;
      in_call = s_->in_call;
    }
    s_->cv.notify_all();
    if (!worker_.joinable()) return;
    // A call in flight to a service that does not answer must not hold up the quit: the thread
    // keeps the state alive and ends when the call does.
    if (in_call) {
      base::let_thread_go(worker_);
    } else {
      worker_.join();
    }
  }

  tl::expected<void, std::string> show(const std::string& title, const std::string& body) override {
    base::MutexLock g(s_->mu);
    if (s_->stopping) return tl::unexpected(std::string("the application is quitting"));
    if (s_->pending.size() >= kMaxPending) {
      return tl::unexpected(std::string("too many notifications are waiting for the notification service"));
    }
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([s = s_] { run(*s); });
      } catch (const std::system_error& e) {
        return tl::unexpected(std::string("could not start the notification thread: ") + e.what());
      }
    }
    s_->pending.emplace_back(title, body);
    s_->cv.notify_all();
    return {};
  }

 private:
  static constexpr std::size_t kMaxPending = 16;

  struct State {
    base::Mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::string>> pending GUARDED_BY(mu);
    bool in_call = false;
    bool stopping GUARDED_BY(mu) = false;
    std::string app_name;
  };

  static void run(State& s) {
    base::set_thread_name("notifications");
    base::MutexLock lock(s.mu);
    for (;;) {
      s.cv.wait(lock, [&]() REQUIRES(s.mu) { return s.stopping || !s.pending.empty(); });
      if (s.stopping) return;
      auto [title, body] = std::move(s.pending.front());
      s.pending.pop_front();
      s.in_call = true;
      lock.unlock();
      if (auto shown = show_now(s.app_name, title, body); !shown) {
        base::log_warn("could not show a notification: " + shown.error());
      }
      lock.lock();
      s.in_call = false;
    }
  }

  static tl::expected<void, std::string> show_now(const std::string& app_name, const std::string& title,
                                                 const std::string& body) {
    if (notify_is_initted() == FALSE && notify_init(app_name.c_str()) == FALSE) {
      return tl::unexpected(std::string("the notification service could not be initialised"));
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const gboolean ok = notify_notification_show(n, &error);
    g_object_unref(n);
    if (ok == FALSE) {
      std::string text = error != nullptr ? error->message : "the notification service refused";
      if (error != nullptr) g_error_free(error);
      return tl::unexpected(text);
    }
    return {};
  }

  std::shared_ptr<State> s_;
  std::thread worker_;  // started by the first notification
};

}  // namespace

std::unique_ptr<TrayHost> make_gtk_tray() { return std::make_unique<GtkTray>(); }

std::unique_ptr<Notifier> make_libnotify_notifier(const std::string& app_name) {
  return std::make_unique<LibnotifyNotifier>(app_name);
}

}  // namespace zorvane::desktop::shell

G_GNUC_END_IGNORE_DEPRECATIONS
