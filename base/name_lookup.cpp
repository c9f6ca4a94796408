#include "base/name_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/mutex.hpp"
#include "base/signal.hpp"
#include "base/thread.hpp"

namespace zorvane::base {
namespace {

using boost::system::error_code;

// getaddrinfo's failures as Asio's resolver reports them.
error_code addrinfo_error(int rc, int saved_errno) {
  switch (rc) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    case EAI_SYSTEM:
      return error_code(saved_errno, boost::system::system_category());
    default:  // EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY and what else a system adds
      return asio::error::host_not_found;
  }
}

// What the lookup answered. Shared with the lookup, which may answer after the waiter left.
struct Answer {
  Signal answered;
  Mutex mu;
  std::optional<std::pair<error_code, LookupAddresses>> got GUARDED_BY(mu);
};

// The lookups of one NameLookup that are running: a thread for each host and port being looked
// up, at most kLookupThreadLimit of them, each with the waiters of its answer. Shared by the
// NameLookup and its threads, which may outlive it and every waiter.
class LookupThreads {
 public:
  explicit LookupThreads(BlockingResolve resolve) : resolve_(std::move(resolve)) {}

  // Joins the lookup of host:port in flight, or starts one on a thread of its own; beyond the
  // bound, or when the system has no thread to give, answers at once with a temporary failure.
  static void look_up(const std::shared_ptr<LookupThreads>& self, const std::string& host, const std::string& port,
                      LookupDone done) {
    Key key{host, port};
    {
      MutexLock lock(self->mu_);
      if (auto it = self->waiting_.find(key); it != self->waiting_.end()) {
        it->second.push_back(std::move(done));
        return;
      }
      if (self->threads_ >= kLookupThreadLimit) {
        lock.unlock();
        done(asio::error::host_not_found_try_again, {});
        return;
      }
      self->waiting_[key].push_back(std::move(done));
      ++self->threads_;
    }
    try {
      // The thread owns its copies of the key and a share of this state, nothing of the caller's.
      start_unjoined_thread([self, key]() {
        set_thread_name("zorvane-name-lookup");
        auto [ec, addresses] = self->resolve_(key.first, key.second);
        self->answer(key, ec, addresses);
        MutexLock lock(self->mu_);
        --self->threads_;  // the thread's last step: it counts until its waiters have their answer
      });
    } catch (const std::system_error&) {
      {
        MutexLock lock(self->mu_);
        --self->threads_;
      }
      self->answer(key, make_error_code(boost::system::errc::resource_unavailable_try_again), {});
    }
  }

 private:
  using Key = std::pair<std::string, std::string>;  // host, port

  // Gives every waiter of `key`'s lookup its answer; a lookup asked for after this starts anew.
  void answer(const Key& key, error_code ec, const LookupAddresses& addresses) {
    std::vector<LookupDone> waiters;
    {
      MutexLock lock(mu_);
      auto it = waiting_.find(key);
      if (it == waiting_.end()) return;
      waiters = std::move(it->second);
      waiting_.erase(it);
    }
    for (auto& done : waiters) done(ec, addresses);
  }

  const BlockingResolve resolve_;
  Mutex mu_;
  std::map<Key, std::vector<LookupDone>> waiting_ GUARDED_BY(mu_);  // the lookups in flight
  std::size_t threads_ GUARDED_BY(mu_) = 0;                         // started and not yet ended
};

}  // namespace

std::pair<error_code, LookupAddresses> system_resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  const int saved_errno = errno;
  if (rc != 0) return {addrinfo_error(rc, saved_errno), {}};
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  LookupAddresses addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, entry->ai_addr, sizeof in);
      addresses.emplace_back(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ai_addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v6(bytes, in6.sin6_scope_id));
    }
  }
  return {error_code{}, std::move(addresses)};
}

NameLookup lookup_on_own_thread(BlockingResolve resolve) {
  auto threads = std::make_shared<LookupThreads>(std::move(resolve));
  return [threads](const asio::any_io_executor&, const std::string& host, const std::string& port, LookupDone done) {
    error_code literal_ec;
    const auto literal = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) {
      done(error_code{}, {literal});
      return;
    }
    LookupThreads::look_up(threads, host, port, std::move(done));
  };
}

void system_name_lookup(const asio::any_io_executor& ex, const std::string& host, const std::string& port,
                        LookupDone done) {
  // One for the whole process, so that its bound of threads is the process's: every caller of the
  // system's resolver shares it. Never destroyed: a lookup may be asked for, and a thread may
  // end, while the process exits.
  static const NameLookup* const process_lookup = new NameLookup(lookup_on_own_thread(system_resolve));
  (*process_lookup)(ex, host, port, std::move(done));
}

Task<tl::expected<LookupAddresses, error_code>> lookup_host(std::string host, std::string port,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            NameLookup lookup) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto answer = std::make_shared<Answer>();
  LookupDone done = [answer](error_code ec, LookupAddresses found) {
    {
      MutexLock lock(answer->mu);
      if (!answer->got) answer->got.emplace(ec, std::move(found));
    }
    answer->answered.notify();
  };
  if (!lookup) lookup = system_name_lookup;
  lookup(ex, host, port, std::move(done));

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, deadline);
  auto raced = co_await (wait_signal(answer->answered) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    // The timer ends this way too when the race itself is cancelled: that is the caller's cancel.
    if (std::get<0>(std::get<1>(raced)) == asio::error::operation_aborted) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return tl::unexpected(error_code(boost::beast::error::timeout));
  }
  std::pair<error_code, LookupAddresses> got;
  {
    MutexLock lock(answer->mu);
    got = std::move(*answer->got);
  }
  if (got.first) co_return tl::unexpected(got.first);
  co_return std::move(got.second);
}

}  // namespace zorvane::base
