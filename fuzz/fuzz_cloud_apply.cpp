// Applies what the sync server hands out to a store, as the catch-up does: the input is a pulled
// page (read as the client reads it) and its operations go through the page's store step. The
// server cannot seal items but can send any sealed item it holds under any id, type, device,
// order or sequence number: "$ITEM0".."$ITEM3" stand for items sealed under the account's key by
// another device (texts, two of them equal), "$ID0".."$ID3" for their ids, "$DEV" for that device
// and "$SELF" for this one. Nothing may crash, a page applies whole or not at all, and last_seq
// never goes back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/cloud/apply_page.hpp"
#include "core/cloud/session.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/sync/ops_records.hpp"
#include "crypto/item_seal.hpp"
#include "crypto/keys.hpp"
#include "fuzz_support.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zcr = zorvane::crypto;
namespace zpr = zorvane::proto;
using zorvane::fuzzing::die;
using zorvane::fuzzing::replace_all;

namespace {

constexpr const char* kName = "fuzz_cloud_apply";
const std::string kSelf = "01HZX8K2M4N6P8Q0R2S4T600WR";
const std::string kOther = "01HZX8K2M4N6P8Q0R2S4T600WS";

std::string item_id(int n) { return "01HZX8K2M4N6P8Q0R2S4T600A" + std::string(1, "0123"[n]); }

const zcr::ItemKeys& keys() {
  static const zcr::ItemKeys k = [] {
    zorvane::Key32 dk;
    for (std::size_t i = 0; i < dk.size(); ++i) dk[i] = static_cast<std::uint8_t>(7 + i);
    return zcr::derive_item_keys(dk);
  }();
  return k;
}

// The sealed items' JSON forms.
const std::vector<std::string>& sealed_items() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    const char* texts[] = {"first text", "second text", "first text", "a longer text\nwith two lines"};
    for (int i = 0; i < 4; ++i) {
      zpr::ItemPayload payload;
      payload.text = texts[i];
      payload.source_app = "editor";
      payload.char_count = zorvane::base::utf8_scalar_count(payload.text).value_or(0);
      const std::string preview = "preview";
      const std::string id = item_id(i);
      const zcr::PlainItem<zpr::ItemPayload> plain{
          .id = id,
          .device_id = kOther,
          .payload = payload,
          .preview = zcr::Bytes(reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()),
          .created_at = 1'700'000'000'000 + i,
          .size = payload.text.size(),
      };
      auto sealed = zcr::seal_item_payload(keys(), plain);
      if (!sealed) die(kName, "sealing failed", sealed.error().message());
      out.push_back(zorvane::json::to_json(*sealed).value());
    }
    return out;
  }();
  return v;
}

const std::filesystem::path& data_dir() { return zorvane::fuzzing::own_temp_dir("zorvane-fuzz-cloud-apply"); }

std::int64_t last_seq(zs::Store& store) {
  auto w = zorvane::store::StoreAccess::writer(store);
  auto v = w->query_row("SELECT last_seq FROM sync_state WHERE id = 1",
                        [](const zs::sql::Statement& st) { return st.get_opt_i64(0); });
  if (!v) die(kName, "last_seq unreadable", v.error().message());
  if (!*v || !**v) return -1;
  return ***v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.size() > 65536) return 0;
  for (int i = 0; i < 4; ++i) {
    replace_all(text, "$ITEM" + std::to_string(i), sealed_items()[static_cast<std::size_t>(i)]);
    replace_all(text, "$ID" + std::to_string(i), item_id(i));
  }
  replace_all(text, "$DEV", kOther);
  replace_all(text, "$SELF", kSelf);
  auto page = zorvane::sync::GetOpsResponseWire::from_json(text);
  if (!page) return 0;

  zorvane::fuzzing::remove_tree(data_dir());
  auto opened = zs::open_store(data_dir(), zs::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Fuzz", "linux"},
                               [](const std::filesystem::path& p) { return zs::dir_probe(p); });
  if (!opened) die(kName, "store does not open", opened.error().message());
  std::shared_ptr<zs::Store> store = std::move(*opened);
  std::shared_ptr<const zs::ResetGeneration> generation;
  {
    auto w = zorvane::store::StoreAccess::writer(*store);
    auto r = w->execute(
        "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at, "
        "paused) VALUES (1, 'https://sync.example', 'me', 'ACCOUNT', ?1, 0, 1, 0, 0)",
        kSelf);
    if (!r) die(kName, "sign-in row", r.error().message());
    generation = w.reset_generation();
  }
  const zc::CloudSession session{generation, "ACCOUNT", kSelf, "https://sync.example", std::nullopt};
  const zorvane::base::CancelToken stop;
  zc::AutoDownloadQueue downloads;
  const zc::CatchUpContext ctx{*store, keys(), session, stop, &downloads};
  // The page twice, as a retried pull delivers it again: the second time nothing is above last_seq.
  std::int64_t seen = 0;
  for (int round = 0; round < 2; ++round) {
    const auto mode = page->has_more ? zc::CatchUpMode::HistoryMore : zc::CatchUpMode::Normal;
    auto out = zc::catch_up_step(ctx, page->ops, static_cast<std::int64_t>(page->head_seq), mode, page->has_more);
    const std::int64_t now = last_seq(*store);
    if (now < seen) die(kName, "last_seq went back", text);
    if (out && out->last_seq != now) die(kName, "the step's last_seq is not the stored one", text);
    seen = now;
  }
  return 0;
}
