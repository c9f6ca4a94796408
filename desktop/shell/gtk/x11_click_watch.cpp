// Button presses of the whole screen through the X RECORD extension. The recording is switched
// on and off with the control connection; the data connection receives it asynchronously and is
// read by the watch's thread, which sleeps in poll() on that connection and on a wake pipe.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "desktop/shell/gtk/gtk_windows.hpp"

namespace zorvane::desktop::shell {
namespace {

// The watch's two connections and its recording context; closes them in order.
struct RecordConnections {
  Display* control = nullptr;
  Display* data = nullptr;
  XRecordContext context = 0;
  XRecordRange* range = nullptr;

  RecordConnections() = default;
  // A copy would free the context and close both connections a second time, so the struct is
  // handed on only through a unique_ptr.
  RecordConnections(const RecordConnections&) = delete;
  RecordConnections& operator=(const RecordConnections&) = delete;
  // Each member is tested first because start_x11_click_watch may give up at any stage and drop a
  // half-filled object. The context goes first, while control is still open, and XSync makes the
  // server handle that request before the connections close.
  ~RecordConnections() {
    if (context != 0 && control != nullptr) {
      XRecordFreeContext(control, context);
      XSync(control, False);
    }
    if (range != nullptr) XFree(range);
    if (data != nullptr) XCloseDisplay(data);
    if (control != nullptr) XCloseDisplay(control);
  }
};

// Callers only set the two atomics and write to the wake pipe; once start() has run, the X calls
// are made by the watch thread until it is joined. That is why enabled_ and disabling_ need no
// lock.
class X11ClickWatch final : public ClickWatch {
 public:
  X11ClickWatch(std::unique_ptr<RecordConnections> conns, PressFn on_press, int wake_read, int wake_write)
      : conns_(std::move(conns)), on_press_(std::move(on_press)), wake_read_(wake_read), wake_write_(wake_write) {}

  ~X11ClickWatch() override {
    // Joining comes first, since the thread polls wake_read_ and uses conns_; closing the pipe
    // earlier would pull the descriptors from under it.
    stop();
    ::close(wake_read_);
    ::close(wake_write_);
  }

  void start(std::string name) {
    thread_ = std::thread([this, name = std::move(name)] {
      base::set_thread_name(name);
      loop();
    });
  }

  tl::expected<void, std::string> arm(bool on) override {
    // The flag is stored before the wake-up so that the woken thread sees the new value. Success
    // means only that the wish is noted: the recording changes later, on the watch thread.
    want_.store(on);
    wake();
    return {};
  }

  // Must not be called from on_press_, which runs on the very thread joined here. A second call
  // after the join finds nothing joinable and returns.
  void stop() override {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    wake();
    thread_.join();
  }

 private:
  void wake() {
    const char b = 1;
    ssize_t n;
    // Only an interrupted write is retried. A full pipe fails at once, as it is non-blocking, and
    // that byte can be dropped because the unread ones already wake the thread.
    do {
      n = ::write(wake_write_, &b, 1);
    } while (n < 0 && errno == EINTR);
  }

  static void on_data(XPointer self, XRecordInterceptData* d) {
    auto* w = reinterpret_cast<X11ClickWatch*>(self);
    // data_len counts 4-byte units, and an xEvent has 32 bytes, so at least 8 units are needed
    // before the cast: 8 * 4 = 32 passes, 7 * 4 = 28 does not.
    if (d->category == XRecordFromServer && d->data != nullptr && d->data_len * 4 >= sizeof(xEvent)) {
      const auto* ev = reinterpret_cast<const xEvent*>(d->data);
      // The top bit of the type marks an event made by SendEvent; masking it lets both 4 and 0x84
      // match ButtonPress (4).
      if ((ev->u.u.type & 0x7f) == ButtonPress) {
        w->on_press_(ev->u.keyButtonPointer.rootX, ev->u.keyButtonPointer.rootY, ev->u.u.detail);
      }
    } else if (d->category == XRecordEndOfData) {
      w->enabled_ = false;
    }
    // The callback owns the intercepted data, whatever its category, so it is freed on every path.
    XRecordFreeData(d);
  }

  void loop() {
    RecordConnections& c = *conns_;
    for (;;) {
      // Read once per pass, so that the wish to record and the exit checks below agree even if
      // stop() comes in between.
      const bool stopping = stopping_.load();
      const bool want = want_.load() && !stopping;
      if (want && !enabled_) {
        if (XRecordEnableContextAsync(c.data, c.context, on_data, reinterpret_cast<XPointer>(this)) != 0) {
          enabled_ = true;
        }
        XFlush(c.data);
      } else if (!want && enabled_ && !disabling_) {
        // Sent on the control connection because the data connection is taken up by the running
        // recording. The flush is needed as nothing else in the loop pushes out control's buffer.
        XRecordDisableContext(c.control, c.context);
        XFlush(c.control);
        disabling_ = true;
      }
      if (!enabled_) disabling_ = false;
      if (stopping && !enabled_) return;
      // The wake pipe cuts the sleep short; the 1000 ms limit makes the flags be looked at again
      // at least about once a second.
      pollfd fds[2] = {{ConnectionNumber(c.data), POLLIN, 0}, {wake_read_, POLLIN, 0}};
      (void)::poll(fds, 2, 1000);
      if ((fds[1].revents & POLLIN) != 0) {
        char buf[64];
        while (::read(wake_read_, buf, sizeof buf) > 0) {
        }
      }
      // Runs on_data for whatever has arrived, so enabled_ may turn false inside this call.
      if (enabled_) XRecordProcessReplies(c.data);
      // Bounds the exit to roughly 100 * 10 ms = 1 s if the end of the recording never arrives.
      if (stopping && enabled_ && disabling_) {
        // Wait for the end of the recording only briefly: the server answers at once.
        for (int i = 0; i < 100 && enabled_; ++i) {
          pollfd f{ConnectionNumber(c.data), POLLIN, 0};
          (void)::poll(&f, 1, 10);
          XRecordProcessReplies(c.data);
        }
        return;
      }
    }
  }

  std::unique_ptr<RecordConnections> conns_;
  PressFn on_press_;
  int wake_read_;
  int wake_write_;
  std::atomic<bool> want_{false};
  std::atomic<bool> stopping_{false};
  bool enabled_ = false;    // watch thread only
  bool disabling_ = false;  // watch thread only
  std::thread thread_;
};

}  // namespace

tl::expected<std::unique_ptr<ClickWatch>, std::string> start_x11_click_watch(const std::string& display_name,
                                                                           std::string thread_name,
                                                                           ClickWatch::PressFn on_press) {
  auto conns = std::make_unique<RecordConnections>();
  // An empty name becomes nullptr, for which Xlib takes the display from the DISPLAY environment
  // variable.
  conns->control = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  conns->data = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (conns->control == nullptr || conns->data == nullptr) {
    return tl::unexpected("cannot open display " + display_name);
  }
  int major = 0, minor = 0;
  if (XRecordQueryVersion(conns->control, &major, &minor) == 0) {
    return tl::unexpected(std::string("the X server has no RECORD extension"));
  }
  conns->range = XRecordAllocRange();
  if (conns->range == nullptr) return tl::unexpected(std::string("out of memory"));
  conns->range->device_events.first = ButtonPress;
  conns->range->device_events.last = ButtonPress;
  XRecordClientSpec clients = XRecordAllClients;
  conns->context = XRecordCreateContext(conns->control, 0, &clients, 1, &conns->range, 1);
  if (conns->context == 0) return tl::unexpected(std::string("XRecordCreateContext failed"));
  // The context is created on one connection and enabled on the other; the server must have
  // handled the creation before data names it.
  XSync(conns->control, False);
  int fds[2];
  // Non-blocking matters to the reader too: loop() drains the pipe until read() fails, and would
  // hang there on a blocking one.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return tl::unexpected(std::string("pipe failed"));
  auto watch = std::make_unique<X11ClickWatch>(std::move(conns), std::move(on_press), fds[0], fds[1]);
  try {
    // std::thread throws when no thread can be started; the watch is then destroyed with nothing
    // to join, and its connections and pipe are released.
    watch->start(std::move(thread_name));
  } catch (const std::system_error& e) {
    return tl::unexpected(std::string(e.what()));
  }
  return std::unique_ptr<ClickWatch>(std::move(watch));
}

}  // namespace zorvane::desktop::shell
