// What the LAN runtime's tests share: a free loopback port, and the parts of a runtime that
// listens, dials and advertises on loopback only, with its keys in memory.
// Tests only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/store/store.hpp"
#include "base/async.hpp"
#include "desktop/lan_runtime/peer_runtime.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zorvane::desktop::testing {

// A port nobody listens on at the moment of asking.
inline std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A runtime's parts on `rt`: bound to 127.0.0.1 on `port`, reporting 127.0.0.1 as its address, its
// identity in a fresh in-memory credential store.
inline PeerLanParts loopback_lan_parts(std::filesystem::path dir, std::shared_ptr<store::Store> store,
                                       base::Runtime& rt, std::uint16_t port = free_loopback_port()) {
  PeerLanParts parts;
  parts.data_dir = std::move(dir);
  parts.store = std::move(store);
  parts.keychain = std::make_shared<platform::MemoryCredentialStore>();
  parts.executor = rt.executor();
  parts.pool = &rt.blocking();
  parts.settings.listen_port = port;
  parts.settings.node.bind_address = boost::asio::ip::make_address_v4("127.0.0.1");
  parts.settings.advertised_ipv4 = boost::asio::ip::make_address_v4("127.0.0.1");
  return parts;
}

}  // namespace zorvane::desktop::testing
