// A pairing entered while the pairings are being ended (exit, sign-out) must not start a run that
// outlives them: the attempt read when the command began is checked again under the engine slot.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/account/flows/pairing.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zorvane::desktop {
namespace {

using namespace std::chrono_literals;

TEST(PairingAttempt, AnEntryMadeStaleWhileWaitingForTheSlotStartsNothing) {
  testing::TempDir dir;
  auto keychain = std::make_shared<platform::MemoryCredentialStore>();
  testing::RunningCommandApp app(dir.path(), [&](const shell::AppHandle&, ipc::Services& services) {
    attach_sync_services(*services.sync.get(), services.state.get()->core(), keychain, dir.path(),
                         std::make_shared<AutoDownloadMarker>(dir.path()));
  });
  ASSERT_TRUE(app.app().state);
  auto rt = app.app().services->sync.get();

  // The slot is busy (an engine start, say) when the entry arrives; meanwhile every pairing is ended.
  std::optional<base::AsyncMutex::Guard> slot(rt->engine_slot.try_lock());
  ASSERT_TRUE(*slot);
  auto promise = std::make_shared<std::promise<ipc::Reply>>();
  auto reply = promise->get_future();
  ASSERT_TRUE(ipc::handle_invoke(
      app.app().services, app.app().app, ipc::Call{"pairing_enter", "settings",
                               ipc::Payload(json::parse(R"({"input":"ABCD-EFGH-JKLM","serverUrl":"https://sync.example"})").value()),
                               [promise](ipc::Reply r) { promise->set_value(std::move(r)); }}));
  std::this_thread::sleep_for(300ms);  // the command has read its attempt and waits for the slot
  cancel_all_pairings(*rt);
  slot.reset();
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reply.get(), (ipc::Reply{false, R"({"code":"cancelled","message":"Pairing was cancelled"})"}));
  std::lock_guard lock(rt->pairing_mutex);
  EXPECT_TRUE(rt->open_pairings.empty());
  EXPECT_TRUE(rt->pairings->table().live_runs().empty());
}

}  // namespace
}  // namespace zorvane::desktop
