// The media commands' answers while this device is in a LAN group: the original of an item
// fetched from the members now, the cancelling of such a fetch, and the items' media states as
// the group sees them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/peer/media/blob_transfer.hpp"
#include "core/peer/media_state.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "desktop/bridge/command_error.hpp"
#include "desktop/lan_runtime/peer_runtime.hpp"

namespace zorvane::desktop::ipc {

// The UI's error of a failed LAN download: the error's text with the code the pages act on.
[[nodiscard]] CommandError blob_fetch_error_code(const peer::PeerDownloadError& e);

// Fetches the item's original from the group and stores it. One request per item at a time: a
// second one fails at once with "in_progress". While another download of the item runs (an
// automatic one), it waits in 100 ms steps and then tries again.
[[nodiscard]] base::Task<tl::expected<void, CommandError>> download_original_from_peer(std::shared_ptr<PeerLan> lan,
                                                                                       std::string item_id);

// Cancels the item's download asked for here and the group's running download of it (manual or
// automatic). An item without a running download changes nothing.
void cancel_peer_download(PeerLan& lan, std::string_view item_id);

// The record of one item's media state, or none for an item without one to show.
[[nodiscard]] std::optional<json::Value> peer_media_state_value(const std::optional<peer::ItemMediaSource>& source);

// The media states of the ids that have one (one entry per distinct id, in the order given);
// empty without an open group. The first failed store read ends the call ("local"). Blocks.
[[nodiscard]] tl::expected<std::vector<std::pair<std::string, json::Value>>, CommandError> peer_media_states(
    const PeerLan& lan, const std::vector<std::string>& ids);

}  // namespace zorvane::desktop::ipc
