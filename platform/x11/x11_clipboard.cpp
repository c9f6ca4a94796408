#include "platform/x11/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/formats.hpp"
#include "platform/readers.hpp"
#include "platform/selection_data.hpp"
#include "platform/unicode.hpp"
#include "platform/x11/x11_display.hpp"
#include "platform/x11/x11_errors.hpp"
#include "platform/x11/x11_window_info.hpp"

namespace zorvane::platform::x11 {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Atoms interned once per connection, in this order.
enum AtomIndex : std::size_t {
  kClipboard,
  kTargets,
  kIncr,
  kTransferProperty,
  kUtf8String,
  kTextPlainUtf8,
  kTextHtml,
  kTextRtf,
  kApplicationRtf,
  kImagePng,
  kImageBmp,
  kGnomeCopiedFiles,
  kUriList,
  kPasswordHint,
  kNetActiveWindow,
  kNetWmPid,
  kNetWmName,
  kCompoundText,
  kAtomCount,
};
constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "CLIPBOARD",
    "TARGETS",
    "INCR",
    "ZORVANE_SELECTION",
    "UTF8_STRING",
    "text/plain;charset=utf-8",
    "text/html",
    "text/rtf",
    "application/rtf",
    "image/png",
    "image/bmp",
    "x-special/gnome-copied-files",
    "text/uri-list",
    "x-kde-passwordManagerHint",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "COMPOUND_TEXT",
};

// How a registered format is served.
enum class Role : std::uint8_t { Literal, Png, Html, Rtf, DropEffect, Exclude };

struct Registered {
  std::string name;
  Role role = Role::Literal;
  Atom literal = None;
};

constexpr FormatId kFirstRegistered = 0xC000;

// Failed: no answer (in time), asked again on the next attempt. Broken: the owner began an INCR
// transfer and did not finish it within the bounds, or lost a part of it; what arrived is never used
// and the content is not asked again.
struct Fetch {
  enum class Outcome : std::uint8_t { Ok, Refused, Failed, TooLarge, Broken } status = Outcome::Failed;
  Bytes data;
};

// Property data as bytes; format 32 items arrive as longs, format 16 as shorts.
void append_items(Bytes& out, const unsigned char* data, int format, unsigned long items) {
  if (format == 8) {
    out.insert(out.end(), data, data + items);
  } else if (format == 16) {
    const auto* v = reinterpret_cast<const unsigned short*>(data);
    for (unsigned long i = 0; i < items; ++i) {
      out.push_back(static_cast<std::uint8_t>(v[i] & 0xFF));
      out.push_back(static_cast<std::uint8_t>(v[i] >> 8));
    }
  } else if (format == 32) {
    const auto* v = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < items; ++i) {
      const auto u = static_cast<std::uint32_t>(v[i]);
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
    }
  }
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(buf).ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(DisplayHandle reader, DisplayHandle events, int xfixes_event_base, std::string display_name,
               const X11Options& options)
      : reader_owner_(std::move(reader)),
        events_owner_(std::move(events)),
        reader_(reader_owner_.get()),
        events_(events_owner_.get()),
        xfixes_event_base_(xfixes_event_base),
        display_name_(std::move(display_name)),
        options_(options) {
    XInternAtoms(reader_, const_cast<char**>(kAtomNames.data()), kAtomCount, False, atoms_.data());
    xres_ = has_xres_client_ids(reader_);
    claim_reply_errors(reader_);
    const Atom clipboard = XInternAtom(events_, "CLIPBOARD", False);
    XFixesSelectSelectionInput(events_, DefaultRootWindow(events_), clipboard,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XFlush(events_);
    if (valid()) event_thread_ = std::thread([this] { event_loop(); });
  }

  // The displays and descriptors close after the event thread has ended.
  ~X11Clipboard() override {
    if (event_thread_.joinable()) {
      notify_fd(stop_fd_);
      event_thread_.join();
    }
  }

  [[nodiscard]] bool valid() const { return stop_fd_.valid() && change_fd_.valid(); }

  FormatId register_format(std::string_view name) override {
    base::MutexLock lock(mutex_);
    if (const auto it = by_name_.find(name); it != by_name_.end()) return it->second;
    Registered r{std::string(name), Role::Literal, None};
    if (name == "PNG") r.role = Role::Png;
    if (name == "HTML Format") r.role = Role::Html;
    if (name == "Rich Text Format") r.role = Role::Rtf;
    if (name == "Preferred DropEffect") r.role = Role::DropEffect;
    if (name == "ExcludeClipboardContentFromMonitorProcessing") r.role = Role::Exclude;
    r.literal = XInternAtom(reader_, r.name.c_str(), False);
    if (r.literal == None) return 0;
    const auto id = static_cast<FormatId>(kFirstRegistered + registered_.size());
    registered_.push_back(std::move(r));
    by_name_.emplace(std::string(name), id);
    return id;
  }

  std::uint32_t sequence_number() override { return seq_.load(); }

  tl::expected<void, PlatformError> start_listening(std::function<void()> on_change,
                                                    LostCallback on_lost) override {
    base::MutexLock lock(listener_mutex_);
    if (lost_) return tl::unexpected(*lost_);
    listener_ = std::move(on_change);
    lost_listener_ = std::move(on_lost);
    return {};
  }

  void stop_listening() override {
    base::MutexLock lock(listener_mutex_);
    listener_ = nullptr;
    lost_listener_ = nullptr;
  }

  bool format_available(FormatId format) override {
    base::MutexLock lock(mutex_);
    return format != 0 && ensure_offer() && offered(format);
  }

  bool open() override {
    base::MutexLock lock(mutex_);
    if (connection_broken(reader_)) {
      display_lost();
      return false;
    }
    // An owner that does not answer holds the clipboard as surely as a program that keeps it open.
    if (!ensure_offer()) return false;
    // Every attempt asks again for what timed out or broke off in an earlier one, so that a retry
    // really reads again; answers and refusals stay cached for as long as the content lasts.
    std::erase_if(offer_.cache,
                  [](const auto& entry) { return entry.second.fetch.status == Fetch::Outcome::Failed; });
    open_ = true;
    return true;
  }

  void close() override {
    base::MutexLock lock(mutex_);
    open_ = false;
  }

  std::optional<Bytes> read_data(FormatId format, std::size_t max_bytes) override {
    base::MutexLock lock(mutex_);
    if (!open_ || !ensure_offer() || !offered(format)) return std::nullopt;
    auto block = convert(format, max_bytes);
    if (!block || block->size() > max_bytes) return std::nullopt;
    return block;
  }

  std::optional<Bytes> read_prefix(FormatId format, std::size_t count) override {
    base::MutexLock lock(mutex_);
    if (!open_ || !ensure_offer() || !offered(format)) return std::nullopt;
    const Registered* r = registered(format);
    if (r != nullptr && r->role == Role::Literal) {
      const Fetch f = fetch(r->literal, count, true);
      if (f.status != Fetch::Outcome::Ok) return std::nullopt;
      return f.data;
    }
    auto block = convert(format, std::max<std::size_t>(count, 4096));
    if (!block) return std::nullopt;
    block->resize(std::min(block->size(), count));
    return block;
  }

  WindowId owner_window() override {
    base::MutexLock lock(mutex_);
    return XGetSelectionOwner(reader_, atoms_[kClipboard]);
  }

  WindowId foreground_window() override {
    base::MutexLock lock(mutex_);
    const auto active = window_cardinal(reader_, DefaultRootWindow(reader_), atoms_[kNetActiveWindow], XA_WINDOW);
    return active.value_or(0);
  }

  WindowProcess window_process(WindowId window) override {
    base::MutexLock lock(mutex_);
    WindowProcess p;
    if (window == 0) return p;
    const auto w = static_cast<Window>(window);
    if (const auto pid = window_pid(reader_, w, atoms_[kNetWmPid], xres_)) {
      p.process_id = *pid;
      p.image_path = process_image_path(p.process_id);
    }
    p.title = window_title(w);
    XWindowAttributes attrs{};
    p.shown = XGetWindowAttributes(reader_, w, &attrs) != 0 && attrs.map_state == IsViewable;
    return p;
  }

  // As the X server records this process's clients (XRes) and as _NET_WM_PID names it.
  std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(getpid()); }

  bool incomplete_transfer() override {
    base::MutexLock lock(mutex_);
    return offer_.valid && offer_.seq == seq_.load() && offer_.incomplete;
  }

 private:
  struct Offer {
    bool valid = false;
    std::uint32_t seq = 0;
    std::vector<Atom> targets;
    // Raw target data already fetched for this content, and the cap it was fetched with.
    struct Cached {
      Fetch fetch;
      std::size_t cap = 0;
    };
    std::map<Atom, Cached> cache;
    // A transfer of this content broke off (Fetch::Outcome::Broken).
    bool incomplete = false;
  };

  // Adds one to an eventfd counter. It cannot fail short of a full counter (2^64 - 2 signals), and
  // a reader only asks whether it is non-zero.
  static void notify_fd(const base::UniqueFd& fd) {
    const std::uint64_t one = 1;
    (void)!write(fd.get(), &one, sizeof one);  // fails only on overflow, when the counter is non-zero anyway
  }

  // Follows the XFixes notices until the stop signal, or until the connection breaks: then the
  // listener learns that the clipboard is lost, since no change would ever be noticed again.
  void event_loop() {
    base::set_thread_name("zorvane-x11-sel");
    const int fd = ConnectionNumber(events_);
    for (;;) {
      while (XPending(events_) > 0) {
        XEvent ev;
        XNextEvent(events_, &ev);
        if (ev.type == xfixes_event_base_ + XFixesSelectionNotify) changed();
      }
      if (connection_broken(events_)) return display_lost();
      std::array<pollfd, 2> fds = {pollfd{fd, POLLIN, 0}, pollfd{stop_fd_.get(), POLLIN, 0}};
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return lost(std::string("poll failed: ") + std::strerror(errno));
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return display_lost();
      }
    }
  }

  void display_lost() { lost("lost the connection to X display " + display_name_); }

  // Once, from the event thread or the watcher thread, whichever meets the broken connection first.
  void lost(std::string detail) {
    PlatformError error = PlatformError::watcher(std::move(detail));
    base::MutexLock lock(listener_mutex_);
    if (lost_) return;
    lost_ = error;
    listener_ = nullptr;
    if (lost_listener_) std::exchange(lost_listener_, nullptr)(std::move(error));
  }

  void changed() {
    seq_.fetch_add(1);
    notify_fd(change_fd_);
    base::MutexLock lock(listener_mutex_);
    if (listener_) listener_();
  }

  [[nodiscard]] const Registered* registered(FormatId format) const REQUIRES(mutex_) {
    if (format < kFirstRegistered || format - kFirstRegistered >= registered_.size()) return nullptr;
    return &registered_[format - kFirstRegistered];
  }

  [[nodiscard]] bool has_target(Atom target) const REQUIRES(mutex_) {
    return std::find(offer_.targets.begin(), offer_.targets.end(), target) != offer_.targets.end();
  }

  // The targets of the current content, fetched once per change; false while the owner does not
  // answer.
  bool ensure_offer() REQUIRES(mutex_) {
    const std::uint32_t seq = seq_.load();
    if (offer_.valid && offer_.seq == seq) return true;
    offer_ = Offer{};
    offer_.seq = seq;
    if (XGetSelectionOwner(reader_, atoms_[kClipboard]) == None) {
      offer_.valid = true;
      return true;
    }
    const Fetch f = fetch(atoms_[kTargets], 64 * 1024, false);
    if (f.status == Fetch::Outcome::Failed) return false;
    // A list that broke off offers nothing, and is not asked for again.
    offer_.incomplete = f.status == Fetch::Outcome::Broken;
    for (std::size_t i = 0; f.status == Fetch::Outcome::Ok && i + 4 <= f.data.size(); i += 4) {
      offer_.targets.push_back(load_u32le(f.data, i));
    }
    offer_.valid = true;
    return true;
  }

  // Raw data of a target of the current content, cached for as long as the content lasts.
  std::optional<Bytes> target_data(Atom target, std::size_t cap) REQUIRES(mutex_) {
    if (const auto it = offer_.cache.find(target); it != offer_.cache.end()) {
      const Offer::Cached& c = it->second;
      if (c.fetch.status == Fetch::Outcome::Ok) {
        if (c.fetch.data.size() <= cap) return c.fetch.data;
        return std::nullopt;
      }
      if (c.fetch.status != Fetch::Outcome::TooLarge || c.cap >= cap) return std::nullopt;
    }
    const std::uint32_t seq = offer_.seq;
    Fetch f = fetch(target, cap, false);
    if (seq_.load() != seq) return std::nullopt;  // the content changed under the transfer
    std::optional<Bytes> out;
    if (f.status == Fetch::Outcome::Ok) out = f.data;
    if (f.status == Fetch::Outcome::Broken) offer_.incomplete = true;
    offer_.cache[target] = Offer::Cached{std::move(f), cap};
    return out;
  }

  // Whether a password manager marked the content as secret.
  bool password_hinted() REQUIRES(mutex_) {
    if (!has_target(atoms_[kPasswordHint])) return false;
    const auto hint = target_data(atoms_[kPasswordHint], 64);
    if (!hint) return false;
    const std::string_view text(reinterpret_cast<const char*>(hint->data()), hint->size());
    return base::trim_white_space(text.substr(0, std::min(text.find('\0'), text.size()))) == "secret";
  }

  // The local paths of an offered file list, read once per content.
  std::optional<CopiedFiles> copied_files() REQUIRES(mutex_) {
    constexpr std::size_t kCap = 2 * kMaxDropFilesBytes;
    if (has_target(atoms_[kGnomeCopiedFiles])) {
      if (const auto data = target_data(atoms_[kGnomeCopiedFiles], kCap)) {
        if (auto files = parse_gnome_copied_files(*data)) return files;
      }
    }
    if (has_target(atoms_[kUriList])) {
      if (const auto data = target_data(atoms_[kUriList], kCap)) {
        if (auto paths = parse_file_uri_list(*data)) return CopiedFiles{false, std::move(*paths)};
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] std::optional<Atom> text_target() const REQUIRES(mutex_) {
    for (const Atom a : {atoms_[kUtf8String], atoms_[kTextPlainUtf8]}) {
      if (has_target(a)) return a;
    }
    return std::nullopt;
  }

  [[nodiscard]] std::optional<Atom> rtf_target() const REQUIRES(mutex_) {
    for (const Atom a : {atoms_[kTextRtf], atoms_[kApplicationRtf]}) {
      if (has_target(a)) return a;
    }
    return std::nullopt;
  }

  bool offered(FormatId format) REQUIRES(mutex_) {
    if (format == kFormatUnicodeText) return text_target().has_value();
    if (format == kFormatDib) return has_target(atoms_[kImageBmp]);
    if (format == kFormatHdrop) {
      // A uri-list is also what some programs offer for a copied link; only local files count.
      return (has_target(atoms_[kGnomeCopiedFiles]) || has_target(atoms_[kUriList])) &&
             copied_files().has_value();
    }
    const Registered* r = registered(format);
    if (r == nullptr) return false;
    switch (r->role) {
      case Role::Png: return has_target(atoms_[kImagePng]);
      case Role::Html: return has_target(atoms_[kTextHtml]);
      case Role::Rtf: return rtf_target().has_value();
      case Role::DropEffect: return has_target(atoms_[kGnomeCopiedFiles]) && copied_files().has_value();
      case Role::Exclude: return has_target(r->literal) || password_hinted();
      case Role::Literal: return has_target(r->literal);
    }
    return false;
  }

  // The block of an offered format in the clipboard's own form, fetching at most about
  // `max_bytes` of raw data (a little more where the conversion shrinks it).
  std::optional<Bytes> convert(FormatId format, std::size_t max_bytes) REQUIRES(mutex_) {
    if (format == kFormatUnicodeText) {
      // UTF-16 takes at least two bytes for every three of UTF-8.
      const auto raw = target_data(*text_target(), max_bytes / 2 * 3 + 3);
      if (!raw) return std::nullopt;
      return encode_clipboard_text(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    }
    if (format == kFormatDib) {
      const auto file = target_data(atoms_[kImageBmp], max_bytes + kBmpFileHeaderBytes);
      if (!file) return std::nullopt;
      return bmp_file_to_dib(*file);
    }
    if (format == kFormatHdrop) {
      const auto files = copied_files();
      if (!files) return std::nullopt;
      auto block = build_hdrop(files->paths);
      if (!block) return std::nullopt;
      return std::move(*block);
    }
    const Registered* r = registered(format);
    switch (r->role) {
      case Role::Png: return target_data(atoms_[kImagePng], max_bytes);
      case Role::Rtf: return target_data(*rtf_target(), max_bytes);
      case Role::Html: {
        // UTF-16 HTML shrinks to at least half its size as UTF-8.
        const auto raw = target_data(atoms_[kTextHtml], 2 * max_bytes);
        if (!raw) return std::nullopt;
        return build_cf_html(html_target_text(*raw));
      }
      case Role::DropEffect: {
        const auto files = copied_files();
        if (!files) return std::nullopt;
        const std::uint32_t effect = files->cut ? 2 : 1;
        return Bytes{static_cast<std::uint8_t>(effect), 0, 0, 0};
      }
      case Role::Exclude:
        if (has_target(r->literal)) return target_data(r->literal, max_bytes);
        return Bytes{};
      case Role::Literal: return target_data(r->literal, max_bytes);
    }
    return std::nullopt;
  }

  // Drains the change counter, so a change after this point cuts the next wait short.
  void drain_changes() {
    std::uint64_t n = 0;
    (void)!read(change_fd_.get(), &n, sizeof n);  // EAGAIN when nothing changed: already drained
  }

  enum class Wait : std::uint8_t { Event, TimedOut, Changed };

  // Waits for an event on `window` accepted by `match`, at most until `deadline`; gives up early
  // when the selection changes.
  template <class Match>
  Wait wait_event(Window window, SteadyClock::time_point deadline, XEvent& out, Match match) {
    const int fd = ConnectionNumber(reader_);
    for (;;) {
      while (XPending(reader_) > 0) {
        XNextEvent(reader_, &out);
        if (out.xany.window == window && match(out)) return Wait::Event;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return Wait::TimedOut;
      std::array<pollfd, 2> fds = {pollfd{fd, POLLIN, 0}, pollfd{change_fd_.get(), POLLIN, 0}};
      if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return Wait::TimedOut;
      }
      if (fds[1].revents != 0) return Wait::Changed;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Wait::TimedOut;
    }
  }

  // Reads and deletes the property; at most `cap` bytes (then TooLarge, or the first `cap` bytes
  // when `truncate`). Reports the type through `type`, None when the window has no such property.
  // An INCR announcement stays in place; its data is the size it announces (4 bytes).
  Fetch take_property(Window w, std::size_t cap, bool truncate, Atom& type) {
    Fetch f;
    type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(reader_, w, atoms_[kTransferProperty], 0, 0, False, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success) {
      return f;
    }
    if (data != nullptr) XFree(data);
    const bool incr = type == atoms_[kIncr];
    if (!incr && after > cap && !truncate) {
      f.status = Fetch::Outcome::TooLarge;
      return f;
    }
    const std::size_t want = incr ? 4 : std::min<std::size_t>(after, cap);
    data = nullptr;
    if (XGetWindowProperty(reader_, w, atoms_[kTransferProperty], 0, static_cast<long>((want + 3) / 4),
                           incr ? False : True, AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
      return f;
    }
    if (data != nullptr) {
      append_items(f.data, data, format, items);
      XFree(data);
    }
    if (f.data.size() > want) f.data.resize(want);
    f.status = Fetch::Outcome::Ok;
    return f;
  }

  static Bool is_new_value(Display*, XEvent* e, XPointer arg) {
    const auto* want = reinterpret_cast<const std::pair<Window, Atom>*>(arg);
    return static_cast<Bool>(e->type == PropertyNotify && e->xproperty.window == want->first &&
                             e->xproperty.atom == want->second && e->xproperty.state == PropertyNewValue);
  }

  // Takes the notices of new values of the transfer property on `w` that have arrived; whether
  // there was any. A value written before a reply to one of our requests is noticed before it.
  bool took_new_values(Window w) {
    std::pair<Window, Atom> want{w, atoms_[kTransferProperty]};
    bool any = false;
    XEvent e;
    while (XCheckIfEvent(reader_, &e, is_new_value, reinterpret_cast<XPointer>(&want)) != False) any = true;
    return any;
  }

  // One ConvertSelection request of the CLIPBOARD selection into a fresh window of ours, read
  // directly or in INCR parts. A fresh window per request keeps late answers and abandoned INCR
  // transfers of earlier requests away from this one: they go to windows that no longer exist.
  //
  // Only a whole transfer counts. An INCR transfer is Broken when its owner stalls for longer than
  // the chunk time-out, is still sending when the transfer time-out ends, ends short of the size
  // it announced, or writes a part before the last was taken (each part is one new value of the
  // property, taken once: a notice that finds no value means one was lost). A change of the
  // selection breaks a transfer off as Failed: the newer content supersedes it.
  Fetch fetch(Atom target, std::size_t cap, bool truncate) {
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    const Window w = XCreateWindow(reader_, DefaultRootWindow(reader_), 0, 0, 1, 1, 0, 0, InputOnly,
                                   CopyFromParent, CWEventMask, &attrs);
    struct Destroy {
      Display* dpy;
      Window w;
      ~Destroy() {
        XDestroyWindow(dpy, w);
        XFlush(dpy);
      }
    } destroy{reader_, w};
    drain_changes();
    const auto start = SteadyClock::now();
    const auto transfer_deadline = start + options_.transfer_timeout;
    XConvertSelection(reader_, atoms_[kClipboard], target, atoms_[kTransferProperty], w, CurrentTime);
    XFlush(reader_);

    XEvent ev;
    // The values written before the answer (an INCR announcement, or data some owners write in
    // several appends) are dropped with the other events before it.
    if (wait_event(w, std::min(start + options_.reply_timeout, transfer_deadline), ev,
                   [](const XEvent& e) { return e.type == SelectionNotify; }) != Wait::Event) {
      return {};
    }
    if (ev.xselection.property == None) return Fetch{Fetch::Outcome::Refused, {}};
    Atom type = None;
    Fetch first = take_property(w, cap, truncate, type);
    if (first.status != Fetch::Outcome::Ok) return first;
    if (type != atoms_[kIncr]) {
      // A value written after the answer: the owner announced INCR and sent its first part without
      // waiting for the announcement to be taken, so what was read is that part alone.
      if (took_new_values(w)) return Fetch{Fetch::Outcome::Broken, {}};
      return first;
    }
    const std::size_t announced = first.data.size() >= 4 ? load_u32le(first.data, 0) : 0;
    if (announced > cap && !truncate) return Fetch{Fetch::Outcome::TooLarge, {}};

    // INCR: deleting the announcement starts the transfer; every part arrives as a new value of
    // the property, deleting it asks for the next, and an empty part ends it.
    XDeleteProperty(reader_, w, atoms_[kTransferProperty]);
    XFlush(reader_);
    Fetch whole{Fetch::Outcome::Ok, {}};
    for (;;) {
      const auto deadline = std::min(SteadyClock::now() + options_.chunk_timeout, transfer_deadline);
      const Wait got = wait_event(w, deadline, ev, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.atom == atoms_[kTransferProperty] &&
               e.xproperty.state == PropertyNewValue;
      });
      if (got == Wait::Changed) return {};
      if (got == Wait::TimedOut) return Fetch{Fetch::Outcome::Broken, {}};
      const std::size_t room = cap - std::min(cap, whole.data.size());
      Fetch part = take_property(w, room, truncate, type);
      if (part.status == Fetch::Outcome::TooLarge) return part;
      if (part.status != Fetch::Outcome::Ok || type == None) return Fetch{Fetch::Outcome::Broken, {}};
      if (part.data.empty()) {
        if (whole.data.size() < announced) return Fetch{Fetch::Outcome::Broken, {}};
        return whole;
      }
      whole.data.insert(whole.data.end(), part.data.begin(), part.data.end());
      if (truncate && whole.data.size() >= cap) return whole;
      XFlush(reader_);
    }
  }

  // The window's title: _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1, or UTF-8 or compound text
  // where its type says so); whole characters of at most kMaxSourceTitleBytes, none when the
  // property holds no valid text.
  std::optional<std::string> window_title(Window w) {
    if (auto title = title_property(w, atoms_[kNetWmName])) return title;
    return title_property(w, XA_WM_NAME);
  }

  std::optional<std::string> title_property(Window w, Atom property) {
    // Enough for every character that starts within the bound to arrive whole.
    constexpr long kLongs = static_cast<long>(kMaxSourceTitleBytes / 4 + 2);
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(reader_, w, property, 0, kLongs, False, AnyPropertyType, &actual, &format, &items,
                           &after, &data) != Success) {
      return std::nullopt;
    }
    std::string raw;
    if (data != nullptr) {
      if (format == 8) raw.assign(reinterpret_cast<const char*>(data), items);
      XFree(data);
    }
    if (raw.empty()) return std::nullopt;
    std::string text;
    // Compound text without an escape or control sequence is Latin-1 as well.
    const bool plain_compound = actual == atoms_[kCompoundText] &&
                                raw.find_first_of(std::string_view("\x1b\x9b", 2)) == std::string::npos;
    if (actual == atoms_[kUtf8String]) {
      text = std::move(raw);
    } else if (property == XA_WM_NAME && (actual == XA_STRING || plain_compound)) {
      for (const char c : raw) base::append_utf8(text, static_cast<unsigned char>(c));
    } else {
      return std::nullopt;
    }
    text.resize(base::utf8_prefix_within(text, kMaxSourceTitleBytes).size());
    if (text.empty() || !base::is_valid_utf8(text)) return std::nullopt;
    return text;
  }

  DisplayHandle reader_owner_;
  DisplayHandle events_owner_;
  Display* reader_;  // requests of the watcher thread, under mutex_
  Display* events_;  // XFixes notices, only on the event thread
  int xfixes_event_base_;
  std::string display_name_;
  X11Options options_;
  bool xres_ = false;
  base::UniqueFd stop_fd_{eventfd(0, EFD_CLOEXEC)};
  base::UniqueFd change_fd_{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<std::uint32_t> seq_{1};

  base::Mutex listener_mutex_;
  std::function<void()> listener_ GUARDED_BY(listener_mutex_);
  LostCallback lost_listener_ GUARDED_BY(listener_mutex_);
  std::optional<PlatformError> lost_ GUARDED_BY(listener_mutex_);  // set once

  base::Mutex mutex_;
  std::array<Atom, kAtomCount> atoms_{};  // set by the constructor, read-only afterwards
  std::vector<Registered> registered_ GUARDED_BY(mutex_);
  std::map<std::string, FormatId, std::less<>> by_name_ GUARDED_BY(mutex_);
  Offer offer_ GUARDED_BY(mutex_);
  bool open_ GUARDED_BY(mutex_) = false;

  std::thread event_thread_;
};

}  // namespace


tl::expected<std::shared_ptr<Clipboard>, PlatformError> open_x11_clipboard(
    const X11Options& options) {
  XInitThreads();
  const char* name = options.display.empty() ? nullptr : options.display.c_str();
  const std::string shown = name != nullptr ? name : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
  DisplayHandle reader = open_display(name);
  if (!reader) return tl::unexpected(PlatformError::watcher("cannot open X display " + shown));
  DisplayHandle events = open_display(name);
  if (!events) return tl::unexpected(PlatformError::watcher("cannot open X display " + shown));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XFixesQueryExtension(events.get(), &event_base, &error_base) ||
      !XFixesQueryVersion(events.get(), &major, &minor)) {
    return tl::unexpected(PlatformError::watcher("XFixes extension unavailable"));
  }
  auto clipboard = std::make_shared<X11Clipboard>(std::move(reader), std::move(events), event_base, shown, options);
  if (!clipboard->valid()) return tl::unexpected(PlatformError::watcher("eventfd failed"));
  return clipboard;
}

}  // namespace zorvane::platform::x11
