// The store's connections, inside core/store only: the writer's guard, the pool of read
// connections and its guard, and the bodies of `Store::write`, `write_in_generation` and
// `read_snapshot`. A file outside core/store never includes this header (scripts/check-layers
// refuses it): it reaches the history through the `Store` methods and the free functions over
// `Store&` of the public headers.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

class ConnPool;

// The guard of one borrowed read connection; the connection goes back to the pool when the guard
// is released or destroyed.
class PooledConn {
 public:
  PooledConn(PooledConn&& other) noexcept;
  PooledConn& operator=(PooledConn&&) = delete;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn() { release(); }

  // Stops the process ("pooled connection present") when the guard no longer holds a connection.
  [[nodiscard]] sql::Connection& operator*() const;
  [[nodiscard]] sql::Connection* operator->() const { return &**this; }
  void release();

 private:
  friend class ConnPool;
  PooledConn(ConnPool* pool, std::unique_ptr<sql::Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  ConnPool* pool_;
  std::unique_ptr<sql::Connection> conn_;
};

// Three read-only connections handed out last-in, first-out under a condition variable.
class ConnPool {
 public:
  explicit ConnPool(std::vector<std::unique_ptr<sql::Connection>> conns) : conns_(std::move(conns)) {}
  // Blocks (without a time limit) while every connection is borrowed.
  [[nodiscard]] PooledConn get();
  [[nodiscard]] std::size_t available() const;

 private:
  friend class PooledConn;
  void put_back(std::unique_ptr<sql::Connection> conn);
  mutable base::Mutex mutex_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<sql::Connection>> conns_ GUARDED_BY(mutex_);
};

// Opens the three read connections on `db_path` with the reader PRAGMAs.
// Each gets `damage_hook` (see `sql::Connection::set_damage_hook`) when one is given.
[[nodiscard]] StoreResult<std::unique_ptr<ConnPool>> open_read_pool(
    const std::filesystem::path& db_path, const sql::DamageHook& damage_hook = {});

// Holds the writer mutex; through it the caller reaches the writer connection.
class WriterGuard {
 public:
  [[nodiscard]] sql::Connection& conn() const { return *conn_; }
  [[nodiscard]] sql::Connection* operator->() const { return conn_; }
  [[nodiscard]] sql::Connection& operator*() const { return *conn_; }
  // The sync account token: work started for the current account reads it first and hands it back;
  // writers refuse the work when it is no longer the same object.
  [[nodiscard]] const std::shared_ptr<const ResetGeneration>& reset_generation() const;
  void replace_reset_generation();

 private:
  friend class Store;
  WriterGuard(Store* store, std::unique_lock<base::Mutex> lock, sql::Connection* conn)
      : store_(store), lock_(std::move(lock)), conn_(conn) {}
  Store* store_;
  std::unique_lock<base::Mutex> lock_;
  sql::Connection* conn_;
};

// core/store's way to the store's connections and write paths, which `Store` keeps private so
// that no caller outside core/store reaches them: the free functions over `Store&` (and the tests,
// through core/store/testing/raw_db.hpp) go through these.
struct StoreAccess {
  [[nodiscard]] static WriterGuard writer(Store& store);
  [[nodiscard]] static PooledConn read(Store& store);
  [[nodiscard]] static ConnPool& read_pool(Store& store);
  template <class F, class A = sql::NothingAfterCommit>
  [[nodiscard]] static decltype(auto) write(Store& store, F&& feature, sql::BeginMode mode = Store::kBeginMode,
                                            A&& after_commit = {}) {
    return store.write(std::forward<F>(feature), mode, std::forward<A>(after_commit));
  }
  template <class F, class A = sql::NothingAfterCommit>
  [[nodiscard]] static decltype(auto) write_in_generation(Store& store, F&& feature, A&& after_commit = {}) {
    return store.write_in_generation(std::forward<F>(feature), std::forward<A>(after_commit));
  }
  template <class F>
  [[nodiscard]] static decltype(auto) read_snapshot(Store& store, F&& feature) {
    return store.read_snapshot(std::forward<F>(feature));
  }
};

inline PooledConn Store::read() { return read_pool_->get(); }
inline ConnPool& Store::read_pool() { return *read_pool_; }

template <class F, class A>
auto Store::write(F&& feature, sql::BeginMode mode, A&& after_commit) -> std::invoke_result_t<F&, sql::Transaction&> {
  auto w = writer();
  return sql::run_transaction(w.conn(), mode, feature, after_commit);
}

template <class F, class A>
auto Store::write_in_generation(F&& feature, A&& after_commit)
    -> std::invoke_result_t<F&, sql::Transaction&, const std::shared_ptr<const ResetGeneration>&> {
  auto w = writer();
  const auto generation = w.reset_generation();
  return sql::run_transaction(
      w.conn(), kBeginMode, [&](sql::Transaction& tx) { return feature(tx, generation); },
      [&](const auto&... value) { after_commit(w, value...); });
}

template <class F>
auto Store::read_snapshot(F&& feature) -> std::invoke_result_t<F&, sql::Transaction&> {
  auto conn = read();
  return sql::run_transaction(*conn, sql::BeginMode::Deferred, feature);
}

inline WriterGuard StoreAccess::writer(Store& store) { return store.writer(); }
inline PooledConn StoreAccess::read(Store& store) { return store.read(); }
inline ConnPool& StoreAccess::read_pool(Store& store) { return store.read_pool(); }

}  // namespace zorvane::store
