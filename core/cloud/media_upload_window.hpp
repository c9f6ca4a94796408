// Block transfers kept in flight side by side: the media upload sends several sealed blocks at
// once and the media download fetches several ahead of the one it opens (each a base::Flight).
#pragma once

#include <cstddef>

namespace zorvane::cloud {

// How many block requests one upload or download keeps going at once.
inline constexpr std::size_t kBlocksInFlight = 4;

}  // namespace zorvane::cloud
