// Reads arbitrary resolved services as other devices advertise them: a port, IPv4 addresses and
// TXT entries as they travel (length-prefixed "key=value" strings). What is accepted must hold the
// reader's promises: a 32-byte id whose text was the fp value, private addresses in ascending
// order with the service's port, a session of at most 64 hex digits, and an accepted record reads
// the same after being advertised again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/peer/discovery/discovery.hpp"
#include "base/encoding.hpp"

namespace zp = zorvane::peer;
namespace zpl = zorvane::platform;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_peer_txt: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  zpl::BrowseEvent service;
  service.kind = zpl::BrowseEvent::Kind::Resolved;
  service.port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::size_t pos = 3;
  for (unsigned n = data[2] % 8; n > 0 && pos + 4 <= size; --n, pos += 4) {
    service.addresses.emplace_back(zpl::Ipv4Address::bytes_type{data[pos], data[pos + 1], data[pos + 2], data[pos + 3]});
  }
  std::vector<zpl::TxtProperty> entries;
  while (pos < size) {
    const std::size_t len = std::min<std::size_t>(data[pos], size - pos - 1);
    entries.push_back(zpl::txt_property_from_entry(
        std::string_view(reinterpret_cast<const char*>(data + pos + 1), len)));
    pos += 1 + len;
  }
  service.txt = zpl::TxtProperties(std::move(entries));

  const auto got = zp::parse_peer_txt(service);
  if (!got) return 0;
  if (service.port == 0 || service.txt.get("v") != std::optional<std::string>("2")) die("accepted a bad v or port 0");
  if (zorvane::base::base64url_encode(got->device_id) != service.txt.get("fp")) die("id is not the fp text");
  if (got->addresses.empty()) die("accepted without an address");
  for (std::size_t i = 0; i < got->addresses.size(); ++i) {
    const auto& a = got->addresses[i];
    if (a.port() != service.port || !zpl::is_private_ipv4(a.address().to_v4())) die("bad address kept");
    if (i > 0 && !(got->addresses[i - 1] < a)) die("addresses not ascending");
  }
  if (got->session && (got->session->size() > 64 ||
                       got->session->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)) {
    die("bad session kept");
  }
  // Advertised again, the record reads the same.
  const zp::AdvertSpec advert{"0011223344556677", got->session, got->host, got->device_id, service.port};
  zpl::BrowseEvent again = service;
  again.txt = zp::peer_txt_properties(advert);
  const auto back = zp::parse_peer_txt(again);
  if (!back || !(*back == *got)) die("an accepted record does not read back the same");
  return 0;
}
