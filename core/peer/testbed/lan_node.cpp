// Asio's coroutine frames are allocated and freed by its own matching operators; GCC 12 cannot see
// that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
//   delete <text>           deletes the item holding the text
//   offer <item> <bytes>    serves a file of that many bytes on blob links as the item's media
//   fetch <ip> <port> <id> <item>
//                           fetches the item's media over a blob link: "<size> <chunks> <sha-256>"
//                           or the failure
//   pause | resume          LAN sync paused or not
//   quit
//
// Built with the tests; not installed.
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/peer/blob_link.hpp"
#include "core/peer/node.hpp"
#include "core/peer/session.hpp"
#include "core/store/capture.hpp"
#include "core/store/classify.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/util/encoding.hpp"
#include "core/util/hash.hpp"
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

// Files offered with `offer`, in the data directory; any digest is accepted.
class OfferedFiles : public zp::BlobService {
 public:
  explicit OfferedFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void offer(const std::string& item, std::uint64_t bytes) {
    const auto path = dir_ / ("offered-" + zu::hex_encode(zu::sha256({zu::text_bytes(item)})));
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t i = 0; i < bytes; ++i) out.put(static_cast<char>((i * 7) & 0xff));
    std::lock_guard lock(mu_);
    files_[item] = zp::ServedMedia{{{path, bytes}}, bytes};
  }
  zs::StoreResult<std::optional<zp::ServedMedia>> media_for_item(const std::string& item, const zp::Digest&) override {
    std::lock_guard lock(mu_);
    const auto it = files_.find(item);
    if (it == files_.end()) return std::optional<zp::ServedMedia>();
    return std::optional<zp::ServedMedia>(it->second);
  }

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  std::map<std::string, zp::ServedMedia> files_;
};

zu::Task<void> fetch(std::shared_ptr<zp::PeerNode> node, zu::BlockingPool* pool, tcp::endpoint at, zp::Digest id,
                     std::string item, std::shared_ptr<std::promise<std::string>> out) {
  auto opened = co_await zp::open_blob_fetch_link(node, *pool, at, id);
  if (!opened) {
    const auto* end = std::get_if<zp::SessionEnd>(&opened.error());
    out->set_value(end ? end->debug() : std::get<zp::ConnError>(opened.error()).message());
    co_return;
  }
  zp::SessionLink link = std::move(*opened);
  const zp::Frame get{zp::Frame::BlobGet{std::move(item), zp::Digest{}, 0}};
  std::string answer;
  if (auto sent = co_await zp::send_session_frame(link.writer, get); !sent) {
    answer = sent.error().debug();
  } else {
    zu::Sha256 hash;
    std::uint64_t size = 0, got = 0, chunks = 0;
    bool have = false;
    while (answer.empty()) {
      auto f = co_await zp::recv_session_frame(*link.wiring.frames, link.wiring.shutdown, std::chrono::seconds(10));
      if (!f) {
        answer = f.error().debug();
      } else if (f->get_if<zp::Frame::BlobNone>()) {
        answer = "none";
      } else if (const auto* h = f->get_if<zp::Frame::BlobHave>()) {
        have = true;
        size = h->size;
      } else if (const auto* c = f->get_if<zp::Frame::BlobChunk>()) {
        hash.update(c->data);
        got += c->data.size();
        ++chunks;
      } else {
        answer = "unexpected " + std::string(f->tag());
      }
      if (have && got == size && answer.empty()) {
        answer = std::to_string(size) + " " + std::to_string(chunks) + " " + zu::hex_encode(hash.finish());
      }
    }
  }
  const auto done = zp::SessionEnd::of(zp::SessionEnd::Kind::Shutdown);
  co_await zp::close_link(link, done);
  out->set_value(answer);
}

zu::Task<void> dial(std::shared_ptr<zp::PeerNode> node, zu::BlockingPool* pool, tcp::endpoint at, zp::Digest id,
                    std::shared_ptr<std::promise<std::string>> out) {
  auto r = co_await zp::dial_member_session(node, *pool, at, id);
  out->set_value(r ? "ok" : r.error().message());
}

std::string answer(const std::shared_ptr<zp::PeerNode>& node, zu::Runtime& rt, OfferedFiles& offered, const std::string& cmd,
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
  if (cmd == "delete") {
    auto item = find_text(store, rest);
    if (!item) return "error: no such item";
    auto r = store.remove_item_and_notify(item->id);
    return r ? "ok" : fail(r.error());
  }
  if (cmd == "offer") {
    std::istringstream args(rest);
    std::string item;
    std::uint64_t bytes = 0;
    if (!(args >> item >> bytes)) return "error: offer <item> <bytes>";
    offered.offer(item, bytes);
    return "ok";
  }
  if (cmd == "fetch") {
    std::istringstream args(rest);
    std::string ip, port, id_hex, item;
    if (!(args >> ip >> port >> id_hex >> item)) return "error: fetch <ip> <port> <id> <item>";
    auto digest = zu::hex_decode(id_hex);
    if (!digest || digest->size() != 32) return "error: bad device id";
    zp::Digest d{};
    std::copy(digest->begin(), digest->end(), d.begin());
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(ip, ec);
    if (ec) return "error: bad address";
    auto out = std::make_shared<std::promise<std::string>>();
    auto done = out->get_future();
    const tcp::endpoint at(addr, static_cast<std::uint16_t>(std::atoi(port.c_str())));
    asio::co_spawn(asio::make_strand(rt.executor()), fetch(node, &rt.blocking(), at, d, item, out), asio::detached);
    return done.get();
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
  auto offered = std::make_shared<OfferedFiles>(argv[1]);
  (*node)->links()->set_blob_service(offered);
  asio::co_spawn(asio::make_strand(rt.executor()), zp::accept_loop(*node, rt.blocking(), acceptor), asio::detached);
  std::cout << "0 ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string n, cmd;
    in >> n >> cmd;
    if (cmd == "quit") break;
    std::cout << n << " " << answer(*node, rt, *offered, cmd, in) << std::endl;
  }
  (*node)->stop();
  rt.shutdown();
  return 0;
}
