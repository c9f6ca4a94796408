// Name lookups that nobody waits on past their bound. getaddrinfo cannot be cancelled and may take
// minutes (a DNS server that does not answer), so a lookup runs on a thread of its own that owns
// copies of its inputs and is let go: the waiter leaves at its deadline or its cancellation, a later
// lookup never queues behind it, and no run-time's end joins it. A lookup's late answer lands in a
// state the lookup shares and touches nothing of the waiter's.
//
// Such threads are bounded in number, since each may sleep in the resolver for minutes while its
// waiters come back every few seconds: a lookup of a host and port already being looked up waits
// for that lookup's answer instead of starting a thread, and at most kLookupThreadLimit threads run
// at once; a lookup beyond them fails at once with a temporary failure, as one to a DNS server that
// does not answer would, and is tried again by its caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "base/async.hpp"

namespace zorvane::base {

using LookupAddresses = std::vector<boost::asio::ip::address>;

// The most lookup threads a NameLookup of lookup_on_own_thread has alive at once.
inline constexpr std::size_t kLookupThreadLimit = 16;

// Finds the addresses of a host. It is started on an I/O thread and must not block it; it calls
// `done` once, from any thread (or at once, on the caller's), with the addresses or the error, and
// may answer late or never. Whoever waits stops waiting at its own bound; `done` may still be
// called after that, so it holds everything it touches.
using LookupDone = std::function<void(boost::system::error_code, LookupAddresses)>;
using NameLookup = std::function<void(const boost::asio::any_io_executor&, const std::string& host,
                                      const std::string& port, LookupDone done)>;

// A lookup that blocks until it has the answer (getaddrinfo's shape). It runs on a thread that owns
// the strings it is given, so it may take as long as it takes.
using BlockingResolve = std::function<std::pair<boost::system::error_code, LookupAddresses>(const std::string& host,
                                                                                             const std::string& port)>;

// getaddrinfo for a stream socket, the port a number: what the system resolves (/etc/hosts,
// nsswitch, systemd-resolved) resolves here. Blocks; see system_name_lookup.
[[nodiscard]] std::pair<boost::system::error_code, LookupAddresses> system_resolve(const std::string& host,
                                                                                   const std::string& port);

// A NameLookup that runs `resolve` on a thread of its own for each host and port in flight, let go
// unjoined (base/thread.hpp). Every lookup of a host and port asked for while one of it runs gets
// that one's answer (each waiter still leaving at its own deadline or cancel); once it has answered,
// the next lookup of it starts anew. At most kLookupThreadLimit such threads live at once; a lookup
// that would need one more answers host_not_found_try_again at once, and a thread that cannot be
// started answers resource_unavailable_try_again at once. A literal address is answered at once,
// without a thread. The count and the lookups in flight belong to the returned NameLookup and its
// copies (shared with its threads, which may outlive them): two of them share nothing.
[[nodiscard]] NameLookup lookup_on_own_thread(BlockingResolve resolve);

// The system's resolver: one lookup_on_own_thread(system_resolve) for the whole process, so its
// bound is the process's: every caller in the process shares its kLookupThreadLimit threads.
void system_name_lookup(const boost::asio::any_io_executor& ex, const std::string& host, const std::string& port,
                        LookupDone done);

// Looks `host` up through `lookup` (system_name_lookup when empty) and waits for the answer until
// `deadline`. Ends with boost::beast::error::timeout at the deadline, and by throwing
// operation_aborted when the coroutine is cancelled (as every wait of base/async.hpp), both at once,
// without waiting for the lookup. Otherwise the lookup's error, or its addresses (maybe none).
[[nodiscard]] Task<tl::expected<LookupAddresses, boost::system::error_code>> lookup_host(
    std::string host, std::string port, std::chrono::steady_clock::time_point deadline, NameLookup lookup = {});

}  // namespace zorvane::base
