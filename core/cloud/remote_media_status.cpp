/*
 * Works out one sync status for an item's media and renders the statuses of a list of items as
 * JSON records. The status comes from facts stored for the item, tested in a fixed order of
 * precedence, and from the engine run's download entries, which are consulted last.
 * cloud_media_states calls this for each id, then leaves out statuses that need no record, reading
 * the item's kind and blob again for some of them. Store errors and unreadable rejections are
 * passed up and end the whole call.
 */
#include "core/cloud/remote_media_status.hpp"

#include <algorithm>

#include "base/expected_macros.hpp"
#include "core/store/cloud/cloud_media_jobs.hpp"
#include "core/store/media/media_remote.hpp"
#include "core/store/settings.hpp"
#include "base/overloaded.hpp"

namespace zorvane::cloud {

namespace {

using store::StoreResult;
using Kind = MediaSyncStatus::Kind;

// Fields other than the kind keep their defaults; callers fill in those that belong to it.
MediaSyncStatus of(Kind k) {
  MediaSyncStatus s;
  s.kind = k;
  return s;
}

// Saturates instead of wrapping: -5 becomes 0 and 5,000,000,000 becomes 4,294,967,295.
std::uint32_t clamp_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX));
}

// Puts "state" first; callers append the fields of that state after it.
json::Value::Object tagged(std::string_view state) {
  json::Value::Object o;
  o.emplace_back("state", std::string(state));
  return o;
}

}  // namespace

std::optional<std::uint32_t> stored_plan_blocks(std::span<const std::uint8_t> plan) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(plan.data()), plan.size()));
  if (!value) return std::nullopt;
  // A file set's plan holds its wire record under "wire"; an image's plan is the wire record.
  const json::Value* wire = value->find("wire");
  // `wire` points into `value`, which has to stay alive until the count is taken.
  if (wire == nullptr) wire = &*value;
  const json::Value* blobs = wire->find("blob_ids");
  // A missing or non-array list means the count is unknown, whereas an empty array is a known
  // count of 0.
  if (blobs == nullptr || blobs->as_array() == nullptr) return std::nullopt;
  return static_cast<std::uint32_t>(blobs->as_array()->size());
}

StoreResult<std::optional<MediaSyncStatus>> item_media_sync_status(store::Store& store, const EngineRun* run,
                                                                   std::string_view item_id) {
  using Result = std::optional<MediaSyncStatus>;
  ZV_ASSIGN_OR_RETURN(auto facts, store::read_media_sync_facts(store, item_id));
  // A held add comes before everything else, and is reported even when there is no media row.
  if (facts.add_held) return Result(of(Kind::QuotaFull));
  const auto& row = facts.row;
  if (!row) return Result();
  const bool files = row->kind == 3;
  if (files && !row->has_remote) {
    // A set only this device has: shown only while the stored session is known to sync files and the
    // set is queued. No run is needed once the server has answered for this session.
    if (!row->state || !facts.local_set_synced) return Result();
  }
  // A "local" failure is not reported as such; the item falls through to the checks below.
  if (row->failure && *row->failure != "local") {
    if (*row->failure == "quota") return Result(of(Kind::QuotaFull));
    if (files) {
      // For a file set the failure column holds a serialized rejection. Text that does not parse
      // is an error for the call, not a plain failed status.
      auto rejection = sync::FileSyncRejection::deserialize(*row->failure);
      if (!rejection) return tl::unexpected(store::StoreError::serialization(rejection.error().message));
      MediaSyncStatus s = of(Kind::FileRejected);
      s.rejection = std::move(*rejection);
      return Result(std::move(s));
    }
    MediaSyncStatus s = of(Kind::Failed);
    s.text = *row->failure;
    return Result(std::move(s));
  }
  // "failed" and "cleanup" are not uploads in progress. Any other state is: "queued" with no block
  // count gives Uploading with 0 blocks done.
  if (row->state && *row->state != "failed" && *row->state != "cleanup") {
    MediaSyncStatus s = of(Kind::Uploading);
    s.blocks_done = clamp_u32(row->blocks_done.value_or(0));
    // The total stays unset without a plan, or with one whose blocks cannot be counted.
    if (row->plan) s.blocks_total = stored_plan_blocks(*row->plan);
    return Result(std::move(s));
  }
  // Bytes on this device settle the matter before the remote record is looked at, so an expired
  // remote does not show while the blob is here.
  if (row->has_blob) return Result(of(Kind::OnDevice));
  if (!row->has_remote) return Result(of(Kind::OnDevice));
  if (!row->has_live_remote) {
    MediaSyncStatus s = of(Kind::Failed);
    // cloud_media_states compares against this exact text to add its reason, so the two must
    // change together.
    s.text = "cloud_expired";
    return Result(std::move(s));
  }
  // Without a run there is no download to report, and the item ends up as CloudOnly. An entry is
  // either progress or the text of a failure.
  if (run != nullptr) {
    if (auto entry = run->download_entry(std::string(item_id))) {
      return std::visit(base::Overloaded{
                            [&](const DownloadProgress& p) {
                              MediaSyncStatus s = of(Kind::Downloading);
                              s.bytes_done = p.bytes_done;
                              s.bytes_total = p.bytes_total;
                              return Result(std::move(s));
                            },
                            [&](const std::string& failure) {
                              MediaSyncStatus s = of(Kind::Failed);
                              s.text = failure;
                              return Result(std::move(s));
                            },
                        },
                        *entry);
    }
  }
  return Result(of(Kind::CloudOnly));
}

StoreResult<std::vector<std::pair<std::string, json::Value>>> cloud_media_states(store::Store& store,
                                                                                 const EngineRun* run,
                                                                                 const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, json::Value>> out;
  // Keeps one record per id. A repeated id replaces its earlier record and moves to the end: a, b,
  // a gives b, a when all have one.
  const auto put = [&out](const std::string& id, json::Value::Object record) {
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == id; });
    if (same != out.end()) out.erase(same);
    out.emplace_back(id, json::Value(std::move(record)));
  };
  // The item's kind and blob as they are now: none when it is gone.
  const auto item_now = [&store](const std::string& id) {
    // This is a read of its own, made after the status was worked out, so the item may have
    // changed or gone in between; callers must handle none.
    return store::read_item_kind_and_blob(store, id);
  };
  for (const auto& id : ids) {
    // An error for one id returns at once, and the records gathered so far are dropped.
    ZV_ASSIGN_OR_RETURN(auto status, item_media_sync_status(store, run, id));
    if (!status) continue;
    switch (status->kind) {
      // An item with its media in place gets no entry, so an id absent from the result is normal.
      case Kind::OnDevice: break;
      case Kind::CloudOnly: put(id, tagged("thumbnailOnly")); break;
      case Kind::Downloading: {
        auto o = tagged("downloading");
        o.emplace_back("bytesDone", status->bytes_done);
        o.emplace_back("bytesTotal", status->bytes_total);
        put(id, std::move(o));
        break;
      }
      case Kind::FileRejected: {
        // The rejection is set whenever the kind is FileRejected. It is serialized and parsed back
        // so that its members can be placed beside "state" in one flat object.
        ZV_ASSIGN_OR_RETURN(auto text, status->rejection->serialize(), store::StoreError::serialization(error.message));
        auto parsed = json::parse(text);
        if (!parsed || parsed->as_object() == nullptr) return tl::unexpected(store::StoreError::serialization("file rejection"));
        auto o = tagged("fileRejected");
        for (auto& member : *parsed->as_object()) o.push_back(std::move(member));
        put(id, std::move(o));
        break;
      }
      case Kind::Uploading: {
        ZV_ASSIGN_OR_RETURN(auto now, item_now(id));
        // Upload progress is listed for kind 3 alone; for other kinds the id is left out.
        if (!now || now->kind != 3) break;
        auto o = tagged("uploading");
        o.emplace_back("blocksDone", status->blocks_done);
        // An unknown total is written as null, so the field is present either way.
        o.emplace_back("blocksTotal", status->blocks_total ? json::Value(*status->blocks_total) : json::Value());
        put(id, std::move(o));
        break;
      }
      case Kind::Failed: {
        ZV_ASSIGN_OR_RETURN(auto now, item_now(id));
        // A failure is left out when the item still has its blob, for instance after a failed
        // upload of media that is on this device.
        if (!now || now->has_blob) break;
        auto o = tagged("failed");
        // Other failure texts are not passed on; the record then has the state alone.
        if (status->text == "cloud_expired") o.emplace_back("reason", std::string("cloud_expired"));
        put(id, std::move(o));
        break;
      }
      case Kind::QuotaFull: {
        ZV_ASSIGN_OR_RETURN(auto now, item_now(id));
        // A full quota gives no record for kind 2 or for an item that has gone.
        if (!now || now->kind == 2) break;
        put(id, tagged("quotaFull"));
        break;
      }
    }
  }
  return out;
}

}  // namespace zorvane::cloud
