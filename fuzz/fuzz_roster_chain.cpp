// Drives a group's roster chain with what its peers send: signed versions (appended to the chain as
// a session's handshake and sync do), moved notices, and whole delivered chains (the joiner's
// check). The input is one message per line: its first character picks the kind ('v' a version,
// 'm' a moved notice, 'j' the chain delivered so far), its second the signer ('0'..'2', any other a
// signature of garbage), the rest is the body. Bodies may name the test's devices, whose keys are
// made per run: "$ID0".."$ID2" (device ids), "$CERT0".."$CERT2" (certificates as JSON), "$PREV"
// (the held head's digest) and "$GROUP". Invariants: the held head never goes back, a taken
// version moves it on, and its digest is the one kept for its number.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/peer/conn/device_key.hpp"
#include "core/peer/identity.hpp"
#include "core/peer/roster_chain.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "fuzz_support.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
using zorvane::fuzzing::die;
using zorvane::fuzzing::replace_all;

namespace {

constexpr const char* kName = "fuzz_roster_chain";

const std::vector<zp::PeerIdentity>& ids() {
  static const std::vector<zp::PeerIdentity> v = [] {
    std::vector<zp::PeerIdentity> out;
    for (int i = 0; i < 3; ++i) {
      auto id = zp::generate_peer_identity();
      if (!id) die(kName, "identity", id.error());
      out.push_back(std::move(*id));
    }
    return out;
  }();
  return v;
}

const std::filesystem::path& data_dir() { return zorvane::fuzzing::own_temp_dir("zorvane-fuzz-roster"); }

std::string fill_in(std::string body, const zp::RosterChain& chain) {
  const auto head = chain.head();
  replace_all(body, "$PREV", head ? zu::hex_encode(head->digest) : std::string(64, '0'));
  replace_all(body, "$GROUP", head ? head->group : std::string());
  for (int i = 0; i < 3; ++i) {
    const auto& id = ids()[static_cast<std::size_t>(i)];
    replace_all(body, "$ID" + std::to_string(i), id.device_id());
    replace_all(body, "$CERT" + std::to_string(i), zorvane::json::to_json(id.cert).value());
  }
  return body;
}

std::vector<std::uint8_t> signature(char signer, std::string_view label, const std::string& body) {
  if (signer < '0' || signer > '2') return std::vector<std::uint8_t>(body.begin(), body.end());
  auto sig = zp::DeviceKey::sign(ids()[static_cast<std::size_t>(signer - '0')].key, label, zu::text_bytes(body));
  if (!sig) die(kName, "signing failed", sig.error());
  return std::move(*sig);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ids();
  zorvane::fuzzing::remove_tree(data_dir());
  auto opened = zs::open_store(data_dir(), zs::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Fuzz", "linux"},
                               [](const std::filesystem::path& p) { return zs::dir_probe(p); });
  if (!opened) die(kName, "store does not open", opened.error().message());
  std::shared_ptr<zs::Store> store = std::move(*opened);
  auto chain_r = zp::RosterChain::open(store, ids()[0]);
  if (!chain_r) die(kName, "chain does not open", chain_r.error().message());
  zp::RosterChain& chain = **chain_r;
  if (!chain.create()) die(kName, "group not created");

  std::vector<zp::SignedRoster> delivered = chain.signed_versions();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 0;
  for (std::size_t start = 0; start < input.size() && lines < 16; ++lines) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.size() < 2) continue;
    const std::string body = fill_in(std::string(line.substr(2)), chain);
    const auto before = chain.head();
    switch (line[0]) {
      case 'v': {
        zp::SignedRoster v{body, signature(line[1], zp::kRosterLabel, body)};
        delivered.push_back(v);
        auto r = chain.append_versions({v});
        const auto after = chain.head();
        if (!after || (before && after->version < before->version)) die(kName, "the head went back", body);
        if (r && *r != *after) die(kName, "the head taken is not the one held", body);
        break;
      }
      case 'm': {
        const char s = line[1];
        const auto& sender = ids()[static_cast<std::size_t>((s >= '0' && s <= '2') ? s - '0' : 1)];
        (void)chain.apply_moved_notice(sender.fingerprint,
                                       zp::MovedNotice{body, signature(s, zp::kMovedLabel, body)});
        break;
      }
      case 'j':
        (void)zp::verify_roster_chain(delivered, ids()[static_cast<std::size_t>((line[1] & 1) + 1)].device_id());
        break;
      default: break;
    }
    const auto head = chain.head();
    if (!head) die(kName, "the chain lost its head");
    const auto kept = chain.digest_of(head->version);
    if (!kept || *kept != head->digest) die(kName, "the head's digest is not the one kept", body);
  }
  chain_r->reset();
  store.reset();
  return 0;
}
