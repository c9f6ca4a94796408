// Drives the host's join requests with arbitrary sequences of what joiners and the user can do:
// ask (with a device, a commit and a nonce), answer, withdraw, cancel by commit, expire, fail all,
// let time pass. The limits must hold after every step: at most 8 requests held, one per device,
// at most 64 remembered answers and 16 admissions within the join lifetime.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "core/peer/join_state.hpp"

namespace zpe = zorvane::peer;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_join_state: %s\n", what);
  std::abort();
}

zpe::DeviceId id_of(std::uint8_t v) {
  zpe::DeviceId d{};
  d.fill(static_cast<std::uint8_t>(v & 0x0F));  // few devices, so that they meet again
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zpe::JoinState s(id_of(0xFF));
  const zpe::PairingConfig config;
  auto now = zpe::MonoTime(1h);
  int next_id = 0;
  std::uint8_t nonce_seed = 0;
  const auto keep = [](const std::string&) { return false; };
  for (std::size_t i = 0; i + 2 < size; i += 3) {
    const std::uint8_t op = data[i] % 8, a = data[i + 1], b = data[i + 2];
    switch (op) {
      case 0: {  // a join_request and its reveal
        auto admitted = zpe::admit_join_request(s, id_of(a), id_of(b), config, now, keep,
                                                [&] { return id_of(nonce_seed++); });
        if (const auto* nonce = std::get_if<zpe::DeviceId>(&admitted)) {
          zpe::JoinEffects effects;
          (void)zpe::register_join_request(s, zpe::NewJoinRequest{id_of(a), "n", "p", id_of(b), *nonce, "0000"},
                                           std::string("g"), config, now, 0, std::to_string(next_id++), keep,
                                           effects);
        }
        break;
      }
      case 1:
        if (!s.requests.empty()) (void)zpe::respond_join(s, s.requests[a % s.requests.size()].id, b & 1, now);
        break;
      case 2:
        if (!s.requests.empty()) (void)zpe::withdraw_join_request(s, s.requests[a % s.requests.size()].id, b % 3);
        break;
      case 3: (void)zpe::cancel_join_by_commit(s, id_of(a), id_of(b)); break;
      case 4:
        if (!s.requests.empty()) (void)zpe::expire_join_request(s, s.requests[a % s.requests.size()].id);
        break;
      case 5: (void)zpe::fail_join_requests(s, zorvane::peer::CloseReason::JoinRejected, now); break;
      case 6: now += std::chrono::seconds(a); break;
      default: zpe::prune_join_requests(s, keep); break;
    }
    if (s.requests.size() > config.max_pending_joins) die("more requests held than the limit");
    if (s.recent_answers.size() > zpe::kMaxRecentAnswers) die("too many remembered answers");
    if (s.join_window.size() > config.max_join_requests) die("admission window over its limit");
    std::set<zpe::DeviceId> devices;
    for (const auto& r : s.requests) {
      if (!devices.insert(r.device_id).second) die("two requests of one device");
    }
  }
  return 0;
}
