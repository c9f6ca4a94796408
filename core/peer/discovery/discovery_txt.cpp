// The TXT record and the interface rules. A plain file (no coroutines): the fuzz build compiles it.
#include <algorithm>

#include "core/peer/discovery/discovery.hpp"
#include "base/encoding.hpp"

namespace zorvane::peer {

namespace {

// True for the empty text too, so an s without a value gives an empty session. The length limit is
// left to the caller.
bool is_hex_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::string mdns_host_name(std::string_view label) { return "zorvane-" + std::string(label) + ".local."; }

platform::TxtProperties peer_txt_properties(const AdvertSpec& advert) {
  std::vector<platform::TxtProperty> out;
  out.push_back({"v", "2"});
  out.push_back({"fp", base::base64url_encode(advert.device_id)});
  // Tests presence, not content: an empty session is still advertised as an s with an empty value.
  if (advert.session) out.push_back({"s", *advert.session});
  if (advert.host) {
    out.push_back({"h", "1"});
    out.push_back({"n", advert.host->name});
    out.push_back({"p", advert.host->platform});
  }
  return platform::TxtProperties(std::move(out));
}

MdnsHostPart peer_txt_name_platform(const platform::TxtProperties& txt) {
  // An absent key and an empty value give the same result, so the caller decides by h whether
  // there is a host at all.
  return MdnsHostPart{txt.get("n").value_or(""), txt.get("p").value_or("")};
}

std::optional<PeerTxt> parse_peer_txt(const platform::BrowseEvent& service) {
  const auto& txt = service.txt;
  // An absent v is an empty optional and so never equals "2".
  if (txt.get("v") != std::optional<std::string>("2") || service.port == 0) return std::nullopt;
  const auto fp = txt.get("fp");
  if (!fp) return std::nullopt;
  // Only the canonical text of 32 bytes: the decoder lets some bytes outside the alphabet through,
  // so the text must also be what encoding the bytes gives back.
  if (fp->size() != base::base64url_len(32)) return std::nullopt;
  const auto id = base::base64url_decode(*fp);
  // The size check also protects the copy below into a 32-byte array. Encoding again leaves one
  // accepted text per id: if 'w' and 'x' at the end decode to the same bytes, only 'w' passes.
  if (!id || id->size() != 32 || base::base64url_encode(*id) != *fp) return std::nullopt;
  PeerTxt out;
  std::copy(id->begin(), id->end(), out.device_id.begin());
  if (auto s = txt.get("s"); s && s->size() <= 64 && is_hex_text(*s)) out.session = std::move(*s);
  std::vector<platform::Ipv4Address> kept;
  for (const auto& a : service.addresses) {
    if (platform::is_private_ipv4(a)) kept.push_back(a);
  }
  // unique removes only neighbouring duplicates, so the sort must come first.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  // Checked after filtering, which is what keeps a returned PeerTxt from having no addresses.
  if (kept.empty()) return std::nullopt;
  for (const auto& a : kept) out.addresses.emplace_back(a, service.port);
  if (txt.get("h") == std::optional<std::string>("1")) out.host = peer_txt_name_platform(txt);
  return out;
}

bool mdns_interface_filter(const platform::InterfaceAddress& interface) {
  // Once the address is private and the interface up, point-to-point alone decides, and true means
  // off.
  if (interface.ipv4 && platform::is_private_ipv4(*interface.ipv4) && interface.up) return interface.point_to_point;
  return true;
}

std::vector<platform::Ipv4Address> local_ipv4_addresses(platform::Mdns& mdns) {
  auto listing = mdns.list_interfaces();
  std::vector<platform::Ipv4Address> out;
  if (!listing) return out;
  for (const auto& i : *listing) {
    // The filter returns false only for an entry that has an IPv4 address, which is what allows
    // the dereference.
    if (!mdns_interface_filter(i)) out.push_back(*i.ipv4);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zorvane::peer
