// Downloads a remote item's original from a sync server faked in-process over plain HTTP on
// loopback, whose every answer the input scripts. The input is lines. The first one names the item
// and how the device that posted it described it: "image" or "files", then space-separated edits
// of its manifest: "len=N" (declared length), "chunk=N" (block size), "ct<i>=N" (a block's sealed
// length), "id<i>=X" (a block's id), "drop<i>", "dup<i>" (a block listed twice), "sha" (another
// SHA-256), "w=N", "h=N" (an image's size), and of a file set's entries "path<i>=X", "size<i>=N",
// "dir<i>", "exec<i>" (the first "=" ends the name); "auto" downloads as the automatic downloader
// does. Every other line answers the first request for the block of its place (later requests get
// the block): "ok", "block N" (the sealed bytes of block N), "cut N", "pad N", "flip N" (the block
// N bytes shorter, longer, or with byte N changed), "short N" (the block's length announced, N
// bytes sent), "nolen" (no length, the end of the connection ends it), "chunked N" (in pieces of N
// bytes), "status S BODY" (that status with that body), "raw TEXT" (the bytes as they are, "\r\n"
// written as CRLF).
//
// Invariants: a download that succeeds has stored exactly the bytes the item was sealed over (an
// image's blob, a file set laid out as its entries say under the names made safe for this
// system); one that fails stores nothing and leaves nothing behind in the data folder, and a
// request's failure text is its transfer entry. Nothing is written outside the data folder. A
// failure is an error, never a crash.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "core/cloud/engine.hpp"
#include "core/cloud/media_download.hpp"
#include "core/cloud/remote_media.hpp"
#include "core/store/cloud/cloud_apply.hpp"
#include "core/media/image_test_support.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/safe_names.hpp"
#include "core/store/store.hpp"
#include "core/store/cloud/synced_items.hpp"
#include "core/store/testing/raw_db.hpp"
#include "base/hash.hpp"
#include "crypto/keys.hpp"
#include "crypto/item_seal.hpp"
#include "crypto/media.hpp"
#include "crypto/primitives.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "proto/ids.hpp"
#include "proto/item_payload.hpp"
#include "fuzz_support.hpp"
#include "core/store/cloud/internal/synced_items.hpp"
#include "core/store/cloud/internal/cloud_apply.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zcr = zorvane::crypto;
namespace zpr = zorvane::proto;
namespace zu = zorvane::base;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using zorvane::fuzzing::die;
using namespace std::chrono_literals;

namespace {

constexpr const char* kName = "fuzz_media_download";
const std::string kAccount = "ACCOUNT";
const std::string kSelf = "01HZX8K2M4N6P8Q0R2S4T600WR";
const std::string kOther = "01HZX8K2M4N6P8Q0R2S4T600WS";

const fs::path& root() { return zorvane::fuzzing::own_temp_dir("zorvane-fuzz-download"); }
fs::path data_dir() { return root() / "data"; }

void remove_root() {
  std::error_code ec;
  fs::remove_all(root(), ec);
}

const zcr::ItemKeys& keys() {
  static const zcr::ItemKeys k = [] {
    zorvane::Key32 dk;
    for (std::size_t i = 0; i < dk.size(); ++i) dk[i] = 5;
    return zcr::derive_item_keys(dk);
  }();
  return k;
}

// A valid id for the n-th item (the ids of the sealed blocks are kept apart from them).
std::string numbered_id(std::uint64_t n, char lead) {
  std::string id = "01HZX8K2M4N6P8Q0R2S4T60000";
  id[17] = lead;
  for (int i = 25; i >= 18; --i) {
    id[static_cast<std::size_t>(i)] = zpr::kIdAlphabet[n % 32];
    n /= 32;
  }
  return id;
}

// ---- the server -------------------------------------------------------------------------------

std::string http(int status, std::string_view body, std::string_view headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n";
  out.append(headers).append("\r\n").append(body);
  return out;
}

// The blocks the server holds for the item being downloaded, and how it answers each.
struct Script {
  std::vector<std::pair<std::string, std::string>> blocks;  // id, sealed bytes
  std::vector<std::string> answers;                         // by block place
  std::set<std::size_t> answered;
};

std::string scripted_answer(Script& s, std::string_view request) {
  const std::size_t line_end = request.find("\r\n");
  const std::string_view line = request.substr(0, line_end);
  std::size_t at = s.blocks.size();
  for (std::size_t i = 0; i < s.blocks.size(); ++i) {
    if (line.find("/v0/blobs/" + s.blocks[i].first + " ") != std::string_view::npos) {
      at = i;
      break;
    }
  }
  if (at == s.blocks.size()) return http(404, R"({"error":{"code":"not_found","message":"no such blob"}})");
  const std::string& block = s.blocks[at].second;
  const bool first = s.answered.insert(at).second;
  const std::string spec = first && at < s.answers.size() ? s.answers[at] : "ok";
  const std::size_t space = spec.find(' ');
  const std::string word = spec.substr(0, space);
  const std::string arg = space == std::string::npos ? std::string() : spec.substr(space + 1);
  const std::uint64_t n = std::strtoull(arg.c_str(), nullptr, 10);
  if (word == "block") return http(200, s.blocks[n % s.blocks.size()].second);
  if (word == "cut") {
    return http(200, std::string_view(block).substr(0, block.size() - std::min<std::uint64_t>(n, block.size())));
  }
  if (word == "pad") return http(200, block + std::string(std::min<std::uint64_t>(n, 1 << 16), 'x'));
  if (word == "flip") {
    std::string b = block;
    if (!b.empty()) b[n % b.size()] = static_cast<char>(b[n % b.size()] ^ 1);
    return http(200, b);
  }
  if (word == "short") {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n";
    return out + block.substr(0, std::min<std::uint64_t>(n, block.size()));
  }
  if (word == "nolen") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + block;
  if (word == "chunked") {
    const std::size_t piece = std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, 1 << 16));
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (std::size_t i = 0; i < block.size(); i += piece) {
      const std::string part = block.substr(i, piece);
      std::ostringstream size;
      size << std::hex << part.size();
      out += size.str() + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  }
  if (word == "status") {
    const std::size_t body = arg.find(' ');
    const int status = static_cast<int>(std::min<std::uint64_t>(n, 999));
    const std::string_view text =
        body == std::string::npos ? std::string_view() : std::string_view(arg).substr(body + 1);
    return http(status < 100 ? 500 : status, text);
  }
  if (word == "raw") {
    std::string out;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      if (arg.compare(i, 4, "\\r\\n") == 0) {
        out += "\r\n";
        i += 3;
      } else {
        out += arg[i];
      }
    }
    return out;
  }
  return http(200, block);
}

// Answers every connection with one scripted answer, then closes it.
class FakeServer {
 public:
  FakeServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void set_script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) continue;
      asio::streambuf buf;
      asio::read_until(sock, buf, "\r\n\r\n", ec);
      if (ec) continue;
      const std::string request(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = scripted_answer(script_, request);
      }
      asio::write(sock, asio::buffer(answer), ec);
      sock.shutdown(tcp::socket::shutdown_send, ec);
      // The client's end of the connection, so that the answer is not cut off by a reset.
      char sink[512];
      for (int i = 0; i < 64 && !ec; ++i) (void)sock.read_some(asio::buffer(sink), ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  Script script_;
};

// ---- the engine -------------------------------------------------------------------------------

// Renews the session token as soon as it is asked to.
zu::Task<void> renewing_keeper(std::shared_ptr<zc::EngineRun> run) {
  for (std::uint64_t n = 2;; ++n) {
    auto woken = co_await zc::select_stop_wake_timer(run->stop, run->renewal, std::chrono::hours(1));
    if (woken == zc::WakeRace::Stop) co_return;
    if (woken == zc::WakeRace::Wake) run->set_session("token-" + std::to_string(n));
  }
}

struct World {
  zu::Runtime runtime{2, 2};
  FakeServer server;
  std::shared_ptr<zs::Store> store;
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain =
      std::make_shared<zorvane::platform::MemoryCredentialStore>();
  std::shared_ptr<zc::SyncEngine> engine;
  std::shared_ptr<zc::EngineRun> run;
  std::set<std::string> left_at_start;  // what the data folder held before any download
  std::set<std::string> kept;           // the originals stored so far (relative paths)
  std::uint64_t items = 0;

  template <class T>
  T await(zu::Task<T> task) {
    return zu::spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }
};

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).generic_string());
  }
  return out;
}

World& world() {
  static World* w = [] {
    remove_root();
    auto* out = new World;
    auto opened = zs::open_store(data_dir(), zs::LocalDevice{kSelf, "Fuzz", "linux"},
                                 [](const fs::path& p) { return zs::dir_probe(p); });
    if (!opened) die(kName, "store does not open", opened.error().message());
    out->store = std::move(*opened);
    {
      auto writer = zorvane::store::StoreAccess::writer(*out->store);
      const std::string url = "http://127.0.0.1:" + std::to_string(out->server.port()) + "/";
      auto r = writer->execute(
          "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at) "
          "VALUES (1, ?1, 'me', ?2, ?3, 0, 1, 0)",
          url, kAccount, kSelf);
      if (!r) die(kName, "sign-in row", r.error().message());
    }
    auto put = [&](const std::string& entry, const std::string& bytes) {
      if (!out->keychain->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) {
        die(kName, "keychain");
      }
    };
    put(zc::keychain_dk_entry(kAccount), std::string(32, '\x05'));
    put(zc::keychain_token_entry(kAccount), "token-1");
    put(zc::keychain_device_credential_entry(kAccount), std::string(32, '\x08'));
    zc::EngineTaskSet tasks;
    tasks.main_loop = zc::wait_for_stop_task;
    tasks.media_upload = zc::wait_for_stop_task;
    tasks.auto_download = zc::wait_for_stop_task;
    tasks.catch_up = zc::wait_for_stop_task;
    tasks.stream = zc::wait_for_stop_task;
    tasks.session_keeper = renewing_keeper;
    tasks.blocking_watch = [](std::shared_ptr<zc::EngineRun> run, zu::CancelToken) {
      return zc::wait_for_stop_task(run);
    };
    zc::EngineDeps deps;
    deps.store = out->store;
    deps.keychain = out->keychain;
    deps.executor = out->runtime.executor();
    deps.blocking = &out->runtime.blocking();
    deps.config.request_timeout = 5s;
    deps.tasks = std::move(tasks);
    out->engine = zc::SyncEngine::create(std::move(deps));
    auto started = out->await(zc::start_engine_task(out->engine)).value();
    if (!started) die(kName, "the engine does not start", started.error().message());
    auto run = out->await(zc::running_engine(out->engine));
    if (!run) die(kName, "no running engine", run.error().message());
    out->run = std::move(*run);
    out->left_at_start = files_under(data_dir());
    return out;
  }();
  return *w;
}

// ---- the item ---------------------------------------------------------------------------------

struct Item {
  zpr::SyncItem sealed;
  std::vector<std::pair<std::string, std::string>> blocks;
  std::vector<std::uint8_t> plain;
  std::vector<zpr::MediaFileEntry> entries;  // a file set's, as its manifest lists them
  bool files = false;
};

std::optional<std::uint64_t> number_after(std::string_view word, std::string_view prefix) {
  if (!word.starts_with(prefix)) return std::nullopt;
  return std::strtoull(std::string(word.substr(prefix.size())).c_str(), nullptr, 10);
}

// "<name><i>=<value>": the index and the value.
std::optional<std::pair<std::size_t, std::string>> indexed(std::string_view word, std::string_view name) {
  if (!word.starts_with(name)) return std::nullopt;
  const std::size_t eq = word.find('=');
  const std::size_t digits = eq == std::string_view::npos ? std::string_view::npos : eq - name.size();
  const std::string index(word.substr(name.size(), digits));
  if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos || index.size() > 4) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::size_t>(std::stoul(index)),
                   eq == std::string_view::npos ? std::string() : std::string(word.substr(eq + 1))};
}

std::optional<Item> make_item(const std::string& id, std::string_view head) {
  std::vector<std::string> words;
  {
    std::istringstream in{std::string(head)};
    for (std::string w; in >> w;) words.push_back(w);
  }
  if (words.empty() || (words[0] != "image" && words[0] != "files")) return std::nullopt;
  Item it;
  it.files = words[0] == "files";
  std::uint32_t chunk_size = it.files ? 128 : 256;
  std::uint32_t w = 12;
  std::uint32_t h = 10;
  if (it.files) {
    it.entries = {{"notes.txt", 300, false, false}, {"bin", 0, true, false}, {"bin/run.sh", 200, false, true}};
    it.plain.resize(500);
    for (std::size_t i = 0; i < it.plain.size(); ++i) it.plain[i] = static_cast<std::uint8_t>('a' + i % 26);
  } else {
    it.plain = zorvane::media::testing::noise_png(w, h, 7);
  }
  for (const auto& word : words) {
    if (auto v = number_after(word, "chunk=")) chunk_size = static_cast<std::uint32_t>(*v);
    if (auto e = indexed(word, "path"); e && e->first < it.entries.size()) it.entries[e->first].path = e->second;
    if (auto e = indexed(word, "size"); e && e->first < it.entries.size()) {
      it.entries[e->first].size = std::strtoull(e->second.c_str(), nullptr, 10);
    }
    if (auto e = indexed(word, "dir"); e && e->first < it.entries.size()) it.entries[e->first].dir ^= true;
    if (auto e = indexed(word, "exec"); e && e->first < it.entries.size()) it.entries[e->first].exec ^= true;
  }

  auto plan = zcr::MediaPlan::create(it.plain.size(), chunk_size);
  if (!plan) return std::nullopt;
  const auto kind = it.files ? zpr::ItemKind::File : zpr::ItemKind::Image;
  zpr::MediaManifest m;
  zorvane::Key32 media_key;
  for (std::size_t i = 0; i < media_key.size(); ++i) media_key[i] = static_cast<std::uint8_t>(40 + i);
  m.key = zorvane::WipedBytes(std::vector<std::uint8_t>(media_key.span().begin(), media_key.span().end()));
  m.chunk_size = plan->chunk_size;
  m.len = plan->len;
  m.padded_len = plan->padded_len;
  const auto sha = zu::sha256({std::span<const std::uint8_t>(it.plain)});
  m.sha256.assign(sha.begin(), sha.end());
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < plan->chunks; ++i) {
    const std::string block = numbered_id(i, 'B');
    m.chunks.push_back({block, plan->chunk_sealed_len(i)});
    const auto real = plan->chunk_real_len(i);
    auto env = zcr::seal_media_chunk(*plan, media_key, id, kind, i, zcr::Bytes(it.plain.data() + offset, real));
    if (!env) die(kName, "a block does not seal", env.error().message());
    it.blocks.emplace_back(block, std::string(env->bytes().begin(), env->bytes().end()));
    offset += real;
  }
  std::string preview;
  zcr::Digest content{};
  if (it.files) {
    auto listed = zcr::hash_file_entries(it.entries, zcr::Bytes(sha));
    if (!listed) return std::nullopt;  // entries the posting device could not describe
    content = keys().content_hash(zpr::ItemKind::File, *listed);
    preview = zpr::digest_to_json(*listed);
    m.files = it.entries;
  } else {
    auto digested = zorvane::media::png_pixel_digest(it.plain);
    if (!digested) die(kName, "the picture has no pixel digest");
    content = keys().content_hash(zpr::ItemKind::Image, digested->digest);
    preview = zpr::digest_to_json(digested->digest);
    w = digested->width;
    h = digested->height;
    m.image = zpr::MediaImage{"image/png", w, h};
  }
  // What the posting device may have got wrong in its manifest.
  for (const auto& word : words) {
    if (auto v = number_after(word, "len=")) m.len = *v;
    if (auto v = number_after(word, "w="); v && m.image) m.image->w = static_cast<std::uint32_t>(*v);
    if (auto v = number_after(word, "h="); v && m.image) m.image->h = static_cast<std::uint32_t>(*v);
    if (word == "sha") m.sha256[0] ^= 1;
    if (auto e = indexed(word, "ct"); e && e->first < m.chunks.size()) {
      m.chunks[e->first].ct_len = std::strtoull(e->second.c_str(), nullptr, 10);
    }
    if (auto e = indexed(word, "id"); e && e->first < m.chunks.size()) {
      m.chunks[e->first].id = e->second;
      it.blocks[e->first].first = e->second;
    }
    if (auto e = indexed(word, "drop"); e && e->first < m.chunks.size()) {
      m.chunks.erase(m.chunks.begin() + static_cast<std::ptrdiff_t>(e->first));
    }
    if (auto e = indexed(word, "dup"); e && e->first < m.chunks.size()) {
      m.chunks.push_back(m.chunks[e->first]);
    }
  }
  zpr::MediaItemPayload payload;
  payload.item.source_app = "painter";
  payload.media = std::move(m);
  const zcr::PlainItem<zpr::MediaItemPayload> plain_item{
      id, kOther, payload, zcr::Bytes(reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()),
      1'700'000'000'000, plan->padded_len, kind};
  if (auto sealed = zcr::seal_media(keys(), plain_item, content, std::nullopt)) {
    it.sealed = std::move(*sealed);
    return it;
  }
  // A manifest the sealing refuses, sealed as it stands: what a device that does not check posts.
  if (!zcr::detail::seal_record_and_preview(keys(), id, kind, payload, zcr::label_bytes(preview), it.sealed)) {
    return std::nullopt;
  }
  it.sealed.id = id;
  it.sealed.kind = kind;
  it.sealed.device_id = kOther;
  it.sealed.created_at = plain_item.created_at;
  it.sealed.size = plain_item.size;
  it.sealed.hash.assign(content.begin(), content.end());
  for (const auto& c : payload.media->chunks) it.sealed.blob_ids.push_back(c.id);
  return it;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first_end = input.find('\n');
  const std::string_view head = input.substr(0, first_end);
  if (head.size() > 512) return 0;
  const std::string id = numbered_id(++w.items, 'A');
  auto item = make_item(id, head);
  if (!item) return 0;
  const bool automatic = head.find(" auto") != std::string_view::npos;

  Script script;
  script.blocks = item->blocks;
  if (first_end != std::string_view::npos) {
    std::istringstream lines{std::string(input.substr(first_end + 1))};
    for (std::string line; std::getline(lines, line) && script.answers.size() < 300;) script.answers.push_back(line);
  }
  w.server.set_script(std::move(script));

  zs::RemoteApplyCounts counts;
  auto inserted = zorvane::store::StoreAccess::write(*w.store, [&](zs::sql::Transaction& tx) -> zs::StoreResult<void> {
    if (item->files) {
      return zs::insert_synced_item(tx.conn(), *w.store, item->sealed, zc::open_remote_file_set(keys(), item->sealed), counts,
                                    false);
    }
    return zs::insert_remote_image(tx.conn(), *w.store, item->sealed, zc::open_remote_image(keys(), item->sealed), counts, false);
  });
  if (!inserted) die(kName, "the item does not insert", inserted.error().message());
  if (counts.inserted != 1) return 0;  // an item the store would not take  // an item the store would not take

  // A paused device refuses downloads before asking anything; an earlier answer may have paused it.
  if (w.run->is_paused()) {
    auto resumed = w.await(w.run->resume_if_unpaused(std::chrono::steady_clock::now())).value();
    if (!resumed) die(kName, "the pause does not clear", resumed.error().message());
  }
  auto result = w.await(zc::download_remote_media(w.run, id, zu::CancelToken(), automatic)).value();

  const fs::path set_dir = data_dir() / "files" / id;
  auto blob = w.store->read_item_blob(id);
  if (!blob) die(kName, "the item's blob does not read", blob.error().message());
  if (result) {
    if (item->files) {
      // Entries are laid out under names made safe and unique on this system.
      const auto names = zs::unique_file_names(item->entries);
      if (!names) die(kName, "a set without local names was laid out", head);
      std::uint64_t at = 0;
      for (std::size_t i = 0; i < item->entries.size(); ++i) {
        const auto& e = item->entries[i];
        const fs::path p = set_dir / (*names)[i];
        if (e.dir) {
          if (!fs::is_directory(p)) die(kName, "a folder of the set is missing", e.path);
          continue;
        }
        const std::string got = read_file(p);
        if (at + e.size > item->plain.size() || got.size() != e.size ||
            !std::equal(got.begin(), got.end(), item->plain.begin() + static_cast<std::ptrdiff_t>(at))) {
          die(kName, "a received file is not the sealed bytes", e.path);
        }
        at += e.size;
      }
      if (at != item->plain.size()) die(kName, "the set's files do not hold all the sealed bytes");
    } else if (!*blob || **blob != item->plain) {
      die(kName, "the stored image is not the sealed bytes", head);
    }
    if (w.run->download_entry(id)) die(kName, "a finished download keeps its transfer entry");
  } else {
    if (*blob) die(kName, "a failed download stored a blob", result.error().message());
    if (fs::exists(set_dir)) die(kName, "a failed download left the set's folder", result.error().message());
    const auto entry = w.run->download_entry(id);
    if (!automatic && result.error().kind != zorvane::SyncDownloadError::Kind::Cancelled) {
      const auto* text = entry ? std::get_if<std::string>(&*entry) : nullptr;
      if (!text || *text != result.error().message()) {
        die(kName, "the failure is not the transfer entry", result.error().message());
      }
    } else if (entry) {
      die(kName, "a failed automatic download keeps a transfer entry");
    }
  }

  // Nothing outside the data folder; inside it only what was there and the originals kept.
  for (const auto& e : fs::directory_iterator(root())) {
    if (e.path() != data_dir()) die(kName, "a file outside the data folder", e.path().string());
  }
  const auto now = files_under(data_dir());
  for (const auto& f : now) {
    if (w.left_at_start.contains(f) || w.kept.contains(f)) continue;
    // A stored image is a blob of a name of its own; a stored set is the folder of its item.
    const bool ours = f.find(id) != std::string::npos || (!item->files && f.starts_with("blobs/"));
    // The database's own files, and folders made on the way to an original, may come and go.
    const bool database = f.starts_with(zs::kDatabaseFileName);
    const bool folder = fs::is_directory(data_dir() / f);
    if (!database && !(folder && !ours) && !(result && ours)) die(kName, "a file left behind", f);
    w.kept.insert(f);
  }
  return 0;
}
