// The roster chain's side of a handshake between chains 100 versions apart: the member takes the
// host's versions in roster frames (versions_from, at most 16 and 1 MiB each) and appends them,
// every signature verified and every frame one transaction. Beside it, the signature checks
// alone, and the host's signing of one edit. P-384 device keys, stores on the temporary folder.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "core/peer/identity.hpp"
#include "core/peer/roster_chain.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;

namespace {

struct Device {
  Device() : dir(fresh_dir()) {
    auto s = zs::open_store(dir, zs::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Bench", "linux"},
                            [](const std::filesystem::path& p) { return zs::dir_probe(p); });
    if (!s) std::abort();
    store = std::move(*s);
    store->image_rehash_running().store(true);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    chain.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static std::filesystem::path fresh_dir() {
    static std::atomic<int> n{0};
    return std::filesystem::temp_directory_path() /
           ("zorvane-bench-roster-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  }
  std::filesystem::path dir;
  std::shared_ptr<zs::Store> store;
  std::shared_ptr<zp::RosterChain> chain;
};

const zp::PeerIdentity& identity(int i) {
  static const zp::PeerIdentity a = *zp::generate_peer_identity();
  static const zp::PeerIdentity b = *zp::generate_peer_identity();
  static const zp::PeerIdentity c = *zp::generate_peer_identity();
  return i == 0 ? a : i == 1 ? b : c;
}

// A host chain of 101 versions (device 2 added and removed in turn) with device 1 a member from
// version 2 on, and a member that joined at version 2.
struct Pair {
  Device host;
  Device member;
  std::vector<zp::SignedRoster> at_join;
  Pair() {
    host.chain = *zp::RosterChain::open(host.store, identity(0));
    member.chain = *zp::RosterChain::open(member.store, identity(1));
    if (!host.chain->create() || !host.chain->add_member(identity(1).cert, "member", "linux")) std::abort();
    at_join = host.chain->signed_versions();
    for (int i = 0; i < 99; ++i) {
      auto r = i % 2 == 0 ? host.chain->add_member(identity(2).cert, "third", "linux")
                          : host.chain->remove_member(identity(2).device_id());
      if (!r) std::abort();
    }
  }
};

void BM_CatchUp100Versions(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    state.PauseTiming();
    if (!p.member.chain->join(p.at_join)) std::abort();
    state.ResumeTiming();
    std::uint64_t next = 3;
    int frames = 0;
    while (next <= p.host.chain->head()->version) {
      const auto batch = p.host.chain->versions_from(next, UINT64_MAX);
      auto head = p.member.chain->append_versions(batch);
      if (!head) std::abort();
      next = head->version + 1;
      ++frames;
    }
    state.counters["frames"] = frames;
  }
  state.counters["versions/s"] = benchmark::Counter(99.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatchUp100Versions)->Unit(benchmark::kMillisecond);

void BM_Verify100Versions(benchmark::State& state) {
  Pair p;
  const auto all = p.host.chain->signed_versions();
  for (auto _ : state) {
    zp::Roster held = *zp::check_roster_members(all[1]);
    zp::Digest digest = zp::roster_digest(all[1]);
    for (std::size_t i = 2; i < all.size(); ++i) {
      auto r = zp::verify_next_roster(held, digest, all[i]);
      if (!r) std::abort();
      held = std::move(*r);
      digest = zp::roster_digest(all[i]);
    }
  }
}
BENCHMARK(BM_Verify100Versions)->Unit(benchmark::kMillisecond);

void BM_HostEdit(benchmark::State& state) {
  Device host;
  host.chain = *zp::RosterChain::open(host.store, identity(0));
  if (!host.chain->create()) std::abort();
  bool add = true;
  for (auto _ : state) {
    auto r = add ? host.chain->add_member(identity(2).cert, "third", "linux")
                 : host.chain->remove_member(identity(2).device_id());
    if (!r) std::abort();
    add = !add;
  }
}
BENCHMARK(BM_HostEdit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
