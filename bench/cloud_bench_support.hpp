// What the cloud benchmarks share: an account of two devices on the test sync server (a process
// of its own in a fresh folder), a device's signed-in store with its credentials, sealed text
// adds as device A sends them, and the resident memory of this process. Benchmarks only.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/engine.hpp"
#include "core/cloud/outbox_jobs.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/sync/endpoints.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "crypto/keys.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace zorvane::bench {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The account's data key on both devices. SignedInDevice stores it in each keychain and
// sealed_adds derives the item keys from it, so both must use this one value or a receiving engine
// could not open the adds.
inline const std::string kDataKey(32, '\x05');

// Builds a 26-character id: a leading '0', the kind letter, then n in base 32, right-aligned in
// the remaining 24 places. The kind keeps ids apart that share a number: id_of('E', 33) ends in
// "011" after "0E", and id_of('P', 33) differs only in its second character.
inline std::string id_of(char kind, std::uint64_t n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string s(26, '0');
  s[1] = kind;
  // Fills the digits from the right and stops once n is used up, leaving the zeros the string was
  // made with. For n = 100 the last place gets 100 % 32 = 4 and the one before it 3, so the id
  // ends in "034". 24 places hold 120 bits, so no 64-bit number reaches the kind letter.
  for (int i = 25; i >= 2 && n > 0; --i, n /= 32) s[static_cast<std::size_t>(i)] = kAlphabet[n % 32];
  return s;
}

// Fixed secrets of n equal bytes in the form the server's JSON takes. The same call gives the same
// text, which is how the join below repeats the locator that was stored earlier.
inline std::string b64_filled(std::size_t n, std::uint8_t fill) {
  return base::base64url_encode(std::vector<std::uint8_t>(n, fill));
}

// Blocks the calling thread until the task has ended, and get() rethrows what the task threw. It
// must not be called on a runtime thread that the task itself needs.
template <class T>
T await(base::Runtime& rt, base::Task<T> task) {
  return base::spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Sends one JSON request and returns the answer's text, throwing with the path in the message on
// any failure. The client is held by reference across the suspensions, so it has to outlive the
// task; the other arguments are the task's own copies.
inline base::Task<std::string> send_json(const sync::ApiClient& client, sync::Verb verb, std::string path,
                                         std::string body, std::optional<std::string> token) {
  auto req = client.request(verb, path, token);
  req.raw_json_body(std::move(body));
  auto response = co_await sync::send_judged(client, std::move(req));
  if (!response) throw std::runtime_error(path + ": " + response.error().message());
  auto text = co_await sync::read_api_body(*response, 1 << 20);
  // Two things can go wrong here: the read itself fails, or it succeeds without yielding a text.
  // Both are checked before the double dereference below.
  if (!text || !*text) throw std::runtime_error(path + ": unreadable answer");
  co_return **text;
}

// What a device needs to sign in to the account (also written to and read from a file, for a
// benchmark that measures in a child process).
struct AccountInfo {
  std::string base_url;
  std::string fingerprint_hex;
  std::string account_id;
  // The device ids are fixed rather than saved: a process that loads the file builds the same two
  // from id_of.
  std::string device_a = id_of('D', 1);
  std::string device_b = id_of('D', 2);
  std::string token_a;
  std::string token_b;

  // One value per line in the order load() reads them back, so the two must change together and no
  // value may hold a line break.
  void save(const std::filesystem::path& file) const {
    std::ofstream out(file);
    out << base_url << '\n' << fingerprint_hex << '\n' << account_id << '\n' << token_a << '\n' << token_b << '\n';
  }
  static AccountInfo load(const std::filesystem::path& file) {
    AccountInfo a;
    std::ifstream in(file);
    std::getline(in, a.base_url);
    std::getline(in, a.fingerprint_hex);
    std::getline(in, a.account_id);
    std::getline(in, a.token_a);
    std::getline(in, a.token_b);
    // One check covers the open and all five reads: once a getline fails, the stream stays failed
    // and the later ones read nothing.
    if (!in) throw std::runtime_error("unreadable account file " + file.string());
    return a;
  }
  // Needs fingerprint_hex to be a readable digest; a default-made AccountInfo does not have one
  // yet.
  [[nodiscard]] base::Fingerprint fingerprint() const { return *base::decode_hex_digest(fingerprint_hex); }
};

// The test server in `dir`/server with an account: A created it, B joined through recovery.
struct CloudAccount {
  // Both are optional because they can only be made in the constructor's body, after the folder
  // exists and the server has told its address.
  std::optional<testing::TestSyncServer> server;
  std::optional<sync::ApiClient> client;
  AccountInfo info;

  // The requests depend on each other: creating the account yields A's token, that token stores
  // the recovery entry, and the join then presents the same locator and auth to enrol B.
  CloudAccount(const std::filesystem::path& dir, base::Runtime& rt) {
    std::filesystem::create_directories(dir / "server");
    server.emplace(dir / "server");
    if (!server->ok()) throw std::runtime_error("test server: " + server->error());
    info.base_url = server->base_url();
    info.fingerprint_hex = server->fingerprint_hex();
    client.emplace(*sync::ApiClient::create(server->base_url(), info.fingerprint(), 30s));
    auto created = await(rt, send_json(*client, sync::Verb::post, "/v0/accounts",
                                       R"({"device":{"id":")" + info.device_a + R"(","name":"a","platform":"linux"},)" +
                                           R"("device_credential":")" + b64_filled(32, 7) + R"("})",
                                       std::nullopt));
    auto session = sync::DeviceSessionResponse::from_json(created);
    info.account_id = session->account_id;
    info.token_a = session->token;
    // Used twice, in the PUT that stores the recovery entry and in the join that must match it.
    // The wrapped key beside them is filler, since the devices get kDataKey directly and do not
    // unwrap it.
    const std::string locator = b64_filled(32, 1), auth = b64_filled(32, 2);
    await(rt, send_json(*client, sync::Verb::put, "/v0/recovery",
                        R"({"locator":")" + locator + R"(","recovery_auth":")" + auth + R"(","wrapped_dk_recovery":")" +
                            b64_filled(73, 3) + R"("})",
                        info.token_a));
    // The join carries no token, as B has none before it. B's credential is 32 bytes of 8 and A's
    // was 32 bytes of 7; SignedInDevice writes the same bytes into the keychains.
    auto joined = await(rt, send_json(*client, sync::Verb::post, "/v0/recovery/join",
                                      R"({"locator":")" + locator + R"(","recovery_auth":")" + auth +
                                          R"(","device":{"id":")" + info.device_b +
                                          R"(","name":"b","platform":"linux"},"device_credential":")" +
                                          b64_filled(32, 8) + R"("})",
                                      std::nullopt));
    info.token_b = sync::DeviceSessionResponse::from_json(joined)->token;
  }
};

// A device's store in `dir`, signed in to the account (its sync_state row written once), and its
// three credential entries in an in-memory credential store.
struct SignedInDevice {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<platform::MemoryCredentialStore> keychain = std::make_shared<platform::MemoryCredentialStore>();

  // May be run again on a folder that already holds a store: the sync_state row is then kept,
  // while the credentials are written anew because the keychain lives only in memory.
  SignedInDevice(const std::filesystem::path& dir, const AccountInfo& info, bool is_a) {
    std::filesystem::create_directories(dir);
    const std::string& device = is_a ? info.device_a : info.device_b;
    auto opened = store::open_store(dir, store::LocalDevice{device, is_a ? "a" : "b", "linux"},
                                    [](const std::filesystem::path& p) { return store::dir_probe(p); });
    if (!opened) throw std::runtime_error("store: " + opened.error().message());
    store = std::move(*opened);
    store::SettingsPatch unlimited;
    unlimited.max_items = 0;  // keep every item
    if (auto r = store->update_settings(unlimited); !r) throw std::runtime_error("settings: " + r.error().message());
    // A row from an earlier run stays as it is, with the last_seq it has reached. A new row starts
    // at last_seq 0 and enabled.
    if (!*store->get_sync_state()) {
      const auto fp = info.fingerprint();
      auto w = zorvane::store::StoreAccess::writer(*store);
      auto r = w->execute(
          "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at, "
          "host_fingerprint) VALUES (1, ?1, 'me', ?2, ?3, 0, 1, 0, ?4)",
          info.base_url + "/", info.account_id, device, store::sql::Blob(std::span<const std::uint8_t>(fp)));
      if (!r) throw std::runtime_error("sync_state: " + r.error().message());
    }
    auto put = [&](const std::string& entry, const std::string& bytes) {
      (void)keychain->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    put(cloud::keychain_dk_entry(info.account_id), kDataKey);
    put(cloud::keychain_token_entry(info.account_id), is_a ? info.token_a : info.token_b);
    // Has to equal the credential the device was registered with in CloudAccount, 7 for A and 8
    // for B.
    put(cloud::keychain_device_credential_entry(info.account_id), std::string(32, is_a ? '\x07' : '\x08'));
  }

  // An engine over this store with the given config and tasks (catch-up and stream as given),
  // started.
  std::shared_ptr<cloud::SyncEngine> start_engine(base::Runtime& rt, const cloud::SyncConfig& config,
                                                  cloud::EngineTaskSet tasks) {
    // The engine shares this object's store and keychain, and gets a strand of the runtime so that
    // its handlers do not run at the same time. The call waits for the start, so it belongs on a
    // thread outside the runtime.
    cloud::EngineDeps deps;
    deps.store = store;
    deps.keychain = keychain;
    deps.executor = asio::make_strand(rt.executor());
    deps.blocking = &rt.blocking();
    deps.config = config;
    deps.tasks = std::move(tasks);
    auto engine = cloud::SyncEngine::create(std::move(deps));
    auto started = await(rt, cloud::start_engine_task(engine)).value();
    if (!started) throw std::runtime_error("engine: " + started.error().message());
    return engine;
  }
};

// `n` text adds from device A, sealed under the account's data key, numbered from `first`, in
// batches of at most 100.
inline std::vector<std::vector<sync::OpWire>> sealed_adds(const AccountInfo& info, std::uint64_t first, int n) {
  // Derived once for all items, from the same key bytes SignedInDevice puts into the keychains.
  const auto keys = crypto::derive_item_keys(
      crypto::DataKey(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(kDataKey.data()), 32)));
  std::vector<std::vector<sync::OpWire>> out;
  for (int i = 0; i < n; ++i) {
    // Opens a batch at i = 0, 100, 200 and so on, so out.back() below always exists. 250 adds give
    // batches of 100, 100 and 50; n = 0 gives no batch at all.
    if (i % 100 == 0) out.emplace_back();
    const std::uint64_t k = first + static_cast<std::uint64_t>(i);
    const std::string item = id_of('E', k);
    // The JSON is put together by hand, which works because the text holds nothing that needs
    // escaping. created_at grows with k, so the items' age follows their numbers.
    const std::string snapshot = R"({"text":"synced line number )" + std::to_string(k) +
                                 R"(, about as long as most copies","source_app":null,"source_title":null,"created_at":)" +
                                 std::to_string(1'700'000'000'000 + k) + R"(,"preview":"synced line number )" +
                                 std::to_string(k) + R"("})";
    auto sealed = cloud::seal_outbox_payload(keys, info.device_a, item, snapshot);
    if (!sealed || !*sealed) throw std::runtime_error("sealing failed");
    // OpWire takes the payload as a JSON value, so the sealed record is written out as text and
    // parsed back.
    std::string item_json;
    (void)json::write_json(item_json, **sealed);
    out.back().push_back(
        sync::OpWire{id_of('P', k), info.device_a, 1, sync::OpType::Add, item, json::parse(item_json).value()});
  }
  return out;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
inline long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole name match, not just a prefix of a longer one. For a line "VmRSS:
    // 1234 kB" the text after the colon goes to stol, which skips the blanks and stops at " kB",
    // giving 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Runs a query whose first column is a number. A failed query and one without a row both give -1,
// so a result of 0 is a real count.
inline std::int64_t count_of(store::Store& s, const std::string& sql) {
  auto conn = zorvane::store::StoreAccess::read(s);
  auto n = conn->query_row(sql, [](const store::sql::Statement& st) { return st.get_i64(0); });
  return n && *n ? **n : -1;
}

}  // namespace zorvane::bench
