// The pages of the GTK windows: a WebKitGTK view per window that shows a page of the embedded
// bundle through the app scheme "zorvane-app://localhost/", and nothing else.
//
// - Pages come only from the GResource bundle under /com/vantero/zorvane/ui/ (compiled from
//   desktop/ui/ at build time), each answered with the strict content-security policy below;
//   a navigation or new window off the app origin is refused.
// - The shell's init script (the page language) and the window's label are document-start user
//   scripts of the app origin only.
// - Calls arrive on the "zorvane" script message handler with reply, only from a view on the app
//   origin, and are answered once, on the main thread, with {"ok": v} or {"err": v}.
// - Events reach the page through call_async_javascript_function with name and payload passed
//   as arguments; scripts of the system's own through evaluate_javascript.
// - The app's other URI schemes (the media scheme) are registered on the same web context and
//   learn the label of the window whose page asked.
// - Every window shares one web context, whose web data and caches live in the folders of the
//   app's `PageStorage` (nothing is kept on disk without it); each view has a web process of its
//   own, which ends when its window is destroyed. Where no GPU render node exists the pages are
//   drawn without GL compositing (ZORVANE_WEBVIEW_ACCELERATION=always|never overrides), and this
//   process loads no GL driver (keep_gl_driver_out_of_this_process). The pages of normal windows
//   (settings, onboarding) scroll with plain scrollbars, which cost nothing while the page is
//   still; the panel keeps the desktop's overlay scrollbars.
// - A view's input method (whichever module the session names) runs on its window's own X
//   window, never on the view's (gtk_input_method.hpp).
// - The network process sheds its caches once it grows well past its usual size (its own
//   memory-pressure settings); once every window is off the screen for a moment this
//   process gives its allocator's free memory back to the system.
//
// Everything here runs on the main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "desktop/shell/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace zorvane::desktop::shell {

// The policy of every page: no inline or remote script, images only from the bundle, the media
// scheme and data URLs, no connections.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' zorvane-media: data:; "
    "font-src 'self'; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";
inline constexpr std::string_view kAppOrigin = "zorvane-app://localhost/";

// Call first in main, before GTK, the web engine or any thread starts: what the web engine reads
// only from the environment, for this process and its web processes (a value the user set stands;
// programs started for the user do not see these).
// - The engine's own watch of the system's memory reads it every few seconds for as long as the
//   program runs, waking it while it idles in the tray; the pages' processes keep the memory limit
//   their context sets, checked by themselves.
// - The script engine runs the pages in its interpreter: they are small documents of our own, whose
//   scripts react to a key or a message and never run long, and the engine's compilers would hold
//   their threads, code and data in every process (about 10 MB over the program and one page).
// - Its collector marks on one thread: the pages' heaps are small, and a page whose clock ticks each
//   second is collected every few seconds, each time waking its helper threads (one per processor,
//   up to seven).
void prepare_web_engine_environment();

// Call first in main, before GTK, the web engine or any thread starts. Where the pages are drawn
// without GL, nothing in this process has a use for it, yet the engine's EGL and GDK's search for
// GL visuals would load the system's GL driver here all the same: with software GL that is Mesa's
// rasteriser and the whole of LLVM it links (about 44 MB resident, 14 MB of it private). Both are
// told there is none; the environment is left as it was, and the pages' web processes, which need
// EGL whatever the policy, load theirs as before.
void keep_gl_driver_out_of_this_process();

class PageView {
 public:
  // Adds the view to `window` and loads `config.page`.
  PageView(GtkWidget* window, const WindowConfig& config, std::weak_ptr<App> app);
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;
  ~PageView();

  [[nodiscard]] WebKitWebView* web_view() const noexcept { return view_; }
  // Whether the view shows a page of the app origin.
  [[nodiscard]] bool on_app_origin() const;
  void deliver_event(std::string_view event, std::string_view payload);
  void run_script(std::string_view script);

 private:
  WebKitWebView* view_ = nullptr;
  std::string label_;
  std::weak_ptr<App> app_;
};

// On the main thread once its loop has ended: releases what the pages' calls and scheme requests
// still waiting for an answer hold (an answer that comes now can no longer reach this thread).
void release_page_answers();

// The view of a GTK shell window; null for any other window (tests reach the page through it).
[[nodiscard]] WebKitWebView* gtk_page_web_view(Window& window);

}  // namespace zorvane::desktop::shell
