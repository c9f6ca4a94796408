// Saving into a folder of the user's (the Downloads folder, the export's destination) without ever
// replacing a file there. Results are built in a hidden save stage inside the target folder and
// then moved into place under free names, so a crash or a cancel leaves nothing half-written under
// a final name. Stage paths are recorded in "pending-stages.json" in the data directory before
// their folders exist, so that stages left behind by a crash are removed at the next start.
// Everything here is blocking file-system work: call it on a blocking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/mutex.hpp"

namespace zorvane::desktop {

inline constexpr std::string_view kStagePrefix = ".zorvane-save-";
inline constexpr std::int64_t kStaleStageMs = 86'400'000;
// Candidates per wanted name: the name itself, then " 2" … " 9999" before the extension.
inline constexpr std::uint32_t kNameCandidates = 9'999;

struct SaveError {
  enum class Kind : std::uint8_t { Message, Io, Unsupported, Partial };
  Kind kind = Kind::Io;
  std::string message;    // Message
  std::error_code error;  // Io and Partial
  std::uint64_t count = 0;  // Partial: the entries moved into place before the failure

  [[nodiscard]] static SaveError text(std::string m) { return {Kind::Message, std::move(m), {}, 0}; }
  [[nodiscard]] static SaveError io(std::error_code e) { return {Kind::Io, {}, e, 0}; }
  [[nodiscard]] static SaveError unsupported() { return {Kind::Unsupported, {}, {}, 0}; }
  [[nodiscard]] static SaveError partial(std::uint64_t n, std::error_code e) { return {Kind::Partial, {}, e, n}; }
};

// The error of the export and of saving to the Downloads folder, as the pages see it.
struct ExportError {
  enum class Code : std::uint8_t { Missing, NoFolder, Denied, DiskFull, Unsupported, Partial, Failed, Cancelled };
  Code code = Code::Failed;
  std::string text;         // Failed
  std::uint64_t count = 0;  // Partial

  [[nodiscard]] static ExportError failed(std::string t) { return {Code::Failed, std::move(t), 0}; }
  // "missing", "no_folder", "denied", "disk_full", "unsupported", "partial", "failed", "cancelled".
  [[nodiscard]] std::string_view code_word() const noexcept;
};

// ENOENT → missing, EACCES/EPERM → denied, ENOSPC/EDQUOT → disk full, anything else failed with
// the system's text.
[[nodiscard]] ExportError export_error_from_io(std::error_code e);
[[nodiscard]] ExportError export_error_from_save(const SaveError& e);

// The name tried for candidate `n` (1: the name itself; n ≥ 2: "{stem} {n}{ext}"). The extension
// starts at the last "." that is not the first character.
[[nodiscard]] std::string name_candidate(std::string_view name, std::uint32_t n);
// True for ".zorvane-save-{1–19 digits}-{26 ULID characters}", the only names a sweep removes.
[[nodiscard]] bool is_stage_name(std::string_view name) noexcept;

// An application's record of live stages and of "pending-stages.json". Unbound (no data directory),
// it keeps no file and only the live set. All members are thread-safe.
class StageRegistry {
 public:
  StageRegistry() = default;
  explicit StageRegistry(std::filesystem::path file) : file_(std::move(file)) {}
  StageRegistry(const StageRegistry&) = delete;
  StageRegistry& operator=(const StageRegistry&) = delete;

  // Binds the registry to its file; the first binding stays.
  void bind(std::filesystem::path file);
  // Records `stage` in the file and the live set before its folder is made.
  [[nodiscard]] tl::expected<void, std::error_code> add(const std::filesystem::path& stage);
  // Takes `stage` out of the live set, and out of the file when `from_file`.
  void forget(const std::filesystem::path& stage, bool from_file = true);
  // Removes the listed stage folders that are not live here; the number removed. Entries whose
  // folders could not be removed stay listed for the next start.
  std::uint64_t sweep();

  // The listed paths (an unreadable file is moved aside as "json.bad" and reads as empty).
  [[nodiscard]] std::vector<std::string> read_listed();

 private:
  std::vector<std::string> read_locked() REQUIRES(mutex_);
  [[nodiscard]] tl::expected<void, std::error_code> write_locked(const std::vector<std::string>& paths)
      REQUIRES(mutex_);

  base::Mutex mutex_;
  std::optional<std::filesystem::path> file_ GUARDED_BY(mutex_);
  std::set<std::string> live_ GUARDED_BY(mutex_);
};

// Binds `registry` to "pending-stages.json" in `data_dir` and starts the thread "stage-cleanup"
// that removes the stages a crash left behind. The registry must outlive the thread; the sweep is
// short and bounded by the list, so its owner joins it.
[[nodiscard]] std::jthread start_stage_cleanup(StageRegistry& registry, const std::filesystem::path& data_dir);

// A hidden folder inside a target folder; dropping it removes the folder with all it holds.
class SaveStage {
 public:
  [[nodiscard]] static tl::expected<SaveStage, std::error_code> create(const std::filesystem::path& target,
                                                                     StageRegistry& registry);
  SaveStage(SaveStage&& o) noexcept : path_(std::move(o.path_)), registry_(std::exchange(o.registry_, nullptr)) {}
  SaveStage& operator=(SaveStage&&) = delete;
  SaveStage(const SaveStage&) = delete;
  ~SaveStage() { drop(); }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the folder. When that fails the path stays in the file, so the next start removes it.
  void drop() noexcept;

 private:
  SaveStage(std::filesystem::path p, StageRegistry* r) : path_(std::move(p)), registry_(r) {}
  std::filesystem::path path_;
  StageRegistry* registry_ = nullptr;  // null once dropped
};

// Removes stage folders in `target` whose time is more than 24 hours before `now_ms`. Failures are
// ignored; only names of the full stage form are considered.
void sweep_stale_stages(const std::filesystem::path& target, std::int64_t now_ms);

// Moves one staged path to target/candidate of `wanted` without replacing anything; the name it
// took. Io "already exists" when every candidate is taken.
[[nodiscard]] tl::expected<std::string, std::error_code> publish_stage_entry(const std::filesystem::path& target,
                                                                           const std::filesystem::path& staged,
                                                                           std::string_view wanted);
// Moves every staged path to target/candidate of its wanted name without replacing anything; the
// count moved.
[[nodiscard]] tl::expected<std::uint64_t, SaveError> publish_stage_entries(
    const std::filesystem::path& target, const std::vector<std::pair<std::filesystem::path, std::string>>& entries);

// The first candidate of `name` free in `folder`; the name itself when all are taken.
[[nodiscard]] std::string unique_name_in_folder(const std::filesystem::path& folder, std::string_view name);

// Copies a file or folder (recursively) without following links; a link or any other special
// entry is Unsupported. On this system files carry no download mark, so `mark` changes nothing.
[[nodiscard]] tl::expected<void, SaveError> copy_into_stage(const std::filesystem::path& source,
                                                            const std::filesystem::path& dest, bool mark);

struct SaveSource {
  std::filesystem::path path;
  std::string display_name;  // used when the path's own name is not valid UTF-8
};
[[nodiscard]] tl::expected<std::uint64_t, SaveError> save_files_to_folder(const std::filesystem::path& target,
                                                                          const std::vector<SaveSource>& sources,
                                                                          bool mark, StageRegistry& registry);
// Saves the bytes as "Zorvane {stamp}.png", made safe.
[[nodiscard]] tl::expected<std::uint64_t, SaveError> save_image_to_folder(const std::filesystem::path& target,
                                                                          std::string_view stamp,
                                                                          std::span<const std::uint8_t> bytes,
                                                                          StageRegistry& registry);

namespace detail {
// The no-replace move for a file system that refuses RENAME_NOREPLACE: a file is linked then
// unlinked, a folder is renamed onto an empty folder created exclusively. EEXIST when taken.
[[nodiscard]] std::error_code move_without_flag(const std::filesystem::path& from, const std::filesystem::path& to);
}  // namespace detail

}  // namespace zorvane::desktop
