// The one way to replace a whole file: the bytes go to a temporary file beside the target, are
// flushed to disk, and the temporary is renamed over the target.
//
// What a crash leaves: the target holds either its old bytes or the new ones in full, never a
// mix, and readers see one or the other. The temporary file may be left behind, whole or in part
// (callers with unique temporary names sweep them; a fixed name is reused by the next write). The
// folder is not fsync'd, so a rename made just before a power loss can be undone by it: the old
// content comes back, still whole.
//
// Any thread may call it; two writers of the same target must not share a temporary name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

namespace zorvane::base {

enum class FileWriteStep { Create, Write, Flush, Close, Rename };

// "create", "write", "flush", "close", "rename".
[[nodiscard]] std::string_view file_write_step_name(FileWriteStep step) noexcept;

struct FileWriteError {
  FileWriteStep step;
  int error;  // the errno of the failed call
};

struct FileWriteOptions {
  // Must be in the target's folder (a rename does not cross file systems); empty: "<target>.tmp".
  std::filesystem::path temporary;
  // The new file's permission bits (less the umask): the program's own files are 0600.
  mode_t mode = 0600;
  // True when the temporary has a fresh unique name, so that anything found there is refused
  // (EEXIST); false lets a fixed name left by a crash be truncated and reused (with the permission
  // bits it has). Either way a symbolic link at the temporary path is refused, never followed.
  bool fresh_temporary = false;
};

// Replaces `target` with `bytes` as above. On failure the target is untouched and the temporary
// is removed again, unless the open itself failed: whatever was found at that path (a link, a
// folder, another writer's file) is left alone.
[[nodiscard]] tl::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target,
                                                                       std::string_view bytes,
                                                                       const FileWriteOptions& options = {});

[[nodiscard]] inline tl::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target,
                                                                              std::span<const std::uint8_t> bytes,
                                                                              const FileWriteOptions& options = {}) {
  return write_file_atomically(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               options);
}

}  // namespace zorvane::base
