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
//   download <ip> <port> <id> <item> <bytes>
//                           downloads an offered file of that many bytes as an item's original
//                           is downloaded (partial file in the data directory, running digest,
//                           final check): "<ms> ok" or the failure; the time includes the dial
//   tls-sink <ip> <port>    listens there with this device's certificate: each connection reads
//                           an 8-byte little-endian length and that many bytes, then answers one byte
//   tls-send <ip> <port> <id> <bytes>
//                           sends that many bytes of the offered pattern to a sink over one pinned
//                           TLS connection: "<ms>" from the dial to the sink's answer
//
// Pairing (the table `pairing_commands` below; one entry per command):
//   pairing-config <retry ms> <redelivery ms>
//                           shortens the pairing back-off and the redelivery window
//   show <run>              shows a code as the desktop does: "<code> <session> <link>", the
//                           link naming this node's listen address and id
//   seen <session> <ip> <port> <id>
//                           an advertiser of the session was found there (as the browse does)
//   enter <run> <input>     enters a code or a link ("ok" or the failure)
//   status <run>            "<phase> <failure or -> <peer name or ->"
//   members                 the roster's member ids, sorted, joined by ","
//   hashkey                 the SHA-256 of the stored LAN hash key ("none" without one)
//   ops                     how many operations the LAN log holds
//   silent <code>           from now on answers pairing links as a new device showing that code
//                           that never confirms a delivery
//   deliveries              "<count> <same>": deliveries the silent device got, and whether
//                           they were byte for byte the same
// Joining (same table):
//   nearby <id> <ip> <port> <name>
//                           a host seen by the join scan (stands in for the mDNS browse)
//   join-host <id>          asks that nearby host to let this device in; answers the run id
//   verify <run>            the verify code the joining device shows ("-" while none)
//   requests                host: the pending requests, "<id>:<verify code>" joined by ","
//                           ("none" when there are none)
//   respond <id> yes|no     host: the user's answer to a request
//   cancel <run>            the user cancels the run
//   join-config <join lifetime ms>
//                           shortens how long a join request waits for its answer
//   quit
//
// Built with the tests; not installed.
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "core/peer/blob_link.hpp"
#include "core/peer/conn/addresses.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/conn/tls_config.hpp"
#include "core/peer/media/blob_fetch.hpp"
#include "core/peer/media/blob_transfer.hpp"
#include "core/peer/pairing/join_tasks.hpp"
#include "core/peer/pairing/pairing_test_support.hpp"
#include "proto/pair_link.hpp"
#include "core/peer/node.hpp"
#include "core/peer/session.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/classify.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/testing/raw_db.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/search.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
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

// The bytes `offer` writes.
std::vector<std::uint8_t> offered_pattern(std::uint64_t bytes) {
  std::vector<std::uint8_t> v(bytes);
  for (std::uint64_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>((i * 7) & 0xff);
  return v;
}

std::string ms_since(std::chrono::steady_clock::time_point begun) {
  const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - begun;
  return std::to_string(ms.count());
}

zu::Task<void> download(std::shared_ptr<zp::PeerNode> node, zu::BlockingPool* pool, tcp::endpoint at, zp::Digest id,
                        std::string item, zs::MediaDesc desc, std::filesystem::path path,
                        std::shared_ptr<std::promise<std::string>> out) {
  const std::uint64_t size = desc.size;
  auto open = [path, size] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return zp::read_peer_blob_file(path, size);
  };
  auto partial = co_await zp::run_store_job(*pool, std::move(open));
  if (!partial) {
    out->set_value("error: " + partial.error().message());
    co_return;
  }
  zp::BlobDownloads downloads(node, *pool);
  const auto begun = std::chrono::steady_clock::now();
  auto r = co_await zp::fetch_blob_from_member(downloads, item, desc, *partial, zu::CancelToken(), id, at);
  const std::string ms = ms_since(begun);
  zp::Digest digest{};
  std::copy(desc.digest->begin(), desc.digest->end(), digest.begin());
  if (!r) {
    out->set_value(r.error().message());
  } else if (*r != zp::FetchAttempt::Complete) {
    out->set_value("pass");
  } else {
    out->set_value(zp::verify_blob_digest(partial->sha, desc, digest) ? ms + " ok" : "digest mismatch");
  }
}

zu::Task<void> tls_sink(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<zp::TlsConfig> cfg) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    zp::PeerTls tls(std::move(socket), cfg->context());
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    std::array<std::uint8_t, 8> head{};
    if (!ec) co_await asio::async_read(tls, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    std::uint64_t left = 0;
    for (std::size_t i = 0; i < head.size(); ++i) left |= std::uint64_t{head[i]} << (8 * i);
    while (!ec && left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      left -= co_await tls.async_read_some(asio::buffer(buf.data(), want), asio::redirect_error(asio::use_awaitable, ec));
    }
    const std::uint8_t ack = 1;
    if (!ec) co_await asio::async_write(tls, asio::buffer(&ack, 1), asio::redirect_error(asio::use_awaitable, ec));
  }
}

zu::Task<void> tls_send(std::shared_ptr<zp::LinkHub> hub, tcp::endpoint at, std::shared_ptr<zp::TlsConfig> cfg,
                        std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                        std::shared_ptr<std::promise<std::string>> out) {
  const auto begun = std::chrono::steady_clock::now();
  auto dialled = co_await zp::dial_pairing_link(*hub, at, cfg);
  if (!dialled) {
    out->set_value("error: " + dialled.error().message);
    co_return;
  }
  auto& tls = *dialled->stream;
  std::array<std::uint8_t, 8> head{};
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(bytes->size() >> (8 * i));
  boost::system::error_code ec;
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(*bytes)};
  co_await asio::async_write(tls, parts, asio::redirect_error(asio::use_awaitable, ec));
  std::uint8_t ack = 0;
  if (!ec) co_await asio::async_read(tls, asio::buffer(&ack, 1), asio::redirect_error(asio::use_awaitable, ec));
  out->set_value(ec ? "error: " + ec.message() : ms_since(begun));
}

zu::Task<void> dial(std::shared_ptr<zp::PeerNode> node, zu::BlockingPool* pool, tcp::endpoint at, zp::Digest id,
                    std::shared_ptr<std::promise<std::string>> out) {
  auto r = co_await zp::dial_member_session(node, *pool, at, id);
  out->set_value(r ? "ok" : r.error().message());
}

// A new device showing a code that never sends pair_done: it records what it is delivered.
class SilentNewDevice final : public zp::NodeHook, public std::enable_shared_from_this<SilentNewDevice> {
 public:
  SilentNewDevice(asio::any_io_executor ex, zorvane::proto::PairingCode code, zp::DeviceId device,
                  std::vector<std::uint8_t> cert)
      : ex_(std::move(ex)), code_(std::move(code)), device_(device), cert_(std::move(cert)) {}
  bool accepts_pairing_links() override { return true; }
  void take_pairing_link(zp::FrameLink link, zp::Frame) override {
    zu::spawn(ex_, serve(shared_from_this(), std::move(link)), asio::detached);
  }
  std::string report() {
    std::lock_guard lock(mu_);
    bool same = true;
    for (const auto& d : deliveries_) same = same && d == deliveries_.front();
    return std::to_string(deliveries_.size()) + (same ? " same" : " differ");
  }

 private:
  static zu::Task<void> serve(std::shared_ptr<SilentNewDevice> self, zp::FrameLink link) {
    namespace frames = zp::frames;
    auto session = zorvane::crypto::PairingSession::start_claim(
        zorvane::proto::PairingCode(self->code_), zorvane::crypto::ShowMode::NewShows, "silent", "linux", self->device_);
    if (!session) co_return;
    const zp::Frame claim = frames::PairClaim{*session->claim_bytes()};
    if (!co_await zp::send_frame_by_deadline(link, claim)) co_return;
    auto got = co_await zp::recv_frame_by_deadline(link);
    if (got && got->get_if<frames::PairAnswer>() != nullptr) {
      if (!session->open_answer_send_reveal(got->get_if<frames::PairAnswer>()->answer) || !session->confirm_digits()) {
        co_return;
      }
      const zp::Frame reveal = frames::PairReveal{*session->reveal_bytes(), self->cert_};
      if (!co_await zp::send_frame_by_deadline(link, reveal)) co_return;
      got = co_await zp::recv_frame_by_deadline(link);
    }
    if (got && got->get_if<frames::PairDeliver>() != nullptr) {
      std::lock_guard lock(self->mu_);
      self->deliveries_.push_back(got->get_if<frames::PairDeliver>()->delivery);
    }
  }

  asio::any_io_executor ex_;
  zorvane::proto::PairingCode code_;
  zp::DeviceId device_;
  std::vector<std::uint8_t> cert_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> deliveries_;
};

struct PairingBed {
  std::shared_ptr<SilentNewDevice> silent;
  tcp::endpoint listen;
};

using PairingCommand = std::function<std::string(const std::shared_ptr<zp::PeerNode>&, PairingBed&, const std::string&)>;

std::string phase_name(zp::RunPhase p) {
  switch (p) {
    case zp::RunPhase::WaitingPeer: return "waiting_peer";
    case zp::RunPhase::WaitingApproval: return "waiting_approval";
    case zp::RunPhase::Done: return "done";
    case zp::RunPhase::Failed: return "failed";
  }
  return "?";
}

// The pairing commands; each takes the rest of its line.
const std::map<std::string, PairingCommand>& pairing_commands() {
  static const std::map<std::string, PairingCommand> table = {
      {"pairing-config",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string& rest) {
         std::istringstream in(rest);
         long retry = 0, redelivery = 0;
         if (!(in >> retry >> redelivery)) return std::string("error: pairing-config <retry ms> <redelivery ms>");
         auto config = node->pairing_config();
         config.retry_base = std::chrono::milliseconds(retry);
         config.redelivery_window = std::chrono::milliseconds(redelivery);
         node->set_pairing_config(config);
         return std::string("ok");
       }},
      {"show",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed& bed, const std::string& rest) {
         auto shown = zp::testing::show_pairing_code(node, rest);
         if (!shown) return std::string("error: cannot show a code here");
         const std::string server = "https://" + bed.listen.address().to_string() + ":" + std::to_string(bed.listen.port());
         zorvane::proto::Fingerprint fp{};
         const auto& self = node->roster()->self_id();
         std::copy(self.begin(), self.end(), fp.begin());
         auto link = zorvane::proto::PairLink::format(zorvane::proto::pairing_code_str(shown->code), server, fp);
         if (!link) return std::string("error: ") + link.error().message();
         const std::string session = zp::session_hex(zorvane::crypto::derive_pair_session_id(shown->code));
         return std::string(zorvane::proto::pairing_code_str(shown->code)) + " " + session + " " + *link;
       }},
      {"enter",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string& rest) {
         std::istringstream in(rest);
         std::string run, input;
         in >> run >> input;
         auto parsed = zp::parse_peer_pairing_input(input);
         if (!parsed) return std::string("error: not a pairing code or link");
         std::optional<zp::testing::Direct> direct;
         if (parsed->direct) direct = zp::testing::Direct{parsed->direct->address, parsed->direct->fingerprint};
         return zp::testing::enter_pairing_code(node, run, parsed->code, direct) ? std::string("ok")
                                                                                 : std::string("error: cannot enter");
       }},
      {"seen",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string& rest) {
         std::istringstream in(rest);
         std::string session, ip, port, id;
         in >> session >> ip >> port >> id;
         auto digest = zp::parse_hex32(id);
         boost::system::error_code ec;
         const auto addr = asio::ip::make_address(ip, ec);
         if (!digest || ec) return std::string("error: seen <session> <ip> <port> <id>");
         const tcp::endpoint at(addr, static_cast<std::uint16_t>(std::atoi(port.c_str())));
         return node->accept_pairing_input(session, at, *digest) ? std::string("dialling") : std::string("none");
       }},
      {"status",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string& rest) {
         auto s = node->pairing_status(rest);
         if (!s) return "error: " + s.error().message();
         return phase_name(s->phase) + " " + (s->failure ? s->failure->debug() : "-") + " " +
                (s->peer ? s->peer->first : "-");
       }},
      {"members",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string&) {
         auto r = node->roster()->roster();
         if (!r) return std::string("none");
         std::vector<std::string> ids;
         for (const auto& m : r->members) ids.push_back(m.id);
         std::sort(ids.begin(), ids.end());
         std::string out;
         for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
         return out;
       }},
      {"hashkey",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string&) {
         auto key = node->store()->peer_hash_key();
         if (!key) return std::string("none");
         return zu::hex_encode(zu::sha256({std::span<const std::uint8_t>(key->data(), key->size())}));
       }},
      {"ops",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string&) {
         auto conn = zorvane::store::StoreAccess::read(*node->store());
         auto n = conn->query_row("SELECT COUNT(*) FROM peer_op", [](const zs::sql::Statement& st) { return st.get_i64(0); });
         if (!n || !*n) return std::string("error: cannot count");
         return std::to_string(**n);
       }},
      {"silent",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed& bed, const std::string& rest) {
         auto parsed = zp::parse_peer_pairing_input(rest);
         if (!parsed) return std::string("error: not a pairing code");
         const auto& id = node->roster()->identity();
         bed.silent = std::make_shared<SilentNewDevice>(node->executor(), parsed->code, id.fingerprint, id.cert);
         node->links()->set_node_hook(bed.silent);
         return std::string("ok");
       }},
      {"nearby",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string& rest) {
         std::istringstream in(rest);
         std::string id, ip, port, name;
         in >> id >> ip >> port >> name;
         auto digest = zp::parse_hex32(id);
         boost::system::error_code ec;
         const auto addr = asio::ip::make_address(ip, ec);
         if (!digest || ec) return std::string("error: nearby <id> <ip> <port> <name>");
         const std::vector<tcp::endpoint> at{tcp::endpoint(addr, static_cast<std::uint16_t>(std::atoi(port.c_str())))};
         node->set_join_scan(true);
         node->upsert_nearby_host(*digest, name, "linux", at);
         return std::string("ok");
       }},
      {"join-host",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string& rest) {
         auto digest = zp::parse_hex32(rest);
         if (!digest) return std::string("error: join-host <id>");
         auto run = zp::start_join(node, node->blocking_pool(), node->executor(), *digest);
         return run ? *run : "error: " + run.error().message();
       }},
      {"verify",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string& rest) {
         auto s = node->pairing_status(rest);
         if (!s) return "error: " + s.error().message();
         return s->verify_code.value_or("-");
       }},
      {"requests",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string&) {
         std::string out;
         for (const auto& r : node->pending_join_requests()) out += (out.empty() ? "" : ",") + r.id + ":" + r.verify_code;
         return out.empty() ? std::string("none") : out;
       }},
      {"respond",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string& rest) {
         std::istringstream in(rest);
         std::string id, allow;
         in >> id >> allow;
         auto r = node->respond_join_request(id, allow == "yes");
         return r ? std::string("ok") : "error: " + r.error().message();
       }},
      {"cancel",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string& rest) {
         node->cancel_pairing(rest);
         return std::string("ok");
       }},
      {"join-config",
       [](const std::shared_ptr<zp::PeerNode>& node, PairingBed&, const std::string& rest) {
         const long ms = std::atol(rest.c_str());
         if (ms <= 0) return std::string("error: join-config <join lifetime ms>");
         auto config = node->pairing_config();
         config.join_lifetime = std::chrono::milliseconds(ms);
         node->set_pairing_config(config);
         return std::string("ok");
       }},
      {"deliveries",
       [](const std::shared_ptr<zp::PeerNode>&, PairingBed& bed, const std::string&) {
         return bed.silent ? bed.silent->report() : std::string("0 same");
       }},
  };
  return table;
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
    zu::spawn(rt.executor(), dial(node, &rt.blocking(), at, d, out), asio::detached);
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
    zu::spawn(rt.executor(), fetch(node, &rt.blocking(), at, d, item, out), asio::detached);
    return done.get();
  }
  if (cmd == "download") {
    std::istringstream args(rest);
    std::string ip, port, id_hex, item;
    std::uint64_t bytes = 0;
    if (!(args >> ip >> port >> id_hex >> item >> bytes)) return "error: download <ip> <port> <id> <item> <bytes>";
    auto device = zu::hex_decode(id_hex);
    if (!device || device->size() != 32) return "error: bad device id";
    zp::Digest d{};
    std::copy(device->begin(), device->end(), d.begin());
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(ip, ec);
    if (ec) return "error: bad address";
    zs::MediaDesc desc;
    desc.kind = zs::MediaKind::Image;
    desc.size = bytes;
    desc.hash.fill(0x42);
    const auto digest = zu::sha256({offered_pattern(bytes)});
    desc.digest = std::vector<std::uint8_t>(digest.begin(), digest.end());
    auto out = std::make_shared<std::promise<std::string>>();
    auto done = out->get_future();
    const tcp::endpoint at(addr, static_cast<std::uint16_t>(std::atoi(port.c_str())));
    const auto path = store.data_dir_path() / "peer-partial" / ("download-" + zu::hex_encode(digest) + ".part");
    zu::spawn(rt.executor(), download(node, &rt.blocking(), at, d, item, desc, path, out),
              asio::detached);
    return done.get();
  }
  if (cmd == "tls-sink") {
    std::istringstream args(rest);
    std::string ip, port;
    if (!(args >> ip >> port)) return "error: tls-sink <ip> <port>";
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(ip, ec);
    if (ec) return "error: bad address";
    auto cfg = zp::host_tls_config(chain.identity().cert, chain.identity().key);
    if (!cfg) return fail(cfg.error());
    auto acceptor = std::make_shared<tcp::acceptor>(rt.executor());
    const tcp::endpoint at(addr, static_cast<std::uint16_t>(std::atoi(port.c_str())));
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "error: " + ec.message();
    zu::spawn(rt.executor(), tls_sink(acceptor, *cfg), asio::detached);
    return "ok";
  }
  if (cmd == "tls-send") {
    std::istringstream args(rest);
    std::string ip, port, id_hex;
    std::uint64_t bytes = 0;
    if (!(args >> ip >> port >> id_hex >> bytes)) return "error: tls-send <ip> <port> <id> <bytes>";
    auto device = zu::hex_decode(id_hex);
    if (!device || device->size() != 32) return "error: bad device id";
    zp::Digest d{};
    std::copy(device->begin(), device->end(), d.begin());
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(ip, ec);
    if (ec) return "error: bad address";
    auto cfg = zp::peer_tls_config(chain.identity().cert, chain.identity().key, d);
    if (!cfg) return fail(cfg.error());
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(offered_pattern(bytes));
    auto out = std::make_shared<std::promise<std::string>>();
    auto done = out->get_future();
    const tcp::endpoint at(addr, static_cast<std::uint16_t>(std::atoi(port.c_str())));
    zu::spawn(rt.executor(), tls_send(node->links(), at, *cfg, payload, out), asio::detached);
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
  auto store = zs::open_store(argv[1], zs::LocalDevice{argv[2], "node", "linux"},
                              [](const std::filesystem::path& p) { return zs::dir_probe(p); });
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    return 1;
  }
  (*store)->set_platform(zs::build_platform_index());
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
  zu::spawn(rt.executor(), zp::accept_loop(*node, rt.blocking(), acceptor), asio::detached);
  PairingBed bed{nullptr, at};
  std::cout << "0 ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string n, cmd;
    in >> n >> cmd;
    if (cmd == "quit") break;
    if (const auto it = pairing_commands().find(cmd); it != pairing_commands().end()) {
      std::string rest;
      std::getline(in >> std::ws, rest);
      std::cout << n << " " << it->second(*node, bed, rest) << std::endl;
      continue;
    }
    std::cout << n << " " << answer(*node, rt, *offered, cmd, in) << std::endl;
  }
  (*node)->stop();
  rt.shutdown();
  return 0;
}
