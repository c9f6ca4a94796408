#include "desktop/shell/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "desktop/shell/gtk/gtk_tray.hpp"
#include "desktop/shell/gtk/gtk_webview.hpp"
#include "desktop/shell/gtk/gtk_windows.hpp"

namespace zorvane::desktop::shell {
namespace {

class GtkBackend final : public Backend {
 public:
  int run(App& app) override;
  tl::expected<void, std::string> post(Task task) override;
  bool is_main_thread() const override;
  void quit(int code) override;
  TrayHost* tray_host() override { return tray_.get(); }
  Notifier* notifier() override { return notifier_.get(); }
  void show_fatal_error(const std::string& headline, const std::string& text) override;
  tl::expected<void, std::string> release_single_instance() override;
  WindowSystem* window_system() override { return windows_.get(); }

 private:
  static gboolean on_idle(gpointer self);
  static void on_startup(GApplication* gapp, gpointer self);
  static int on_command_line(GApplication* gapp, GApplicationCommandLine* cl, gpointer self);
  static gboolean on_signal(gpointer self);

  void run_queued();

  App* app_ = nullptr;
  GApplication* gapp_ = nullptr;
  bool display_ok_ = false;
  bool held_ = false;
  // The fatal start-up dialog while it is shown: a signal closes it, as its Close button would.
  GtkWidget* fatal_dialog_ = nullptr;
  int exit_code_ = 0;
  std::unique_ptr<WindowSystem> windows_;

  mutable base::Mutex mutex_;
  std::thread::id main_thread_;
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  bool idle_scheduled_ GUARDED_BY(mutex_) = false;
  bool accepting_ GUARDED_BY(mutex_) = true;

  std::unique_ptr<TrayHost> tray_;  // made with the display, before setup
  std::unique_ptr<Notifier> notifier_ = make_libnotify_notifier("Zorvane");
};

std::vector<std::string> command_line_args(GApplicationCommandLine* cl) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  g_strfreev(argv);
  return args;
}

int GtkBackend::run(App& app) {
  app_ = &app;
  {
    base::MutexLock g(mutex_);
    main_thread_ = std::this_thread::get_id();
  }
  const std::string bus_id = bus_application_id(app.context().identifier);
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (app.single_instance() ? 0 : G_APPLICATION_NON_UNIQUE));
  if (!g_application_id_is_valid(bus_id.c_str())) {
    std::fprintf(stderr, "zorvane: invalid application id %s\n", bus_id.c_str());
    return 1;
  }
  gapp_ = g_application_new(bus_id.c_str(), flags);
  g_signal_connect(gapp_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(gapp_, "command-line", G_CALLBACK(on_command_line), this);
  const guint sig_ids[] = {g_unix_signal_add(SIGTERM, on_signal, this), g_unix_signal_add(SIGINT, on_signal, this),
                           g_unix_signal_add(SIGHUP, on_signal, this)};

  std::vector<std::string> args = app.args();
  if (args.empty()) args.emplace_back("zorvane");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(gapp_, static_cast<int>(args.size()), argv.data());

  for (guint id : sig_ids) g_source_remove(id);
  std::deque<Task> dropped;
  {
    base::MutexLock g(mutex_);
    accepting_ = false;
    dropped.swap(tasks_);
  }
  dropped.clear();  // unrun: their waiting workers learn it now
  app.deliver_loop_ended();
  // Whatever the loop still had queued for us is dropped with the context's sources.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The pages' answers still to come can no longer be posted here: what they hold goes now.
  release_page_answers();
  g_object_unref(gapp_);
  gapp_ = nullptr;
  return status != 0 ? status : exit_code_;
}

void GtkBackend::on_startup(GApplication*, gpointer self) {
  // GTK itself is only needed by the first instance; a second launch only hands over.
  auto* b = static_cast<GtkBackend*>(self);
  b->display_ok_ = gtk_init_check(nullptr, nullptr) != FALSE;
  if (b->display_ok_) b->windows_ = make_gtk_window_system(*b->app_);
}

int GtkBackend::on_command_line(GApplication* gapp, GApplicationCommandLine* cl, gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  if (g_application_command_line_get_is_remote(cl)) {
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    b->app_->deliver_second_instance(command_line_args(cl), cwd != nullptr ? cwd : "");
    return 0;
  }
  if (!b->display_ok_) {
    const char* display = g_getenv("DISPLAY");
    std::fprintf(stderr, "zorvane: cannot open display %s\n", display != nullptr ? display : "");
    return 1;
  }
  if (b->app_->single_instance() && g_application_get_dbus_connection(gapp) == nullptr) {
    base::log_warn("no session bus: a second launch starts another instance");
  }
  b->tray_ = make_gtk_tray();
  g_application_hold(gapp);
  b->held_ = true;
  if (auto r = b->app_->deliver_setup(); !r) {
    b->held_ = false;
    g_application_release(gapp);
    return 1;
  }
  return 0;
}

void GtkBackend::show_fatal_error(const std::string& headline, const std::string& text) {
  if (!display_ok_) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Zorvane");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  fatal_dialog_ = dialog;
  (void)gtk_dialog_run(GTK_DIALOG(dialog));  // the only answer is to close it (or a signal)
  fatal_dialog_ = nullptr;
  gtk_widget_destroy(dialog);
  while (gtk_events_pending() != FALSE) gtk_main_iteration_do(FALSE);
}

gboolean GtkBackend::on_signal(gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  if (b->fatal_dialog_ != nullptr) {
    // Start-up has failed already and waits for the dialog inside its own loop, which quitting the
    // application's would not end: closing the dialog lets the failed start-up end the process.
    gtk_dialog_response(GTK_DIALOG(b->fatal_dialog_), GTK_RESPONSE_CLOSE);
    return G_SOURCE_CONTINUE;
  }
  if (b->held_) {
    b->app_->deliver_exit_request(std::nullopt);
  } else {
    g_application_quit(b->gapp_);  // not running yet (or setup failed): nothing to shut down
  }
  return G_SOURCE_CONTINUE;
}

// GApplication keeps its bus name until the process ends; asking the bus itself to drop it lets
// the next instance take it at once.
tl::expected<void, std::string> GtkBackend::release_single_instance() {
  GDBusConnection* bus = gapp_ ? g_application_get_dbus_connection(gapp_) : nullptr;
  if (bus == nullptr) return {};  // not unique on a bus: nothing is held
  const gchar* name = g_application_get_application_id(gapp_);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 4000, nullptr, &error);
  if (reply == nullptr) {
    std::string text = error ? error->message : "no reply from the session bus";
    if (error) g_error_free(error);
    return tl::unexpected(std::move(text));
  }
  g_variant_unref(reply);
  return {};
}

tl::expected<void, std::string> GtkBackend::post(Task task) {
  bool schedule = false;
  {
    base::MutexLock g(mutex_);
    if (!accepting_) return tl::unexpected(std::string("the event loop has ended"));
    tasks_.push_back(std::move(task));
    schedule = !idle_scheduled_;
    idle_scheduled_ = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, on_idle, this, nullptr);
  return {};
}

gboolean GtkBackend::on_idle(gpointer self) {
  static_cast<GtkBackend*>(self)->run_queued();
  return G_SOURCE_REMOVE;
}

// Runs the tasks queued so far, in order; tasks they post run in the next round, so window and
// input events are not starved by a task that keeps posting.
void GtkBackend::run_queued() {
  std::deque<Task> batch;
  {
    base::MutexLock g(mutex_);
    batch.swap(tasks_);
    idle_scheduled_ = false;
  }
  while (!batch.empty()) {
    Task task = std::move(batch.front());
    batch.pop_front();
    try {
      task();
    } catch (const std::exception& e) {
      base::log_error(std::string("a main-thread task failed: ") + e.what());
    } catch (...) {
      base::log_error("a main-thread task failed");
    }
  }
}

bool GtkBackend::is_main_thread() const {
  base::MutexLock g(mutex_);
  return main_thread_ == std::this_thread::get_id();
}

void GtkBackend::quit(int code) {
  exit_code_ = code;
  if (held_) {
    held_ = false;
    g_application_release(gapp_);
  }
  g_application_quit(gapp_);
}

}  // namespace

std::string bus_application_id(std::string_view identifier) {
  std::string out;
  bool element_start = true;
  for (char c : identifier) {
    if (element_start && c >= '0' && c <= '9') out += '_';
    out += c;
    element_start = c == '.';
  }
  return out;
}

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace zorvane::desktop::shell
