// What the program's entry opens the platform's services with, and the entry's inputs that the
// setup step reads again (the commands reach it through their handles).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <tl/expected.hpp>

#include "base/mutex.hpp"
#include "desktop/common/env.hpp"
#include "desktop/state/state.hpp"
#include "platform/clipboard.hpp"
#include "platform/credential_store.hpp"
#include "platform/hotkey.hpp"
#include "platform/paste_target.hpp"
#include "platform/watcher.hpp"

namespace zorvane::desktop {

using ClipboardOpener = std::function<tl::expected<std::shared_ptr<platform::Clipboard>, platform::PlatformError>()>;
// The global hotkeys and the window system (for the paste target), opened by setup. Without them
// every hotkey registration fails and no paste target is captured; the program still runs.
using HotkeysOpener = std::function<std::shared_ptr<platform::HotkeyBackend>()>;
using WindowsOpener = std::function<tl::expected<std::shared_ptr<platform::WindowSystem>, platform::PlatformError>()>;
// The clipboard writer and the paste's input; without them a paste fails "internal".
using PasteOpener = std::function<tl::expected<PasteServices, platform::PlatformError>()>;
// The credential store of a service name; the desktop's Secret Service keyring when none is given.
using CredentialsOpener = std::function<std::shared_ptr<platform::CredentialStore>(const std::string& service)>;

// The entry's inputs that the setup step reads again.
struct StoreClosing {
  base::Mutex mutex;
  std::condition_variable cv;
  bool open GUARDED_BY(mutex) = false;
};

struct EntryConfig {
  std::shared_ptr<const Environment> env;
  ClipboardOpener open_clipboard;
  HotkeysOpener open_hotkeys;
  WindowsOpener open_windows;
  platform::WatcherOptions watcher_options;
  PasteOpener open_paste;
  CredentialsOpener open_credentials;
  // Whether the history is open: set by the setup, cleared when the store has closed.
  std::shared_ptr<StoreClosing> opened_store = std::make_shared<StoreClosing>();
};

}  // namespace zorvane::desktop
