// Feeds arbitrary bytes to the readers of decrypted pairing plaintexts (claim body, account
// delivery, peer delivery) and to the check of a peer's public key. Whatever reads must write
// back the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "crypto/pairing.hpp"

namespace zc = zorvane::crypto;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_pairing_plaintexts: %s\n", what);
  std::abort();
}

bool same(const zorvane::SecretBytes& a, zc::Bytes b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zc::Bytes in(data, size);
  if (auto c = zc::read_claim_body(in)) {
    auto w = zc::build_claim_body(*c);
    if (!w || !same(*w, in)) die("claim body does not write back");
  }
  if (auto d = zc::read_account_delivery(in)) {
    auto w = zc::write_account_delivery(*d);
    if (!w || !same(*w, in)) die("account delivery does not write back");
  }
  if (auto d = zc::read_peer_delivery(in)) {
    auto w = zc::write_peer_delivery(*d);
    if (!w || !same(*w, in)) die("peer delivery does not write back");
  }
  // Run for crashes and sanitizer reports only; the result has nothing to check against.
  (void)zc::PeerPublicKey::parse(in);
  return 0;
}
