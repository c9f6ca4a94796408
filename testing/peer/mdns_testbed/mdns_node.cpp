// One device of the mDNS test bed: the advertiser on the avahi backend, driven by commands on
// stdin, printing what it finds on stdout. It stands in for the peer runtime: on a network change
// it hands the same advert over again (the runtime's forced refresh), which restarts the responder
// after an address loss.
//
// Usage: zorvane_mdns_node <label> <device id seed byte>. Commands, one a line:
//   advertise <port> [session] [host <name> <platform>]   stop   browse   rescan
// Output lines: "ready", "responder <n>" (each responder made), "registered <full name>" (each
// registration the daemon took), "txt <full name> <k=v;...>" (each resolved record as received),
// "found <fp> <addr:port,...> session=<s|-> host=<n/p|->", "gone <fp>", "network_changed",
// "advertised", "failed: <text>".
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/peer/discovery/mdns_service.hpp"
#include "base/encoding.hpp"
#include "platform/avahi/avahi_mdns.hpp"

namespace zp = zorvane::peer;
namespace zpl = zorvane::platform;

namespace {

std::mutex out_mu;
void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

std::string txt_text(const zpl::TxtProperties& txt) {
  std::string out;
  for (const auto& e : txt.entries()) {
    if (!out.empty()) out += ";";
    out += e.key;
    if (e.value) out += "=" + *e.value;
  }
  return out;
}

// Passes every call on, and prints each resolved record as the responder delivered it.
class TeeResponder final : public zpl::MdnsResponder {
 public:
  explicit TeeResponder(std::unique_ptr<zpl::MdnsResponder> inner) : inner_(std::move(inner)) {}
  tl::expected<void, std::string> disable_interfaces(zpl::InterfaceFilter f) override {
    return inner_->disable_interfaces(std::move(f));
  }
  tl::expected<std::shared_ptr<zpl::MdnsChannel<zpl::MdnsEvent>>, std::string> monitor() override {
    return inner_->monitor();
  }
  tl::expected<void, std::string> register_service(const zpl::ServiceRecord& r) override {
    auto done = inner_->register_service(r);
    if (done) say("registered " + r.full_name());
    return done;
  }
  void unregister(std::string_view name) override { inner_->unregister(name); }
  tl::expected<std::shared_ptr<zpl::MdnsChannel<zpl::BrowseEvent>>, std::string> browse(std::string_view type) override {
    auto inner = inner_->browse(type);
    if (!inner) return inner;
    auto outer = std::make_shared<zpl::MdnsChannel<zpl::BrowseEvent>>();
    std::thread([in = *inner, outer] {
      while (auto e = in->receive()) {
        if (e->kind == zpl::BrowseEvent::Kind::Resolved) say("txt " + e->full_name + " " + txt_text(e->txt));
        (void)outer->send(std::move(*e));
      }
      outer->close();
    }).detach();
    return outer;
  }
  void stop_browse(std::string_view type) override { inner_->stop_browse(type); }
  void shutdown() override { inner_->shutdown(); }

 private:
  std::unique_ptr<zpl::MdnsResponder> inner_;
};

class TeeMdns final : public zpl::Mdns {
 public:
  tl::expected<std::unique_ptr<zpl::MdnsResponder>, std::string> create_responder(std::uint16_t port) override {
    auto r = inner_.create_responder(port);
    if (!r) return r;
    say("responder " + std::to_string(++made_));
    return std::unique_ptr<zpl::MdnsResponder>(new TeeResponder(std::move(*r)));
  }
  tl::expected<std::vector<zpl::InterfaceAddress>, std::string> list_interfaces() override {
    return inner_.list_interfaces();
  }

 private:
  zpl::AvahiMdns inner_;
  std::atomic<unsigned> made_{0};
};

std::string describe(const zp::PeerTxt& t) {
  std::string out = "found " + zorvane::base::base64url_encode(t.device_id) + " ";
  for (std::size_t i = 0; i < t.addresses.size(); ++i) {
    if (i > 0) out += ",";
    out += t.addresses[i].address().to_string() + ":" + std::to_string(t.addresses[i].port());
  }
  out += " session=" + (t.session ? *t.session : std::string("-"));
  out += " host=" + (t.host ? t.host->name + "/" + t.host->platform : std::string("-"));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zorvane_mdns_node <label> <seed byte>\n";
    return 2;
  }
  const std::string label = argv[1];
  zp::MdnsDeviceId id{};
  const int seed = std::stoi(argv[2]);
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 31 + i);

  // The runtime's end of the channel: a queue drained by one thread.
  auto inbox = std::make_shared<zpl::MdnsChannel<zp::DiscoveryMsg>>();
  auto sender = [inbox](zp::DiscoveryMsg m) { return inbox->send(std::move(m)); };
  zp::MdnsService service(std::make_shared<TeeMdns>(), sender);
  std::mutex advert_mu;
  std::optional<zp::AdvertSpec> advert;

  std::thread runtime([&] {
    while (auto m = inbox->receive()) {
      if (auto* f = std::get_if<zp::DiscoveryMsg::Found>(&m->value)) say(describe(f->txt));
      if (auto* g = std::get_if<zp::DiscoveryMsg::Gone>(&m->value)) {
        say("gone " + zorvane::base::base64url_encode(g->device_id));
      }
      if (std::holds_alternative<zp::DiscoveryMsg::Advertised>(m->value)) say("advertised");
      if (auto* e = std::get_if<zp::DiscoveryMsg::AdvertiseFailed>(&m->value)) say("failed: " + e->text);
      if (std::holds_alternative<zp::DiscoveryMsg::NetworkChanged>(m->value)) {
        say("network_changed");
        std::optional<zp::AdvertSpec> again;
        {
          std::lock_guard lock(advert_mu);
          again = advert;
        }
        service.set_advert(again);
      }
    }
  });

  say("ready " + zorvane::base::base64url_encode(id));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "advertise") {
      zp::AdvertSpec s{label, std::nullopt, std::nullopt, id, 0};
      in >> s.port;
      std::string word;
      while (in >> word) {
        if (word == "host") {
          zp::MdnsHostPart h;
          in >> h.name >> h.platform;
          s.host = h;
        } else {
          s.session = word;
        }
      }
      {
        std::lock_guard lock(advert_mu);
        advert = s;
      }
      service.set_advert(s);
    } else if (cmd == "stop") {
      {
        std::lock_guard lock(advert_mu);
        advert.reset();
      }
      service.set_advert(std::nullopt);
    } else if (cmd == "browse") {
      service.browse();
    } else if (cmd == "rescan") {
      service.rescan();
    }
    say("done " + cmd);
  }
  inbox->close();
  runtime.join();
  // The detached threads end with the process.
  std::_Exit(0);
}
