/*
 * Writes history items, or the whole history as one ZIP, into the user's Downloads folder. Both
 * commands copy what they need from the call into a job, run it through run_blocking, and find the
 * folder inside that job, since finding it may touch the disk. Errors travel as ExportError until
 * the coroutine turns them into a CommandError for the page. Both use the stages in ExportState;
 * its running flag admits one export at a time, and its cancel flag stops that export.
 */
#include "desktop/ipc/export_commands.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <mutex>
#include <variant>

#include "base/expected_macros.hpp"
#include "core/store/safe_names.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/search.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "desktop/export/history_export.hpp"
#include "desktop/bridge/events.hpp"
#include "desktop/bridge/settings_records.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/export/export_state.hpp"
#include "desktop/export/save_stage.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop::ipc {
namespace fs = std::filesystem;

std::optional<fs::path> default_downloads_folder(const fs::path& home) {
  // An empty path is not absolute either, so a caller with no home gets none and nothing is made
  // in the working directory.
  if (!home.is_absolute()) return std::nullopt;
  fs::path dir = home / "Downloads";
  // mkdir makes the last level alone: with a missing home it fails with ENOENT, so the home itself
  // is not created. EEXIST only means that something has the name; the stat below decides whether
  // it is a folder, and a dangling link fails there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // The user's own link to a folder elsewhere counts as the folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dir;
}

std::optional<fs::path> downloads_folder(const Services& services) {
  // An override without a folder answers none here and does not fall through to the real folders.
  if (auto o = services.downloads_override.get()) return o->folder;
  {
    // GLib fills its table of the user's folders once; the first call may come from any thread.
    static base::Mutex mutex;
    base::MutexLock g(mutex);
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // The string belongs to GLib, so it is copied into a path while the lock is still held.
    if (dir && *dir) return fs::path(dir);
  }
  // HOME as it is now (GLib keeps the first value it read), else the account's home.
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') home = g_get_home_dir();
  return default_downloads_folder(home ? fs::path(home) : fs::path());
}

namespace {

// The CommandError of a save or export error: the code, with the count for partial and the text
// for failed as its message.
Failure export_failure(const ExportError& e) {
  std::string message;
  switch (e.code) {
    case ExportError::Code::Partial: message = std::to_string(e.count); break;
    case ExportError::Code::Failed: message = e.text; break;
    // The other codes carry no detail, so the word serves twice: Missing gives the code "missing"
    // and the message "missing".
    default: message = std::string(e.code_word()); break;
  }
  return Failure(CommandError::direct(e.code_word(), std::move(message)));
}

using SaveOutcome = tl::expected<std::uint64_t, ExportError>;

SaveOutcome save_item(store::Store& store, const std::optional<fs::path>& folder, const std::string& id,
                      const std::string& stamp, StageRegistry& stages) {
  // Checked before the item is read, so a missing folder is reported even when the item's content
  // is gone too.
  if (!folder) return tl::unexpected(ExportError{ExportError::Code::NoFolder, {}, 0});
  ZV_ASSIGN_OR_RETURN(auto content, store.item_content(id), ExportError::failed(error.message()));
  auto saved = [](tl::expected<std::uint64_t, SaveError> r) -> SaveOutcome {
    if (!r) return tl::unexpected(export_error_from_save(r.error()));
    return *r;
  };
  switch (content.kind) {
    case store::ItemKindCode::Image: {
      ZV_ASSIGN_OR_RETURN(auto blob, store.read_item_blob(id), ExportError::failed(error.message()));
      // A read that fails is "failed"; a read that works but finds no stored bytes is "missing".
      if (!blob) return tl::unexpected(ExportError{ExportError::Code::Missing, {}, 0});
      return saved(save_image_to_folder(*folder, stamp, *blob, stages));
    }
    case store::ItemKindCode::Files: {
      ZV_ASSIGN_OR_RETURN(auto row, store.item_row(id), ExportError::failed(error.message()));
      // An item whose row is not found counts as local.
      const bool from_elsewhere = row && !row->is_local;
      std::vector<SaveSource> sources;
      for (const auto& f : content.files) sources.push_back({fs::path(f.path), f.name});
      return saved(save_files_to_folder(*folder, sources, from_elsewhere, stages));
    }
    default: return tl::unexpected(ExportError::failed("text has no download"));
  }
}

base::Task<BodyResult> save_to_downloads(AsyncCall call) {
  auto state = call.inject.state;
  auto exports = call.inject.export_state;
  auto job = [store = state->core(), services = call.services, id = call.text(0), stamp = call.text(1),
              exports]() -> SaveOutcome {
    if (!store) return tl::unexpected(ExportError::failed("store unavailable"));
    return save_item(*store, downloads_folder(*services), id, stamp, exports->stages);
  };
  // There are two layers of failure: the macro returns run_blocking's own error at once, and ran
  // then holds the job's outcome, which may be an error too.
  ZV_CO_ASSIGN_OR_RETURN(auto ran, co_await run_blocking(call, std::move(job)));
  if (!ran) {
    base::log_warn("save to Downloads failed: " + std::string(ran.error().code_word()));
    co_return tl::unexpected(export_failure(ran.error()));
  }
  base::log_info("saved " + std::to_string(*ran) + " item(s) to Downloads");
  co_return std::to_string(*ran);
}

using ExportOutcome = tl::expected<ExportResultDto, ExportError>;

ExportOutcome run_export(const shell::AppHandle& app, const std::shared_ptr<store::Store>& store,
                         const std::optional<fs::path>& folder, bool include_files, const std::string& stamp,
                         const std::shared_ptr<ExportState>& state) {
  if (!folder) return tl::unexpected(ExportError{ExportError::Code::NoFolder, {}, 0});
  if (!store) return tl::unexpected(ExportError::failed("store unavailable"));
  sweep_stale_stages(*folder, base::now_ms());
  auto stage = SaveStage::create(*folder, state->stages);  // removed on every way out
  if (!stage) return tl::unexpected(export_error_from_io(stage.error()));
  store::SearchQuery all;
  const std::uint64_t total = store->search(all).map([](const store::SearchPage& p) { return p.total; }).value_or(0);
  auto emit = [app](std::uint64_t done, std::uint64_t of) {
    (void)emit_event(*app, "export_progress", ExportProgressDto{done, of});
  };
  emit(0, total);
  HistoryExportInput in;
  in.store = store;
  in.local = store->local_device();
  in.archive = stage->path() / "export.zip";
  in.json = stage->path() / "history.json";
  in.include_files = include_files;
  in.exported_at = base::now_ms();
  // A bare pointer into the shared state; the job's copy of export_state keeps it alive until the
  // write returns.
  in.cancel = &state->cancel;
  in.progress = emit;
  in.total = total;
  in.last_progress = std::chrono::steady_clock::now();
  auto written = write_history_export(std::move(in));
  if (!written) {
    if (written.error().cancelled) return tl::unexpected(ExportError{ExportError::Code::Cancelled, {}, 0});
    return tl::unexpected(ExportError::failed(written.error().text));
  }
  // The page's stamp is part of a file name: it is made safe like any outside name.
  const std::string name = store::safe_file_name("Zorvane " + stamp + ".zip");
  // The last look at the flag: a cancel that came after the archive was written still wins, and
  // nothing is published.
  if (state->cancel.load()) return tl::unexpected(ExportError{ExportError::Code::Cancelled, {}, 0});
  auto placed = publish_stage_entry(*folder, stage->path() / "export.zip", name);
  if (!placed) {
    if (placed.error() == std::errc::file_exists) return tl::unexpected(ExportError::failed("no free file name"));
    return tl::unexpected(export_error_from_io(placed.error()));
  }
  // The name comes from placed, not from name, since a taken name yields another: a second export
  // with the same stamp ends in " 2.zip".
  return ExportResultDto{std::move(*placed), written->items, written->unreadable};
}

base::Task<BodyResult> export_history(AsyncCall call) {
  auto export_state = call.inject.export_state;
  // exchange sets the flag and reads the old value in one step, so of two calls at once only one
  // sees false.
  if (export_state->running.exchange(true)) {
    co_return tl::unexpected(Failure(CommandError::direct("busy", "an export is running")));
  }
  // Done only by the call that won the flag: a refused call must not wipe out a cancel meant for
  // the running export, and a cancel left from an earlier run must not stop this one.
  export_state->cancel.store(false);
  auto job = [app = call.app, store = call.inject.state->core(), services = call.services, include = call.flag(0),
              stamp = call.text(1), export_state]() -> ExportOutcome {
    return run_export(app, store, downloads_folder(*services), include, stamp, export_state);
  };
  // No returning macro here: an early return on run_blocking's error would skip the store below
  // and leave later exports busy.
  auto ran = co_await run_blocking(call, std::move(job));
  export_state->running.store(false);
  if (!ran) co_return tl::unexpected(std::move(ran.error()));
  if (!*ran) {
    const ExportError& e = ran->error();
    if (e.code == ExportError::Code::Cancelled) {
      base::log_info("history export cancelled");
      co_return tl::unexpected(Failure(CommandError::direct("cancelled", "cancelled")));
    }
    base::log_warn("history export failed: " + std::string(e.code_word()));
    co_return tl::unexpected(export_failure(e));
  }
  base::log_info("history exported: " + std::to_string((*ran)->items) + " items");
  if ((*ran)->unreadable > 0) {
    base::log_warn("history export: " + std::to_string((*ran)->unreadable) +
                   " items of the damaged history could not be read and are not in the archive");
  }
  co_return json_value(**ran);
}

}  // namespace

void install_export_commands() {
  register_async_body("save_to_downloads", save_to_downloads);
  register_async_body("export_history", export_history);
}

}  // namespace zorvane::desktop::ipc
