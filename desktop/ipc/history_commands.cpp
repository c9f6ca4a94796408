// The panel's read commands: the history page of `query`, the favourites, one item's preview and
// the choices of the filter chips. Each reads the store in one blocking job.
#include "desktop/ipc/history_commands.hpp"

#include <utility>

#include "base/expected_macros.hpp"
#include "core/store/media/file_status.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/search.hpp"
#include "core/store/history/tools.hpp"
#include "base/text.hpp"
#include "desktop/devices/device_names.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/bridge/history_records.hpp"
#include "desktop/ipc/query_filters.hpp"
#include "desktop/state/state.hpp"
#include "platform/apps.hpp"

namespace zorvane::desktop::ipc {

namespace {

// A word's place in kCategoryWords plus one is its store code: the first word gives 1, the third
// gives 3. The order of that table therefore has to follow the numbering of store::CategoryCode.
// No word gives no code, which leaves the query's category unset.
std::optional<store::CategoryCode> category_code(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  for (std::size_t i = 0; i < kCategoryWords.size(); ++i) {
    if (kCategoryWords[i] == *word) return static_cast<store::CategoryCode>(i + 1);
  }
  return std::nullopt;  // the argument reader accepts only the five words
}

// The remembered name and platform of another device; none without the device-name cache.
std::optional<std::pair<std::string, std::string>> known_name(const std::shared_ptr<DeviceNames>& names, std::string_view id) {
  if (!names) return std::nullopt;
  auto known = names->name_of(id);
  if (!known) return std::nullopt;
  return std::pair{std::move(known->name), std::move(known->platform)};
}

// Gives one row per item, in the same order. Filling a row can look up applications and devices,
// so both callers run this inside their blocking job.
std::vector<HistoryRowDto> rows_of(const std::vector<store::HistoryItem>& items, const store::LocalDevice& local,
                                   const std::shared_ptr<DeviceNames>& names, platform::AppCatalog& catalog) {
  std::vector<HistoryRowDto> rows;
  rows.reserve(items.size());
  auto remote = [&names](std::string_view id) { return known_name(names, id); };
  // The icon hint of a row: the executable of the application this machine knows by the id.
  auto app_executable = [&catalog](std::string_view app_id) -> std::optional<std::string> {
    auto info = catalog.lookup_app_info(app_id);
    if (!info) return std::nullopt;
    return info->path;
  };
  for (const auto& item : items) {
    rows.push_back(row_from_history_item(item, app_executable));
    fill_row_device(rows.back(), local, remote);
  }
  return rows;
}

// Arguments are read by position: 0 text, 1 category, 2 offset, 3 limit, 4 filters. They are
// gathered before the job starts, and the finished query is moved into it; the body then resumes
// with the page or leaves with the failure.
base::Task<BodyResult> query(AsyncCall call) {
  store::SearchQuery q;
  q.text = call.text(0);
  q.category = category_code(call.opt_text(1));
  q.offset = static_cast<std::uint32_t>(call.count(2));
  q.limit = static_cast<std::uint32_t>(call.count(3));
  if (const json::Value* f = call.record(4)) {
    auto filters = read_query_filters(*f);  // checked by the argument reader already
    if (filters) {
      q.source_app = std::move(filters->source_app);
      q.device_id = std::move(filters->device_id);
      q.since_ms = filters->since_ms;
      q.until_ms = filters->until_ms;
    }
  }
  auto store = call.inject.state->core();
  auto names = call.services->device_names.get();
  auto catalog = app_catalog(*call.services);
  // The job runs on another thread, so it captures by value and touches no local of the coroutine.
  // `names` may be null, which known_name handles; `catalog` is dereferenced directly and must not
  // be.
  auto page_job = [store, names, catalog, q = std::move(q)]() -> tl::expected<QueryResultDto, Failure> {
    // Taken once, so the rows of a page are all matched against the same device identity.
    const auto local = store->local_device();
    ZV_ASSIGN_OR_RETURN(auto found, store->search(q), store_text(error));
    return QueryResultDto{rows_of(found.items, local, names, *catalog), found.total};
  };
  ZV_CO_ASSIGN_OR_RETURN(auto page, co_await run_blocking(call, std::move(page_job)));
  // Reached only when the page was read; it is not awaited before the reply is made.
  spawn_rows_backfill(call.app, names, call.services->device_listing.get(), page.items);
  co_return json_value(page);
}

// Takes no arguments and answers with the bare list of rows, where `query` wraps them together
// with a total.
base::Task<BodyResult> pinned_rows(AsyncCall call) {
  auto store = call.inject.state->core();
  auto names = call.services->device_names.get();
  auto catalog = app_catalog(*call.services);
  auto rows_job = [store, names, catalog]() -> tl::expected<std::vector<HistoryRowDto>, Failure> {
    const auto local = store->local_device();
    ZV_ASSIGN_OR_RETURN(auto items, store->pinned_items(), store_text(error));
    return rows_of(items, local, names, *catalog);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto rows, co_await run_blocking(call, std::move(rows_job)));
  spawn_rows_backfill(call.app, names, call.services->device_listing.get(), rows);
  co_return json_value(rows);
}

base::Task<BodyResult> get_payload(AsyncCall call) {
  auto store = call.inject.state->core();
  auto payload_job = [store, id = call.text(0)]() -> tl::expected<PastePayloadDto, Failure> {
    ZV_ASSIGN_OR_RETURN(auto content, store->item_content(id), store_text(error));
    // Stays inside the job because checking the entries of a files item can wait on the disk.
    return payload_summary(store->file_checks(), content);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto payload, co_await run_blocking(call, std::move(payload_job)));
  co_return json_value(payload);
}

base::Task<BodyResult> filter_apps(AsyncCall call) {
  auto store = call.inject.state->core();
  auto apps_job = [store, catalog = app_catalog(*call.services)]() -> tl::expected<std::vector<FilterAppDto>, Failure> {
    ZV_ASSIGN_OR_RETURN(auto groups, store->source_apps(), store_text(error));
    std::vector<FilterAppDto> out;
    out.reserve(groups.size());
    for (auto& g : groups) {
      std::optional<std::string> looked_up;
      // The name from the store wins, then the catalogue's, then one made from the id. The
      // catalogue is asked only when the store has none. The name has to be settled before g.app
      // is moved into the entry below.
      if (!g.app_name) looked_up = catalog->app_display_name(g.app);
      std::string name = g.app_name ? *g.app_name : looked_up ? *looked_up : fallback_app_name(g.app);
      out.push_back(FilterAppDto{std::move(g.app), std::move(name), g.count});
    }
    return out;
  };
  ZV_CO_ASSIGN_OR_RETURN(auto apps, co_await run_blocking(call, std::move(apps_job)));
  co_return json_value(apps);
}

base::Task<BodyResult> filter_devices(AsyncCall call) {
  auto store = call.inject.state->core();
  auto names = call.services->device_names.get();
  auto devices_job = [store, names]() -> tl::expected<std::vector<FilterDeviceDto>, Failure> {
    const auto local = store->local_device();
    ZV_ASSIGN_OR_RETURN(auto groups, store->device_counts(), store_text(error));
    std::vector<FilterDeviceDto> out;
    out.reserve(groups.size());
    for (auto& g : groups) {
      FilterDeviceDto d;
      d.device_id = std::move(g.device_id);
      d.count = g.count;
      // The id was moved out of `g` above, so the test has to read `d`. An empty id stands for
      // this machine. Another device that the name cache does not know is still listed with its id
      // and count, its name and platform left at their defaults.
      d.is_local = d.device_id.empty();
      if (d.is_local) {
        d.device_name = local.name;
        d.device_platform = local.platform;
      } else if (auto known = known_name(names, d.device_id)) {
        d.device_name = std::move(known->first);
        d.device_platform = std::move(known->second);
      }
      out.push_back(std::move(d));
    }
    return out;
  };
  ZV_CO_ASSIGN_OR_RETURN(auto devices, co_await run_blocking(call, std::move(devices_job)));
  co_return json_value(devices);
}

}  // namespace

PastePayloadDto payload_summary(store::FileChecks& checks, const store::ItemContent& content) {
  switch (content.kind) {
    case store::ItemKindCode::Image:
      return PastePayloadDto{PayloadImage{content.id, "", content.width, content.height, content.size}};
    case store::ItemKindCode::Files: {
      PayloadFiles files{content.id, content.text.value_or(""), {}};
      files.files.reserve(content.files.size());
      // A slow or hanging file system is waited for only up to the check's deadline.
      std::vector<std::string> paths;
      paths.reserve(content.files.size());
      for (const auto& f : content.files) paths.push_back(f.path);
      const auto status = store::media_file_status(checks, paths);
      for (std::size_t i = 0; i < content.files.size(); ++i) {
        const auto& f = content.files[i];
        // Statuses match the paths by position. Should there be fewer, the remaining entries count
        // as present and not a folder: with 3 files and 2 statuses, the third gets {true, false}
        // and is not reported as missing.
        const auto [exists, is_dir] = i < status.size() ? status[i] : std::pair{true, false};
        // An entry recorded as a folder stays one even when it is gone from disk; the disk's
        // answer can only add to that, and only for an entry that exists.
        files.files.push_back(PayloadFileDto{f.path, f.name, f.is_dir || (exists && is_dir), exists});
      }
      return PastePayloadDto{std::move(files)};
    }
    case store::ItemKindCode::Text: break;
  }
  // Text items break out of the switch to here, as would a kind without a case. Absent text
  // becomes an empty string, not a failure.
  return PastePayloadDto{PayloadText{content.id, content.text.value_or("")}};
}

// Each body reads its arguments by index, so reordering the parameters of the command registered
// under a name means changing its body too.
void install_history_commands() {
  register_async_body("query", query);
  register_async_body("pinned_rows", pinned_rows);
  register_async_body("get_payload", get_payload);
  register_async_body("filter_apps", filter_apps);
  register_async_body("filter_devices", filter_devices);
}

}  // namespace zorvane::desktop::ipc
