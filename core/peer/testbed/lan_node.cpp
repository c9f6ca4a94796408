// One LAN node for the session test bed (lan-session.sh runs one in each network namespace).
//
//   lan_node <data dir> <device ulid> <listen ip> <port> [<session period ms> <activity window ms>]
//
// Opens a store and a peer node on the data directory (identity made on first use, kept in memory
// for the life of the process), listens on the address and then answers commands read from stdin,
// one per line, "<n> <command> [args]", with one line "<n> <answer>" on stdout:
//
//   id                      the device id and the certificate, both hex
//   create                  starts a group with this device as host
//   add <cert hex>          host: adds the device of that certificate
//   remove <device id>      host: removes the device
//   versions                every signed roster version, as one JSON line
//   join <json>             joins with versions printed by `versions`
//   head                    the roster head's version (0 without a roster)
//   removed                 "yes" when this device is no longer in its latest roster
//   dial <ip> <port> <id>   dials a member ("ok" or the failure's text)
//   connected <id>          "yes" when a session with the device is registered
//   sessions                how many sessions are registered
//   ingest <text>           stores a copied text; answers its item id
//   has <text>              "yes" when an item holds the text
//   pin <text>              pins the item holding the text
//   pinned <text>           "yes" when the item holding the text is pinned
//   pause | resume          LAN sync paused or not
//   quit
//
// Built with the tests; not installed.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/peer/node.hpp"
#include "core/peer/session.hpp"
#include "core/store/capture.hpp"
#include "core/store/classify.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/util/encoding.hpp"
#include "core/util/json.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::util;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::optional<zs::HistoryItem> find_text(zs::Store& store, const std::string& text) {
  zs::SearchQuery q;
  q.text = text;
  q.limit = 20;
  auto page = store.search(q);
  if (!page) return std::nullopt;
  for (auto& item : page->items) {
    if (item.preview == text) return item;
  }
  return std::nullopt;
}

zu::Task<void> dial(std::shared_ptr<zp::PeerNode> node, zu::BlockingPool* pool, tcp::endpoint at, zp::Digest id,
                    std::shared_ptr<std::promise<std::string>> out) {
  auto r = co_await zp::dial_member_session(node, *pool, at, id);
  out->set_value(r ? "ok" : r.error().message());
}

std::string answer(const std::shared_ptr<zp::PeerNode>& node, zu::Runtime& rt, const std::string& cmd,
                   std::istringstream& args) {
  auto& chain = *node->roster();
  auto& store = *node->store();
  std::string rest;
  std::getline(args >> std::ws, rest);
  auto fail = [](const auto& e) { return "error: " + e.message(); };
  if (cmd == "id") return chain.self_id_hex() + " " + zu::hex_encode(chain.identity().cert);
  if (cmd == "create") {
    auto r = node->create_group();
    return r ? "ok" : fail(r.error());
  }
  if (cmd == "add") {
    auto cert = zu::hex_decode(rest);
    if (!cert) return "error: bad hex";
    auto r = node->add_member(*cert, "member", "linux");
    return r ? "ok" : fail(r.error());
  }
  if (cmd == "remove") {
    auto r = node->remove_member(rest);
    return r ? "ok" : fail(r.error());
  }
  if (cmd == "versions") return zorvane::json::to_json(chain.signed_versions()).value_or("[]");
  if (cmd == "join") {
    auto versions = zorvane::json::from_json<std::vector<zp::SignedRoster>>(rest);
    if (!versions) return "error: " + versions.error().message;
    auto r = chain.join(*versions);
    return r ? "ok" : fail(r.error());
  }
  if (cmd == "head") {
    const auto h = chain.head();
    return std::to_string(h ? h->version : 0);
  }
  if (cmd == "removed") return chain.self_removed() ? "yes" : "no";
  if (cmd == "dial") {
    std::istringstream in(rest);
    std::string ip, port, id;
    in >> ip >> port >> id;
    auto digest = zu::hex_decode(id);
    if (!digest || digest->size() != 32) return "error: bad device id";
    zp::Digest d{};
    std::copy(digest->begin(), digest->end(), d.begin());
    auto out = std::make_shared<std::promise<std::string>>();
    auto got = out->get_future();
    const tcp::endpoint at(asio::ip::make_address(ip), static_cast<std::uint16_t>(std::stoi(port)));
    asio::co_spawn(asio::make_strand(rt.executor()), dial(node, &rt.blocking(), at, d, out), asio::detached);
    return got.get();
  }
  if (cmd == "connected" || cmd == "sessions") {
    if (cmd == "sessions") return std::to_string(node->links()->session_count());
    auto digest = zu::hex_decode(rest);
    if (!digest || digest->size() != 32) return "error: bad device id";
    zp::Digest d{};
    std::copy(digest->begin(), digest->end(), d.begin());
    return node->is_connected(d) ? "yes" : "no";
  }
  if (cmd == "ingest") {
    zs::ClipCapture c;
    c.text.assign(rest.begin(), rest.end());
    auto r = store.ingest_clip(c, 0, true);
    if (!r) return fail(r.error());
    return r->item_id.value_or("none");
  }
  if (cmd == "has") return find_text(store, rest) ? "yes" : "no";
  if (cmd == "pin" || cmd == "pinned") {
    auto item = find_text(store, rest);
    if (!item) return "error: no such item";
    if (cmd == "pinned") return item->pinned ? "yes" : "no";
    auto r = store.pin_item_and_notify(item->id, true);
    return r ? "ok" : fail(r.error());
  }
  if (cmd == "pause" || cmd == "resume") {
    node->set_sync_paused(cmd == "pause");
    return "ok";
  }
  return "error: unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: lan_node <dir> <ulid> <ip> <port> [<period ms> <activity ms>]\n");
    return 2;
  }
  zs::set_store_platform(zs::build_platform_index());
  auto store = zs::open_store(argv[1], zs::LocalDevice{argv[2], "node", "linux"},
                              [](const std::filesystem::path& p) { return zs::dir_probe(p); });
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    return 1;
  }
  zp::LinkConfig cfg;
  if (argc == 7) {
    cfg.session_period = std::chrono::milliseconds(std::atoi(argv[5]));
    cfg.activity_window = std::chrono::milliseconds(std::atoi(argv[6]));
  }
  zu::Runtime rt(2, 2);
  zorvane::platform::MemoryCredentialStore secrets;
  auto node = zp::PeerNode::open(rt.executor(), rt.blocking(), *store, secrets, cfg);
  if (!node) {
    std::fprintf(stderr, "node: %s\n", node.error().error.message().c_str());
    return 1;
  }
  boost::system::error_code ec;
  auto acceptor = std::make_shared<tcp::acceptor>(rt.io());
  const tcp::endpoint at(asio::ip::make_address(argv[3]), static_cast<std::uint16_t>(std::atoi(argv[4])));
  acceptor->open(at.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "listen: %s\n", ec.message().c_str());
    return 1;
  }
  (*node)->links()->set_listen_port(at.port());
  asio::co_spawn(asio::make_strand(rt.executor()), zp::accept_loop(*node, rt.blocking(), acceptor), asio::detached);
  std::cout << "0 ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string n, cmd;
    in >> n >> cmd;
    if (cmd == "quit") break;
    std::cout << n << " " << answer(*node, rt, cmd, in) << std::endl;
  }
  (*node)->stop();
  rt.shutdown();
  return 0;
}
