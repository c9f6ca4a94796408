#pragma once
// The identity of one run of the cloud engine. The store keeps the check every cloud-side write
// makes first inside its own transaction (core/store/cloud/sync_session.hpp).

#include "core/store/cloud/sync_session.hpp"

namespace zorvane::cloud {

using CloudSession = store::SyncSession;
using store::session_url_matches;

}  // namespace zorvane::cloud
