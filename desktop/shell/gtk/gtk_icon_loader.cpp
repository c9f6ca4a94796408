/*
 * Turns icon requests from other threads into RGBA pixels by way of a queue and one worker. `load`
 * queues a request with a promise and waits on its future; `loop` takes requests in order, renders
 * them with GTK and answers through `to_rgba`. The mutex guards the queue and the stop flag, and
 * destruction answers what is still queued with nothing.
 */
#include "desktop/shell/gtk/gtk_icon_loader.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/mutex.hpp"
#include "base/thread.hpp"

namespace zorvane::desktop::shell {
namespace {

constexpr auto kAnswerWait = std::chrono::seconds(2);

// Copies row by row into tightly packed RGBA, since a pixbuf's rows may be padded: 5 pixels of 3
// channels take 15 bytes, but the rowstride may be 16. Without alpha the fourth byte is 255. Gives
// nothing for null, an unsupported format or a side over 512.
std::optional<platform::RgbaImage> to_rgba(GdkPixbuf* pixbuf) {
  if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
    return std::nullopt;
  }
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != 0;
  if (w <= 0 || h <= 0 || w > 512 || h > 512 || channels < (alpha ? 4 : 3)) return std::nullopt;
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  platform::RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
  out.pixels.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    const guchar* row = px + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      out.pixels.insert(out.pixels.end(), {p[0], p[1], p[2], alpha ? p[3] : guchar{255}});
    }
  }
  return out;
}

class GtkIconLoader final : public platform::IconLoader {
 public:
  GtkIconLoader() {
    auto t = base::start_named_thread("zorvane-icon-lookup", [this] { loop(); });
    if (t) thread_ = std::move(*t);
  }
  ~GtkIconLoader() override {
    {
      base::MutexLock g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::optional<platform::RgbaImage> load(const std::string& icon, int size) override {
    if (!thread_.joinable()) return std::nullopt;
    // Shared with the request, so the worker can still fulfil the promise after this caller has
    // timed out and left.
    auto answer = std::make_shared<std::promise<std::optional<platform::RgbaImage>>>();
    auto got = answer->get_future();
    {
      base::MutexLock g(mu_);
      requests_.push_back({icon, size, answer});
    }
    cv_.notify_all();
    if (got.wait_for(kAnswerWait) != std::future_status::ready) return std::nullopt;
    return got.get();
  }

 private:
  struct Request {
    std::string icon;
    int size = 0;
    std::shared_ptr<std::promise<std::optional<platform::RgbaImage>>> answer;
  };

  void loop() {
    GtkIconTheme* theme = gtk_icon_theme_new();
    for (;;) {
      Request r;
      {
        base::MutexLock lock(mu_);
        cv_.wait(lock, [&]() REQUIRES(mu_) { return stop_ || !requests_.empty(); });
        // Tested before the queue is touched, so a stop wins over waiting requests; those get
        // their empty answer after the loop.
        if (stop_) break;
        r = std::move(requests_.front());
        requests_.pop_front();
      }
      GdkPixbuf* pixbuf = nullptr;
      if (!r.icon.empty() && r.icon.front() == '/') {
        pixbuf = gdk_pixbuf_new_from_file_at_size(r.icon.c_str(), r.size, r.size, nullptr);
      } else if (!r.icon.empty()) {
        pixbuf = gtk_icon_theme_load_icon(theme, r.icon.c_str(), r.size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
      }
      r.answer->set_value(to_rgba(pixbuf));
      if (pixbuf != nullptr) g_object_unref(pixbuf);
    }
    g_object_unref(theme);
    // The lock taken in the loop ended with the break. Answering here lets waiting callers return
    // at once rather than when their wait runs out.
    base::MutexLock g(mu_);
    for (auto& r : requests_) r.answer->set_value(std::nullopt);
    requests_.clear();
  }

  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> requests_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<platform::IconLoader> make_gtk_icon_loader() { return std::make_shared<GtkIconLoader>(); }

}  // namespace zorvane::desktop::shell
