/*
 * Builds the wanted advert from the runtime's state, compares it with the last one handed over,
 * and calls the advertiser on a difference or when forced.
 */
#include "core/peer/discovery/advertising.hpp"
#include "base/mutex.hpp"


namespace zorvane::peer {

void refresh_advertising(AdvertSlot& slot, const AdvertInputs& inputs, Advertiser& advertiser, bool force,
                         const AdvertLog& log) {
  base::MutexLock lock(slot.mu);
  if (inputs.closing()) return;
  const ListenState listen = inputs.listen_state();
  std::optional<std::string> session = inputs.pairing_session();
  std::optional<AdvertSpec> next;
  // A pairing session is enough without a usable group, but neither counts unless the listener
  // runs.
  if (listen.running && (inputs.in_usable_group() || session)) {
    next = AdvertSpec{inputs.mdns_label(), std::move(session), inputs.host_advertisement(), inputs.device_id(),
                      listen.port};
  }
  if (!next) {
    if (!slot.last) {
      // Nothing was out and nothing is wanted: only force hands over an empty advert, and without
      // a log line.
      if (!force) return;
    } else {
      log(base::LogLevel::Info, "peer: stopped advertising");
    }
    advertiser.set_advert(std::nullopt);
    slot.last.reset();
    return;
  }
  if (slot.last && *slot.last == *next && !force) return;
  log(base::LogLevel::Info,
      "peer: advertising port " + std::to_string(next->port) + (next->session ? " with a pairing session" : ""));
  advertiser.set_advert(next);
  // Moved last, since the log line and the hand-over still read next.
  slot.last = std::move(next);
}

}  // namespace zorvane::peer
