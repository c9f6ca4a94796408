#include "desktop/ipc/peer_records.hpp"

namespace zorvane::desktop::ipc {

PeerStateDto peer_state_dto(std::optional<PeerGroupDto> group, std::optional<PeerProblem> problem) {
  if (!group) return PeerStateDto{};
  return PeerStateDto{std::move(group), problem};
}

PeerPairingShowDto::~PeerPairingShowDto() {
  wipe_string(code);
  wipe_string(link);
}

}  // namespace zorvane::desktop::ipc
