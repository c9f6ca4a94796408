// A whole account pairing against the test sync server on loopback: device A (signed in) shows a
// code, device B enters it, both users confirm as soon as the digits are shown, until B is signed
// in. Beside the whole time of B's run it reports the time B's run spent in server requests and in
// the pauses between polls; the rest is the pairing's own overhead.
//
// Run: build/<tree>/bench/bench_account_pairing (the server program is found beside it, or through
// ZORVANE_TEST_SYNC_SERVER).
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <thread>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/account/flows/pairing.hpp"
#include "core/account/flows/sign_in.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/sync/endpoints.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/temp_dir_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace {

namespace asio = boost::asio;
namespace za = zorvane::account;
namespace zs = zorvane::store;
using namespace std::chrono_literals;

// One side of the pairing, with a store, credential store and pairing state of its own, so that A
// and B share nothing but the server. Members are destroyed in reverse order: pairings goes before
// the core it was built on, and the temporary directory goes last, so dir must stay the first
// member.
struct Device {
  explicit Device(const std::string& name) : dir("bench-pair-" + name) {
    auto s = zs::open_store(dir.path(), zs::LocalDevice{zorvane::base::new_ulid(1), name, "linux"},
                             [](const std::filesystem::path& p) { return zs::dir_probe(p); });
    // A constructor has no benchmark state to report an error through, so a store that does not
    // open ends the process.
    if (!s) std::abort();
    store = std::move(*s);
    core.emplace(store, keychain);
    pairings.emplace(*core, za::AccountContext{10s});
  }
  zorvane::base::testing::TempDir dir;
  std::shared_ptr<zs::Store> store;
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain =
      std::make_shared<zorvane::platform::MemoryCredentialStore>();
  std::optional<zorvane::cloud::Core> core;
  std::optional<za::AccountPairings> pairings;
};

// Blocks the caller until the task has finished on io. Another thread must be inside io.run()
// meanwhile; called from that thread itself, the wait would never end.
template <class T>
T run_on(asio::io_context& io, zorvane::base::Task<T> task) {
  return zorvane::base::spawn(io, std::move(task), asio::use_future).get();
}

// Gives A an account without a user: it posts a new account, then passes the returned account id
// and token to finish_sign_in. B does not go through here, since getting signed in is what the
// pairing does for it.
bool sign_in(asio::io_context& io, const zorvane::testing::TestSyncServer& server, Device& a) {
  auto client = zorvane::sync::ApiClient::create(server.base_url(), std::nullopt, 10s);
  if (!client) return false;
  // The same 32 bytes go to the server in the request and into the sign-in input below, so the two
  // sides agree on A's credential.
  std::array<std::uint8_t, 32> cred{};
  cred.fill(7);
  auto req = client->request(zorvane::sync::Verb::post, "/v0/accounts");
  req.raw_json_body(R"({"device":{"id":")" + a.store->local_device().id +
                    R"(","name":"desk","platform":"linux"},"device_credential":")" +
                    zorvane::base::base64url_encode(cred) + R"("})");
  // The coroutine reaches client and req through the closure's references. The closure is a
  // temporary that lives to the end of this statement, and run_on blocks within it; keeping the
  // task to await it later would leave those references dangling.
  auto answer = run_on(io, [&]() -> zorvane::base::Task<tl::expected<zorvane::sync::DeviceSessionResponse, zorvane::ApiError>> {
    ZV_CO_ASSIGN_OR_RETURN(auto response, co_await zorvane::sync::send_judged(*client, std::move(req)));
    co_return co_await zorvane::sync::read_record<zorvane::sync::DeviceSessionResponse>(response, 65536);
  }());
  if (!answer) return false;
  za::SignInInput in;
  in.server_url = server.base_url();
  in.account = "bench";
  in.account_id = answer->account_id;
  in.device_id = a.store->local_device().id;
  in.token = answer->token;
  in.device_credential = zorvane::Key32(std::span<const std::uint8_t, 32>(cred));
  std::fill(in.data_key.mut().begin(), in.data_key.mut().end(), std::uint8_t{0x5a});
  return run_on(io, za::finish_sign_in(*a.core, std::move(in))).has_value();
}

// Confirms the run once its digits show; true when it ends done.
bool follow(Device& d, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = d.pairings->status(id);
    if (!s) return false;
    // The state is polled, so confirm may be called again on each round that still reads Verify.
    // Its result is dropped because only the state reached later decides the outcome.
    if (s->state == za::AccountPairingState::Verify) (void)d.pairings->confirm(id);
    if (s->state == za::AccountPairingState::Done) return true;
    if (s->state == za::AccountPairingState::Failed) return false;
    // The end of a run is noticed only at the next poll, so the measured time can include about a
    // millisecond of this sleep.
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void BM_WholePairing(benchmark::State& state) {
  // Declared before the server so that it is destroyed after it, and the folder exists as long as
  // the server object does.
  zorvane::base::testing::TempDir server_dir("bench-pair-server");
  zorvane::testing::TestSyncServer server(server_dir.path());
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  asio::io_context io;
  // Without the guard, io.run() would return as soon as no work was pending, and the next run_on
  // would wait for a thread that had gone.
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  double total_s = 0, requests_s = 0, waits_s = 0, requests = 0, waits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // New devices and a new account for each iteration, so B starts signed out every time. This
    // setup stays outside the timed part.
    Device a("a"), b("b");
    if (!sign_in(io, server, a)) {
      state.SkipWithError("sign-in failed");
      break;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto shown = run_on(io, a.pairings->start_show(std::nullopt, std::nullopt));
    if (!shown) {
      state.SkipWithError(shown.error().message().c_str());
      break;
    }
    auto entered = run_on(io, b.pairings->start_enter(shown->code, server.base_url()));
    if (!entered) {
      state.SkipWithError(entered.error().message().c_str());
      break;
    }
    // Each side confirms only for itself, so both must be followed at the same time: A on this
    // thread, B on the benchmark's own. A's result is dropped; B's decides whether the run counts.
    // The join below also keeps shown alive for as long as the lambda uses it.
    std::thread confirm_a([&] { (void)follow(a, shown->pairing_id); });
    const bool ok = follow(b, *entered);
    confirm_a.join();
    const auto end = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("the pairing did not end done");
      break;
    }
    total_s += std::chrono::duration<double>(end - start).count();
    // B is new in each iteration, so its counters hold this run alone and can be added up as they
    // are.
    auto& t = b.pairings->timings();
    requests_s += static_cast<double>(t.request_ns.load()) / 1e9;
    waits_s += static_cast<double>(t.wait_ns.load()) / 1e9;
    requests += t.requests.load();
    waits += t.waits.load();
    state.PauseTiming();
    std::this_thread::sleep_for(200ms);  // let A's run end before its store goes
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["pairing_s"] = total_s / n;
    state.counters["b_requests_s"] = requests_s / n;
    state.counters["b_waits_s"] = waits_s / n;
    state.counters["b_requests"] = requests / n;
    state.counters["b_waits"] = waits / n;
    // For example, 2.0 s in total with 0.5 s in requests and 1.2 s in waits leaves 0.3 s, or 15
    // percent. The total starts before A's start_show and ends after A's follower is joined, so
    // time spent on A's side counts as overhead too.
    state.counters["overhead_pct"] = total_s > 0 ? 100.0 * (total_s - requests_s - waits_s) / total_s : 0;
  }
  // Errors inside the loop use break, not return, so that this point is reached: destroying a
  // thread that was not joined would terminate the process.
  work.reset();
  io.stop();
  thread.join();
}
BENCHMARK(BM_WholePairing)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
