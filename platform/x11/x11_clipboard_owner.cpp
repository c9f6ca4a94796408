#include "platform/x11/x11_clipboard_owner.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"
#include "platform/formats.hpp"
#include "platform/readers.hpp"
#include "platform/selection_data.hpp"
#include "platform/x11/x11_display.hpp"

namespace zorvane::platform::x11 {
namespace {

using SteadyClock = std::chrono::steady_clock;

enum AtomIndex : std::size_t {
  kClipboard,
  kPrimary,
  kTargets,
  kTimestamp,
  kMultiple,
  kIncr,
  kAtomPair,
  kInteger,
  kUtf8String,
  kTextPlainUtf8,
  kTextHtml,
  kTextRtf,
  kImagePng,
  kUriList,
  kGnomeCopiedFiles,
  kPasswordHint,
  kInternal,
  kStampProperty,
  kAtomCount,
};
constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "CLIPBOARD",  "PRIMARY",       "TARGETS",       "TIMESTAMP",    "MULTIPLE",
    "INCR",       "ATOM_PAIR",     "INTEGER",       "UTF8_STRING",  "text/plain;charset=utf-8",
    "text/html",  "text/rtf",      "image/png",     "text/uri-list", "x-special/gnome-copied-files",
    "x-kde-passwordManagerHint",   "Zorvane.Internal", "ZORVANE_OWNER_STAMP",
};

constexpr FormatId kFirstRegistered = 0xC000;
constexpr std::chrono::milliseconds kStampWait{1'000};
constexpr std::chrono::milliseconds kExpiryPoll{100};

struct Target {
  xcb_atom_t target = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::shared_ptr<const Bytes> data;
};
using Offer = std::vector<Target>;

struct Owned {
  Offer offer;
  xcb_timestamp_t stamp = 0;
};

struct Transfer {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
  SteadyClock::time_point last;
};

struct Command {
  Offer offer;
  WriteSelections selections = WriteSelections::Clipboard;
  std::shared_ptr<std::promise<tl::expected<bool, PlatformError>>> answer;
};

struct CloseConnection {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

std::shared_ptr<const Bytes> share(std::string_view s) {
  return std::make_shared<const Bytes>(s.begin(), s.end());
}

class X11ClipboardOwner final : public ClipboardSink {
 public:
  X11ClipboardOwner(std::unique_ptr<xcb_connection_t, CloseConnection> c, xcb_window_t root, X11OwnerOptions options)
      : conn_(std::move(c)), c_(conn_.get()), options_(std::move(options)) {
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    for (std::size_t i = 0; i < kAtomCount; ++i) {
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
    }
    for (std::size_t i = 0; i < kAtomCount; ++i) {
      xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c_, cookies[i], nullptr);
      atoms_[i] = r != nullptr ? r->atom : XCB_NONE;
      free(r);
    }
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
    // The core request limit, not BIG-REQUESTS': what every requestor can take in one property.
    const std::size_t units = xcb_get_setup(c_)->maximum_request_length;
    chunk_ = std::max<std::size_t>(4'096, units * 4 - 64);
    wake_ = base::UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  }

  ~X11ClipboardOwner() override {
    if (thread_.joinable()) {
      {
        base::MutexLock lock(mu_);
        stop_ = true;
      }
      wake();
      thread_.join();
    }
  }

  [[nodiscard]] bool start() {
    if (!wake_.valid() || xcb_connection_has_error(c_) != 0) return false;
    for (const xcb_atom_t a : atoms_) {
      if (a == XCB_NONE) return false;
    }
    auto t = base::start_named_thread("zorvane-x11-clipboard-owner", [this] { loop(); });
    if (!t) return false;
    thread_ = std::move(*t);
    return true;
  }

  FormatId register_format(std::string_view name) override {
    base::MutexLock lock(mu_);
    if (const auto it = by_name_.find(name); it != by_name_.end()) return it->second;
    const auto id = static_cast<FormatId>(kFirstRegistered + names_.size());
    names_.emplace_back(name);
    by_name_.emplace(std::string(name), id);
    return id;
  }

  tl::expected<bool, PlatformError> try_write(std::span<const ClipboardEntry> entries,
                                              WriteSelections selections) override {
    Command cmd{to_offer(entries), selections, std::make_shared<std::promise<tl::expected<bool, PlatformError>>>()};
    auto answer = cmd.answer->get_future();
    {
      base::MutexLock lock(mu_);
      if (broken_) return tl::unexpected(PlatformError::clipboard("X display connection lost"));
      commands_.push_back(std::move(cmd));
    }
    wake();
    if (answer.wait_for(options_.write_timeout) != std::future_status::ready) {
      return tl::unexpected(PlatformError::clipboard("the clipboard owner did not answer in time"));
    }
    return answer.get();
  }

 private:
  std::string format_name(FormatId id) {
    base::MutexLock lock(mu_);
    if (id < kFirstRegistered || id - kFirstRegistered >= names_.size()) return {};
    return names_[id - kFirstRegistered];
  }

  // The targets standing for the entries, in the entries' order.
  Offer to_offer(std::span<const ClipboardEntry> entries) {
    Offer offer;
    const auto add = [&](AtomIndex target, std::shared_ptr<const Bytes> data, AtomIndex type) {
      offer.push_back({atoms_[target], atoms_[type], std::move(data)});
    };
    for (const auto& e : entries) {
      if (e.format == kFormatUnicodeText) {
        const auto text = share(decode_clipboard_text(e.data));
        add(kUtf8String, text, kUtf8String);
        add(kTextPlainUtf8, text, kTextPlainUtf8);
        continue;
      }
      if (e.format == kFormatHdrop) {
        if (auto paths = parse_hdrop(e.data)) {
          add(kUriList, share(file_uri_list(*paths)), kUriList);
          add(kGnomeCopiedFiles, share(gnome_copied_files(*paths)), kGnomeCopiedFiles);
        }
        continue;
      }
      const std::string name = format_name(e.format);
      if (name == "Zorvane.Internal") {
        add(kInternal, std::make_shared<const Bytes>(e.data), kInternal);
      } else if (name == "ExcludeClipboardContentFromMonitorProcessing") {
        add(kPasswordHint, share("secret"), kPasswordHint);
      } else if (name == "HTML Format") {
        if (auto html = parse_cf_html(e.data)) add(kTextHtml, share(*html), kTextHtml);
      } else if (name == "Rich Text Format") {
        Bytes rtf = e.data;
        while (!rtf.empty() && rtf.back() == 0) rtf.pop_back();
        add(kTextRtf, std::make_shared<const Bytes>(std::move(rtf)), kTextRtf);
      } else if (name == "PNG") {
        add(kImagePng, std::make_shared<const Bytes>(e.data), kImagePng);
      }
      // The rest (bitmaps, drop effect, the history and cloud flags) has no X11 counterpart.
    }
    return offer;
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
  }

  void loop() {
    const int fd = xcb_get_file_descriptor(c_);
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        handle(ev);
        free(ev);
      }
      expire_transfers();
      xcb_flush(c_);
      if (xcb_connection_has_error(c_) != 0) {
        fail_all();
        return;
      }
      std::deque<Command> commands;
      {
        base::MutexLock lock(mu_);
        if (stop_) return;
        commands.swap(commands_);
      }
      for (auto& cmd : commands) cmd.answer->set_value(take(cmd.offer, cmd.selections));
      if (!commands.empty()) continue;
      std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
      const int timeout = transfers_.empty() ? -1 : static_cast<int>(kExpiryPoll.count());
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        fail_all();
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t n = 0;
        (void)!read(wake_.get(), &n, sizeof n);
      }
    }
  }

  void fail_all() {
    base::MutexLock lock(mu_);
    broken_ = true;
    for (auto& cmd : commands_) cmd.answer->set_value(tl::unexpected(PlatformError::clipboard("X display connection lost")));
    commands_.clear();
  }

  // A server time stamp: the time of the notice for a zero-length append to our own window.
  std::optional<xcb_timestamp_t> server_time() {
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atoms_[kStampProperty], XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    const auto deadline = SteadyClock::now() + kStampWait;
    const int fd = xcb_get_file_descriptor(c_);
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
        if ((ev->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && pn->window == window_ &&
            pn->atom == atoms_[kStampProperty]) {
          const xcb_timestamp_t t = pn->time;
          free(ev);
          return t;
        }
        handle(ev);
        free(ev);
      }
      xcb_flush(c_);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0 || xcb_connection_has_error(c_) != 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      (void)poll(&p, 1, static_cast<int>(left));
    }
  }

  bool own(xcb_atom_t selection, xcb_timestamp_t stamp) {
    xcb_set_selection_owner(c_, window_, selection, stamp);
    xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr);
    const bool ours = r != nullptr && r->owner == window_;
    free(r);
    return ours;
  }

  tl::expected<bool, PlatformError> take(const Offer& offer, WriteSelections selections) {
    const auto stamp = server_time();
    if (!stamp) return tl::unexpected(PlatformError::clipboard("no server time stamp"));
    if (!own(atoms_[kClipboard], *stamp)) return false;  // another client won the race
    owned_[atoms_[kClipboard]] = Owned{offer, *stamp};
    if (selections == WriteSelections::ClipboardAndPrimary && own(atoms_[kPrimary], *stamp)) {
      owned_[atoms_[kPrimary]] = Owned{offer, *stamp};
    }
    return true;
  }

  void handle(xcb_generic_event_t* ev) {
    switch (ev->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        serve_request(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto* sc = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
        owned_.erase(sc->selection);
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (pn->state == XCB_PROPERTY_DELETE) next_part(pn->window, pn->atom);
        break;
      }
      default:
        break;  // errors of requests to requestors that have gone: nothing to do
    }
  }

  void serve_request(const xcb_selection_request_event_t& req) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = XCB_NONE;
    const xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
    const auto it = owned_.find(req.selection);
    if (it != owned_.end() && (req.time == XCB_CURRENT_TIME || req.time >= it->second.stamp)) {
      if (serve(it->second, req.requestor, req.target, property, true)) n.property = property;
    }
    std::array<char, 32> event{};
    std::memcpy(event.data(), &n, sizeof n);
    xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, event.data());
    xcb_flush(c_);
  }

  bool serve(const Owned& owned, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, bool multiple_allowed) {
    if (target == atoms_[kTargets]) {
      std::vector<xcb_atom_t> list{atoms_[kTargets], atoms_[kTimestamp], atoms_[kMultiple]};
      for (const auto& t : owned.offer) list.push_back(t.target);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      return true;
    }
    if (target == atoms_[kTimestamp]) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kInteger], 32, 1, &owned.stamp);
      return true;
    }
    if (target == atoms_[kMultiple]) return multiple_allowed && serve_multiple(owned, requestor, property);
    const auto t = std::find_if(owned.offer.begin(), owned.offer.end(), [&](const Target& x) { return x.target == target; });
    if (t == owned.offer.end()) return false;
    if (t->data->size() <= chunk_) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, t->type, 8,
                          static_cast<std::uint32_t>(t->data->size()), t->data->data());
      return true;
    }
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(t->data->size(), UINT32_MAX));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kIncr], 32, 1, &size);
    transfers_.push_back({requestor, property, t->type, t->data, 0, SteadyClock::now()});
    return true;
  }

  bool serve_multiple(const Owned& owned, xcb_window_t requestor, xcb_atom_t property) {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, requestor, property, atoms_[kAtomPair], 0, 1'024), nullptr);
    if (r == nullptr) return false;
    std::vector<xcb_atom_t> pairs;
    if (r->format == 32) {
      const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
      pairs.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    pairs.resize(pairs.size() & ~std::size_t{1});
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
      if (pairs[i + 1] == XCB_NONE || !serve(owned, requestor, pairs[i], pairs[i + 1], false)) pairs[i + 1] = XCB_NONE;
    }
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kAtomPair], 32,
                        static_cast<std::uint32_t>(pairs.size()), pairs.data());
    return true;
  }

  // The requestor deleted the property: it has taken the last part and wants the next (an empty
  // part ends the transfer).
  void next_part(xcb_window_t window, xcb_atom_t property) {
    const auto it = std::find_if(transfers_.begin(), transfers_.end(),
                                 [&](const Transfer& t) { return t.requestor == window && t.property == property; });
    if (it == transfers_.end()) return;
    const std::size_t n = std::min(chunk_, it->data->size() - it->offset);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, it->type, 8, static_cast<std::uint32_t>(n),
                        it->data->data() + it->offset);
    it->offset += n;
    it->last = SteadyClock::now();
    if (n == 0) {
      const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &none);
      transfers_.erase(it);
    }
  }

  void expire_transfers() {
    const auto now = SteadyClock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > options_.incr_timeout; });
  }

  std::unique_ptr<xcb_connection_t, CloseConnection> conn_;
  xcb_connection_t* c_;
  X11OwnerOptions options_;
  std::array<xcb_atom_t, kAtomCount> atoms_{};
  xcb_window_t window_ = XCB_NONE;
  std::size_t chunk_ = 0;
  base::UniqueFd wake_;
  std::thread thread_;

  base::Mutex mu_;
  std::vector<std::string> names_ GUARDED_BY(mu_);
  std::map<std::string, FormatId, std::less<>> by_name_ GUARDED_BY(mu_);
  std::deque<Command> commands_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  bool broken_ GUARDED_BY(mu_) = false;

  // The owner thread's own.
  std::map<xcb_atom_t, Owned> owned_;
  std::vector<Transfer> transfers_;
};

}  // namespace

tl::expected<std::shared_ptr<ClipboardSink>, PlatformError> open_x11_clipboard_owner(const X11OwnerOptions& options) {
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, CloseConnection> c(
      xcb_connect(options.display.empty() ? nullptr : options.display.c_str(), &screen_number));
  const auto fail = [&] {
    return tl::unexpected(PlatformError::clipboard("cannot open X display " + display_label(options.display)));
  };
  if (!c || xcb_connection_has_error(c.get()) != 0) return fail();
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail();
  auto owner = std::make_shared<X11ClipboardOwner>(std::move(c), it.data->root, options);
  if (!owner->start()) return fail();
  return owner;
}

}  // namespace zorvane::platform::x11
