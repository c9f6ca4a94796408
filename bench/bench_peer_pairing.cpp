// LAN pairing between two nodes in one process over loopback TLS 1.3: the wall time from the code
// entered on the new device (a link, dialled at once) to both runs done, median of 20 pairings of
// fresh nodes, beside what the same run spends on its parts:
// - dial: one bare pairing link from the new device to the host, TCP and TLS to ready;
// - crypto: the code exchange alone in memory (claim, answer, reveal, sealed delivery of the same
//   roster versions, opened);
// - the rest (frames, the roster write, the hash key and the new device's group install) is the
//   difference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/node.hpp"
#include "core/peer/pairing/pairing_test_support.hpp"
#include "core/peer/session.hpp"
#include "core/store/classify.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "base/json.hpp"
#include "crypto/pairing_code.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
namespace zc = zorvane::crypto;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Node {
  Node(zu::Runtime& rt, const fs::path& dir, const std::string& ulid) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = *zs::open_store(dir, zs::LocalDevice{ulid, "bench", "linux"},
                            [](const fs::path& p) { return zs::dir_probe(p); });
    store->set_platform(zs::build_platform_index());
    node = *zp::PeerNode::open(rt.executor(), rt.blocking(), store, secrets, zp::LinkConfig{});
    acceptor = std::make_shared<tcp::acceptor>(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    node->links()->set_listen_port(acceptor->local_endpoint().port());
    zu::spawn(rt.executor(), zp::accept_loop(node, rt.blocking(), acceptor), asio::detached);
  }
  ~Node() { node->stop(); }
  [[nodiscard]] zp::testing::Direct direct() const {
    return {acceptor->local_endpoint(), node->roster()->identity().fingerprint};
  }
  [[nodiscard]] bool done(const std::string& run) const {
    auto s = node->pairing_status(run);
    return s && s->phase >= zp::RunPhase::Done;
  }
  zorvane::platform::MemoryCredentialStore secrets;
  std::shared_ptr<zs::Store> store;
  std::shared_ptr<zp::PeerNode> node;
  std::shared_ptr<tcp::acceptor> acceptor;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

zu::Task<bool> dial_once(std::shared_ptr<zp::PeerNode> from, zp::testing::Direct to) {
  auto link = co_await zp::open_pairing_link(from->links(), to.address, to.device);
  co_return link.has_value();
}

// The exchange's cryptography alone, with the roster versions the host delivered.
double crypto_ms(const std::string& versions, const zp::DeviceId& device) {
  const auto code = *zc::generate_pairing_code();
  const auto t0 = Clock::now();
  auto host = *zc::PairingSession::create(zorvane::proto::PairingCode(code), zc::ShowMode::ExistingShows);
  auto fresh = *zc::PairingSession::start_claim(zorvane::proto::PairingCode(code), zc::ShowMode::ExistingShows, "bench",
                                                "linux", device);
  (void)host.open_claim_send_answer(*fresh.claim_bytes());
  (void)fresh.open_answer_send_reveal(*host.answer_bytes());
  (void)fresh.confirm_digits();
  (void)host.open_reveal(*fresh.reveal_bytes());
  (void)host.confirm_digits();
  zorvane::Key32 key;
  zorvane::Key32 own;
  auto sealed = std::move(host).seal_peer_delivery(
      key, own, std::span(reinterpret_cast<const std::uint8_t*>(versions.data()), versions.size()));
  (void)fresh.open_peer_delivery(*sealed);
  return ms_since(t0);
}

void BM_PairingCodeToBothDone(benchmark::State& state) {
  std::vector<double> pairing, dial, crypto;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zu::Runtime rt(2, 2);
    {
      const auto tag = std::to_string(i++);
      Node host(rt, fs::temp_directory_path() / ("zorvane-bench-pair-h" + tag), "01HAAAAAAAAAAAAAAAAAAAAAAA");
      Node fresh(rt, fs::temp_directory_path() / ("zorvane-bench-pair-n" + tag), "01HBBBBBBBBBBBBBBBBBBBBBBB");
      (void)host.node->create_group();
      auto shown = zp::testing::show_pairing_code(host.node, "h");
      // The bare dial first, on the same pair of nodes.
      const auto d0 = Clock::now();
      auto dialled = zu::spawn(rt.executor(), dial_once(fresh.node, host.direct()),
                               asio::use_future);
      if (!dialled.get()) state.SkipWithError("dial failed");
      dial.push_back(ms_since(d0));
      state.ResumeTiming();
      const auto t0 = Clock::now();
      (void)zp::testing::enter_pairing_code(fresh.node, "n", shown->code, host.direct());
      while (!(host.done("h") && fresh.done("n"))) std::this_thread::sleep_for(std::chrono::microseconds(200));
      pairing.push_back(ms_since(t0));
      state.PauseTiming();
      if (fresh.node->pairing_status("n")->failure) state.SkipWithError("pairing failed");
      const auto versions = zorvane::json::to_json(host.node->roster()->signed_versions()).value_or("[]");
      crypto.push_back(crypto_ms(versions, fresh.node->roster()->self_id()));
      host.node->stop();
      fresh.node->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    rt.shutdown();
    state.ResumeTiming();
  }
  const double total = median(pairing);
  state.counters["pairing_median_ms"] = total;
  state.counters["tls_dial_median_ms"] = median(dial);
  state.counters["crypto_median_ms"] = median(crypto);
  state.counters["rest_median_ms"] = total - median(dial) - median(crypto);
}
BENCHMARK(BM_PairingCodeToBothDone)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
