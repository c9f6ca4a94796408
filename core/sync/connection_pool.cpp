/*
 * Keeps idle connections for reuse and ties them to the life of their io_context. give_back stores
 * a connection through a service of its context, which also remembers the pool; take searches the
 * pool from the newest end for one of the same context. When the context shuts down, the service
 * refuses further connections and has each remembered pool that still exists drop its own. Locks
 * nest in one order, service before pool.
 */
#include "core/sync/connection_pool.hpp"
#include "base/mutex.hpp"

#include <poll.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zorvane::sync {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Lives in each io_context a pooled connection belongs to; when the context shuts down (before
// its sockets' services do) it closes that context's idle connections in every pool, and from then
// on no connection of that context is kept.
class IdleConnectionsService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit IdleConnectionsService(asio::execution_context& ctx) : service(ctx) {}

  // Runs `keep` under the service's lock unless the context is shutting down: false then.
  template <class F>
  bool while_running(const std::shared_ptr<ConnectionPool>& pool, F&& keep) {
    // Held while `keep` runs, so shutdown cannot slip in between the check of stopped_ and the
    // insertion and leave a connection behind.
    base::MutexLock lock(mu_);
    if (stopped_) return false;
    std::erase_if(pools_, [](const std::weak_ptr<ConnectionPool>& p) { return p.expired(); });
    const bool known = std::any_of(pools_.begin(), pools_.end(), [&](const std::weak_ptr<ConnectionPool>& p) {
      // Neither orders before the other when both share one control block, so this finds the same
      // pool without locking the weak pointer.
      return !p.owner_before(pool) && !pool.owner_before(p);
    });
    if (!known) pools_.push_back(pool);
    keep();
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ConnectionPool>> pools;
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
      // Taken out under the lock but visited after it is released, so drop_context takes the
      // pool's lock without this one held.
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->drop_context(&context());
    }
  }

  base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::weak_ptr<ConnectionPool>> pools_ GUARDED_BY(mu_);
};

}  // namespace

PooledConnection::PooledConnection(asio::any_io_executor strand_ex, asio::execution_context& ctx)
    : strand(std::move(strand_ex)), context(&ctx), tcp(std::make_unique<beast::tcp_stream>(strand)) {
  // Registered after the socket's own services, so it shuts down before them.
  (void)asio::use_service<IdleConnectionsService>(ctx);
}

PooledConnection::~PooledConnection() { close(); }

beast::tcp_stream& PooledConnection::lowest() { return stream ? stream->next_layer() : *tcp; }

void PooledConnection::close() noexcept {
  // lowest() dereferences one of the two pointers, so at least one must be set.
  if (!tcp && !stream) return;
  boost::system::error_code ignored;
  auto& socket = lowest().socket();
  if (!socket.is_open()) return;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool PooledConnection::quiet() {
  auto& socket = lowest().socket();
  if (!socket.is_open()) return false;
  // Bytes OpenSSL has already decrypted are no longer in the socket, so poll would not report
  // them.
  if (stream && stream->secure() && SSL_pending(stream->tls().native_handle()) > 0) return false;
  pollfd p{};
  p.fd = socket.native_handle();
  p.events = POLLIN | POLLRDHUP;
  // A zero timeout makes this a check without waiting. Data, a hang-up (n > 0) and a failed poll
  // (n < 0) all count as not quiet.
  const int n = ::poll(&p, 1, 0);
  return n == 0;
}

asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  asio::any_io_executor base = ex;
  for (;;) {
    if (const auto* s = base.target<asio::strand<asio::any_io_executor>>()) {
      // `s` points into `base`, so the inner executor is copied out before `base` is overwritten.
      // The loop repeats to peel nested strands.
      asio::any_io_executor inner = s->get_inner_executor();
      base = std::move(inner);
      continue;
    }
    if (const auto* s = base.target<asio::strand<asio::io_context::executor_type>>()) {
      asio::any_io_executor inner = s->get_inner_executor();
      base = std::move(inner);
      continue;
    }
    break;
  }
  return asio::make_strand(base);
}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<PooledConnection> ConnectionPool::take(asio::execution_context& ctx) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<PooledConnection>> stale;
  std::unique_ptr<PooledConnection> found;
  {
    base::MutexLock lock(mu_);
    for (auto it = idle_.end(); it != idle_.begin() && !found;) {
      --it;
      if ((*it)->context != &ctx) continue;
      std::unique_ptr<PooledConnection> c = std::move(*it);
      // erase returns the position after the removed element, so the next --it lands on the one
      // before it: from [A, B, C], removing C leads to B.
      it = idle_.erase(it);
      // An age of exactly 30 seconds still passes, matching the strict comparison in give_back.
      if (now - c->idle_since <= kMaxIdleAge && c->quiet()) {
        found = std::move(c);
      } else {
        stale.push_back(std::move(c));
      }
    }
  }
  return found;  // `stale` closes its connections here, outside the lock
}

void ConnectionPool::give_back(std::unique_ptr<PooledConnection> conn) {
  if (!conn) return;
  conn->idle_since = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<PooledConnection>> dropped;
  auto& service = asio::use_service<IdleConnectionsService>(*conn->context);
  auto keep = [&] {
    base::MutexLock lock(mu_);
    const auto now = conn->idle_since;
    // Sweeps out expired connections of every context, not just the one given back.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idle_since > kMaxIdleAge) {
        dropped.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    // With 8 idle, the front goes first, so the count is 8 again after the push.
    if (idle_.size() >= kMaxIdle) {
      dropped.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
    idle_.push_back(std::move(conn));
  };
  // shared_from_this needs the pool to be owned by a shared_ptr. On false, `keep` did not run, so
  // `conn` is still held here and is closed when `dropped` goes, after both locks are released.
  if (!service.while_running(shared_from_this(), keep)) dropped.push_back(std::move(conn));
}

void ConnectionPool::drop_context(const asio::execution_context* ctx) {
  // Declared before the lock, so it is destroyed after the unlock and the sockets close outside
  // it.
  std::vector<std::unique_ptr<PooledConnection>> dropped;
  base::MutexLock lock(mu_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    if ((*it)->context == ctx) {
      dropped.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ConnectionPool::idle_count() const {
  base::MutexLock lock(mu_);
  return idle_.size();
}

}  // namespace zorvane::sync
