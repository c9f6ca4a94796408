// The cloud sync engine's settings with their defaults, its back-off rule, and the guard that one
// running media download holds in the download registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/mutex.hpp"

namespace zorvane::sync {

// The settings of one engine, fixed when it is built. The defaults are the product's.
struct SyncConfig {
  std::uint64_t batch_size = 100;  // pending operations pushed at a time; 0 counts as 1
  std::chrono::milliseconds retry_base{1000};
  std::chrono::milliseconds retry_cap{60000};
  std::chrono::milliseconds idle_wait{60000};              // longest sleep of the main loop
  std::chrono::milliseconds stream_ping_interval{30000};
  std::chrono::milliseconds stream_silence_limit{90000};   // give the stream up after this silence
  std::chrono::milliseconds stream_open_deadline{30000};

  [[nodiscard]] std::uint64_t effective_batch_size() const noexcept { return batch_size == 0 ? 1 : batch_size; }
};

// The back-off delay of attempt n (counted from 0): base × 2^min(n, 20), never above the cap; a
// product that would overflow gives the cap. With the defaults 1, 2, 4, 8, 16, 32, then 60 s.
[[nodiscard]] std::chrono::milliseconds backoff_delay(const SyncConfig& config, std::uint32_t attempt) noexcept;

// The media downloads running now and the last failure text of each item. Thread-safe.
class DownloadRegistry : public std::enable_shared_from_this<DownloadRegistry> {
 public:
  class TransferGuard;

  [[nodiscard]] static std::shared_ptr<DownloadRegistry> create() {
    return std::shared_ptr<DownloadRegistry>(new DownloadRegistry());
  }

  // Registers a running download of the item; none when one already runs for it.
  [[nodiscard]] std::optional<TransferGuard> begin(const std::string& item_id);
  [[nodiscard]] bool running(const std::string& item_id) const;
  [[nodiscard]] std::optional<std::string> last_failure(const std::string& item_id) const;

 private:
  DownloadRegistry() = default;
  mutable base::Mutex mu_;
  std::set<std::string> running_ GUARDED_BY(mu_);
  std::map<std::string, std::string> failures_ GUARDED_BY(mu_);
};

// Held by one download attempt. Dropping it removes the item from the running table and, when the
// attempt set a failure text, records it as the item's last failure, both under one lock, so no
// reader sees the item neither running nor failed. The drop never removes a last failure and
// never fails.
class DownloadRegistry::TransferGuard {
 public:
  TransferGuard(TransferGuard&& other) noexcept
      : registry_(std::move(other.registry_)), item_id_(std::move(other.item_id_)), failure_(std::move(other.failure_)) {}
  TransferGuard& operator=(TransferGuard&&) = delete;
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard();

  void set_failure(std::string text) { failure_ = std::move(text); }

 private:
  friend class DownloadRegistry;
  TransferGuard(std::shared_ptr<DownloadRegistry> registry, std::string item_id)
      : registry_(std::move(registry)), item_id_(std::move(item_id)) {}
  std::shared_ptr<DownloadRegistry> registry_;
  std::string item_id_;
  std::optional<std::string> failure_;
};

}  // namespace zorvane::sync
