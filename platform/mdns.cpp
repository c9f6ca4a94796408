/*
 * Builds checked mDNS service records, splits and looks up TXT properties, and lists the machine's
 * network interfaces. make_service_record passes the names, addresses and TXT entries through a
 * chain of checks and fills a ServiceRecord only when they all hold; otherwise the caller gets an
 * error text. The interface listing takes no part in those checks, and the functions share no
 * state.
 */
#include "platform/mdns.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace zorvane::platform {

namespace {

// One DNS label of 1 to 63 ASCII letters, digits and hyphens. The length test comes first because
// front() and back() need a non-empty label.
bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return label.front() != '-' && label.back() != '-';
}

bool is_service_type(std::string_view type) {
  // "_name._tcp.local." with a name label of 1 to 15 bytes.
  constexpr std::string_view tcp = "._tcp.local.";
  constexpr std::string_view udp = "._udp.local.";
  // The shortest type is an underscore, one name byte and the tail. The two tails have equal
  // length, so one size serves both: "_http._tcp.local." has 17 bytes, the tail 12, which leaves
  // 17 - 12 - 1 = 4 for "http".
  if (type.size() < 2 + tcp.size() || type.front() != '_') return false;
  const std::string_view tail = type.substr(type.size() - tcp.size());
  if (tail != tcp && tail != udp) return false;
  const std::string_view name = type.substr(1, type.size() - tcp.size() - 1);
  return !name.empty() && name.size() <= 15 && is_host_label(name);
}

// "." and "\" in an instance name are escaped in a full name.
std::string escape_instance(std::string_view instance) {
  std::string out;
  out.reserve(instance.size());
  for (char c : instance) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool is_private_ipv4(const Ipv4Address& address) noexcept {
  const auto b = address.to_bytes();
  // The mask keeps the top four bits, so 172.16 to 172.31 match (31 & 0xF0 is 16) and 172.32 does
  // not. Link-local 169.254 counts as private here too.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

// Gives one element per address, not per interface, so a name can appear several times. An IPv6
// address still yields an element, with ipv4 left as constructed.
tl::expected<std::vector<InterfaceAddress>, std::string> list_system_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return tl::unexpected(std::string("interface listing failed: ") + std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name;
    entry.index = if_nametoindex(it->ifa_name);
    // IFF_RUNNING is the operational state; IFF_UP only says the interface was switched on.
    entry.up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
    entry.point_to_point = (it->ifa_flags & IFF_POINTOPOINT) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      // The kernel's address is in network byte order; Ipv4Address is given the host-order number.
      entry.ipv4 = Ipv4Address(ntohl(sin.sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family != AF_INET6) {
      continue;  // link-layer entries carry no address to advertise
    }
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

// The first entry whose key matches, ignoring ASCII case, decides. A key without a value and a
// value that is not UTF-8 both read as an empty string; nullopt means only that the key is absent.
std::optional<std::string> TxtProperties::get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (!base::iequals_ascii(e.key, key)) continue;
    if (!e.value || !base::is_valid_utf8(*e.value)) return std::string();
    return *e.value;
  }
  return std::nullopt;
}

// Splits at the first '=' only: "a=b=c" gives key "a" and value "b=c". "a=" has an empty value,
// while "a" has none.
TxtProperty txt_property_from_entry(std::string_view entry) {
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos) return TxtProperty{std::string(entry), std::nullopt};
  return TxtProperty{std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
}

std::string ServiceRecord::full_name() const { return escape_instance(instance) + "." + service_type; }

tl::expected<ServiceRecord, std::string> make_service_record(std::string service_type, std::string instance,
                                                             std::string host_name,
                                                             std::vector<Ipv4Address> addresses,
                                                             std::uint16_t port, TxtProperties txt) {
  if (!is_service_type(service_type)) return tl::unexpected("bad mDNS service type '" + service_type + "'");
  if (instance.empty() || instance.size() > 63) return tl::unexpected(std::string("bad mDNS instance name length"));
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control characters.
  for (unsigned char c : instance) {
    if (c < 0x20 || c == 0x7F) return tl::unexpected(std::string("control character in mDNS instance name"));
  }
  if (!base::is_valid_utf8(instance)) return tl::unexpected(std::string("mDNS instance name is not UTF-8"));
  constexpr std::string_view local = ".local.";
  bool host_ok = host_name.size() > local.size() && host_name.size() <= 255 &&
                 host_name.compare(host_name.size() - local.size(), local.size(), local) == 0;
  if (host_ok) {
    std::string_view rest(host_name.data(), host_name.size() - local.size());
    while (host_ok) {
      const auto dot = rest.find('.');
      // Without a further dot, substr takes the rest as the last label. For "a.b.local." the
      // labels are "a" and "b"; "a..local." fails on the empty one.
      host_ok = is_host_label(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  if (!host_ok) return tl::unexpected("bad mDNS host name '" + host_name + "'");
  if (addresses.empty()) return tl::unexpected(std::string("no address for the mDNS record"));
  for (const auto& e : txt.entries()) {
    if (e.key.empty() || e.key.size() > 9) return tl::unexpected("bad TXT key length '" + e.key + "'");
    for (char c : e.key) {
      if (c < 0x20 || c > 0x7E || c == '=') return tl::unexpected(std::string("bad character in TXT key"));
    }
    // The '=' counts only when there is a value: key "id" with 252 value bytes makes 2 + 1 + 252 =
    // 255 and just fits.
    const std::size_t size = e.key.size() + (e.value ? 1 + e.value->size() : 0);
    if (size > 255) return tl::unexpected("TXT entry '" + e.key + "' is longer than 255 bytes");
  }
  ServiceRecord r;
  r.service_type = std::move(service_type);
  r.instance = std::move(instance);
  r.host_name = std::move(host_name);
  r.addresses = std::move(addresses);
  r.port = port;
  r.txt = std::move(txt);
  return r;
}

}  // namespace zorvane::platform
