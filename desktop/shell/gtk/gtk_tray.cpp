#include "desktop/shell/gtk/gtk_tray.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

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

class GtkTray final : public TrayHost {
 public:
  ~GtkTray() override {
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    if (icon_ != nullptr) g_object_unref(icon_);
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
    icon_ = pixbuf != nullptr ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    if (icon_ == nullptr) return tl::unexpected(std::string("GTK could not create the status icon"));
    id_ = spec.id;
    on_menu_ = std::move(spec.on_menu);
    on_button_ = std::move(spec.on_button);
    gtk_status_icon_set_name(icon_, id_.c_str());
    gtk_status_icon_set_title(icon_, spec.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_, spec.tooltip.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
    auto serial = set_menu(id_, std::move(spec.menu));
    gtk_status_icon_set_visible(icon_, TRUE);
    return serial;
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
    g_object_unref(pixbuf);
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

  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string id_;
  MenuSerial serial_ = 0;
  bool release_is_multi_click_ = false;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void(TrayButton)> on_button_;
};

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  tl::expected<void, std::string> show(const std::string& title, const std::string& body) override {
    std::lock_guard g(mutex_);
    if (notify_is_initted() == FALSE && notify_init(app_name_.c_str()) == FALSE) {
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

 private:
  std::mutex mutex_;
  std::string app_name_;
};

}  // namespace

std::unique_ptr<TrayHost> make_gtk_tray() { return std::make_unique<GtkTray>(); }

std::unique_ptr<Notifier> make_libnotify_notifier(const std::string& app_name) {
  return std::make_unique<LibnotifyNotifier>(app_name);
}

}  // namespace zorvane::desktop::shell

G_GNUC_END_IGNORE_DEPRECATIONS
