// The handle of the user's credential store, under one service name, shared by cloud and LAN sync.
#pragma once

#include <memory>
#include <string>

#include "platform/credential_store.hpp"

namespace zorvane::desktop {

struct CredentialStore {
  std::string service;
  std::shared_ptr<platform::CredentialStore> store;
};

}  // namespace zorvane::desktop
